#include "scratch_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zel::bench {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "zel-bench-run.";

[[noreturn]] void scratch_failed(const char* what) {
  std::fprintf(stderr, "bench: the run's scratch folder: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

fs::path temporary_base() {
  const char* given = std::getenv("TMPDIR");
  return given != nullptr && given[0] == '/' ? fs::path(given) : fs::path("/tmp");
}

// Removes the folder and all in it, making what the run left read-only writable first.
void remove_tree(const fs::path& folder) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(folder, error);
  if (error) std::fprintf(stderr, "bench: %s could not be removed: %s\n", folder.c_str(), error.message().c_str());
}

// The folders of earlier runs whose run is gone (their lock is free): a run whose own process was
// killed outright left its folder behind.
void remove_earlier_runs(const fs::path& base) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(base, error)) {
    if (entry.path().filename().string().rfind(kPrefix, 0) != 0) continue;
    const int folder = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    struct stat held {};
    if (::fstat(folder, &held) == 0 && held.st_uid == ::geteuid() && ::flock(folder, LOCK_EX | LOCK_NB) == 0)
      remove_tree(entry.path());
    ::close(folder);
  }
}

// A new folder of this run, locked: its descriptor. Another run's removal of earlier runs may take
// a folder between its making and its lock; then a new one is made.
int make_locked_folder(const fs::path& base, const char* name, std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    folder = (base / (std::string(kPrefix) + name + ".XXXXXX")).string();
    if (::mkdtemp(folder.data()) == nullptr) scratch_failed("mkdtemp");
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) continue;
    struct stat by_descriptor {}, by_name {};
    if (::flock(held, LOCK_EX | LOCK_NB) == 0 && ::fstat(held, &by_descriptor) == 0 &&
        ::lstat(folder.c_str(), &by_name) == 0 && by_descriptor.st_ino == by_name.st_ino &&
        by_descriptor.st_dev == by_name.st_dev)
      return held;
    ::close(held);
  }
  scratch_failed("no folder of its own could be locked");
}

// The processes whose parent is this one.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold anything, so the fields after its last ')'.
    const auto end = text.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + end + 1, " %c %ld", &state, &parent) == 2 && parent == self) found.push_back(pid);
  }
  return found;
}

// Ends every process left below this one: the run's own children, and each orphan of the run,
// which comes here as the subreaper once its parent is gone.
void end_all_below() {
  for (;;) {
    for (const pid_t child : children()) ::kill(child, SIGKILL);
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0 && errno == ECHILD) return;
    if (reaped == 0) ::poll(nullptr, 0, 10);
  }
}

// Reads exactly `size` bytes; false at an end of file before them.
bool read_exactly(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The janitor: should the supervising process be killed outright, it ends the run's process group
// (which every process of the run stays in unless it leaves it) and removes the folder. It stands
// before the run does: the supervisor writes it the run's pid before the run may begin, and one
// more byte once it has cleaned up itself; the janitor acts only on an end of file before that
// byte. A session of its own keeps a terminal's stop keys from it.
[[noreturn]] void janitor(int lifeline, const std::string& folder) {
  ::setsid();
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_IGN);
  pid_t run = 0;
  const bool told = read_exactly(lifeline, &run, sizeof run);
  char done = 0;
  if (!told || !read_exactly(lifeline, &done, 1)) {
    if (told) {
      while (::kill(-run, SIGKILL) == 0) ::poll(nullptr, 0, 10);
    }
    remove_tree(folder);
  }
  std::_Exit(0);
}

volatile sig_atomic_t g_run = 0;

void pass_on(int signal_number) {
  if (g_run > 0) ::kill(g_run, signal_number);
}

}  // namespace

void run_in_scratch(const char* name) {
  const fs::path base = temporary_base();
  remove_earlier_runs(base);
  std::string folder;
  const int lock = make_locked_folder(base, name, folder);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) scratch_failed("PR_SET_CHILD_SUBREAPER");
  const pid_t supervisor = ::getpid();
  // The stop signals wait until they can be passed on to the run; until then the janitor cleans
  // up after a supervisor that any signal ended.
  sigset_t stops, before;
  ::sigemptyset(&stops);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&stops, signal_number);
  ::sigprocmask(SIG_BLOCK, &stops, &before);
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) scratch_failed("pipe");
  std::fflush(nullptr);
  const pid_t cleaner = ::fork();
  if (cleaner < 0) scratch_failed("fork");
  if (cleaner == 0) {
    ::close(lifeline[1]);
    janitor(lifeline[0], folder);
  }
  ::close(lifeline[0]);
  // The run begins only once the janitor knows it: a supervisor killed before then leaves a run
  // that ends at the end of file of `go` (or by its parent's death) before it has done anything.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) scratch_failed("pipe");
  const pid_t run = ::fork();
  if (run < 0) scratch_failed("fork");
  if (run == 0) {
    ::close(go[1]);
    ::close(lifeline[1]);
    ::close(lock);
    // A process group of its own, which the janitor can end whole.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != supervisor) std::_Exit(1);
    char begin = 0;
    if (!read_exactly(go[0], &begin, 1)) std::_Exit(1);
    ::close(go[0]);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::setenv("TMPDIR", folder.c_str(), 1);
    return;
  }
  ::close(go[0]);
  // Also here, so the group stands before the janitor could look for it.
  ::setpgid(run, run);
  if (::write(lifeline[1], &run, sizeof run) != sizeof run) scratch_failed("write");
  g_run = run;
  struct sigaction action {};
  action.sa_handler = pass_on;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
  if (::write(go[1], "", 1) != 1) scratch_failed("write");
  ::close(go[1]);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  // Orphans of the run come here meanwhile (a program's helpers outliving it): each is reaped as it
  // ends, until the run itself has.
  int status = 0;
  for (;;) {
    int ended = 0;
    const pid_t reaped = ::waitpid(-1, &ended, 0);
    if (reaped == run) {
      status = ended;
      break;
    }
    if (reaped < 0 && errno != EINTR) scratch_failed("waitpid");
  }
  // The janitor is told first that it has nothing to do, then ended with the rest.
  (void)!::write(lifeline[1], "", 1);
  ::close(lifeline[1]);
  end_all_below();
  remove_tree(folder);
  ::close(lock);
  if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
  // Ended by a signal: so is this process, as its caller would see the run end.
  const int signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  std::_Exit(128 + signal_number);
}

}  // namespace zel::bench
