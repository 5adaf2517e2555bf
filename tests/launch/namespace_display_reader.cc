// The display heartbeat read as a launcher reads it that runs in a pid namespace of its own below
// the X server's (as in a sandbox): the X server names the overlay by a pid of its namespace,
// the launcher knows it by the pid of its own.
//
//   namespace_display_reader OVERLAY
//
// Makes the namespace (as root directly, otherwise within a user namespace that maps the user to
// itself), starts OVERLAY in it as the namespace's second process, and reads its heartbeat by the
// pid it has there until a fresh reading comes (60 s at most). Prints one line: "pid N" with the
// overlay's pid in the namespace, then "reading VISIBILITY DATA" or "none", and ends the
// overlay. Exit status 2 when the namespace cannot be made (the test then skips).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "launch/overlay_display.h"
#include "support/eventually.h"

namespace {

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool enter_pid_namespace() {
  if (::unshare(CLONE_NEWPID) == 0) return true;
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  return ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 && write_text("/proc/self/uid_map", uid + " " + uid + " 1\n") &&
         write_text("/proc/self/setgroups", "deny") && write_text("/proc/self/gid_map", gid + " " + gid + " 1\n");
}

// The namespace's first process: starts the overlay, reads, ends it.
int read_in_namespace(char* overlay) {
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    char* argv[] = {overlay, nullptr};
    ::execve(overlay, argv, environ);
    ::_exit(127);
  }
  std::printf("pid %d\n", static_cast<int>(child));
  std::optional<zel::launch::OverlayDisplay> reading;
  // The overlay shows its window and writes its first heartbeat when it is ready; nothing tells
  // this reader, which asks as the launcher's supervision does. An overlay that ended gives none.
  bool ended = false;
  zel::testing::eventually([&] {
    reading = zel::launch::overlay_display_property_read(static_cast<std::uint32_t>(child));
    ended = !reading && ::waitpid(child, nullptr, WNOHANG) == child;
    return reading || ended;
  });
  if (reading) {
    const char* data = !reading->receiving_game_data ? "null" : *reading->receiving_game_data ? "true" : "false";
    std::printf("reading %s %s\n", std::string(zel::launch::overlay_visibility_word(reading->visibility)).c_str(),
                data);
  } else {
    std::printf("none\n");
  }
  std::fflush(stdout);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: namespace_display_reader OVERLAY\n");
    return 1;
  }
  if (!enter_pid_namespace()) {
    std::perror("namespace_display_reader: pid namespace");
    return 2;
  }
  const pid_t first = ::fork();
  if (first < 0) return 1;
  if (first == 0) ::_exit(read_in_namespace(argv[1]));
  int status = 0;
  if (::waitpid(first, &status, 0) != first) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
