/*
 * Blocks on kernel events: each wait opens a descriptor, polls it through one shared helper and
 * closes it before returning. The deadline is an absolute time, so it holds however many polls a
 * wait takes.
 */
#include "support/waits.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace zel::testing {
namespace {

// Rounds up, so 0.4 ms left polls for 1 ms instead of spinning at 0. A passed deadline gives 0,
// since poll takes a negative timeout as endless.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until `fd` is readable; false at the deadline.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd one{fd, POLLIN, 0};
    const int ready = ::poll(&one, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    // An interrupting signal is no answer: the loop polls again with the time then left.
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool wait_process_ended(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  const bool ended = readable(fd, deadline);
  ::close(fd);
  return ended;
}

bool wait_file_state(const std::filesystem::path& file, const std::function<bool()>& ready,
                     std::chrono::steady_clock::time_point deadline) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  // The watch comes before the first look, so no change between the two is missed.
  const bool watched = ::inotify_add_watch(fd, file.parent_path().c_str(),
                                           IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) >= 0;
  bool held = ready();
  while (watched && !held && readable(fd, deadline)) {
    alignas(inotify_event) std::array<char, 4096> events;
    // Events left in the queue would keep `fd` readable and make the outer loop spin; the
    // non-blocking read fails once the queue is empty.
    while (::read(fd, events.data(), events.size()) > 0) {
    }
    held = ready();
  }
  ::close(fd);
  return held;
}

}  // namespace zel::testing
