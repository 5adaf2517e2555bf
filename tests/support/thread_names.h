// The names of this process's threads, for tests that wait for a thread to start or return.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace zel::testing {

// Whether a thread of this process bears `name` (the kernel keeps the first 15 bytes of a name).
// A thread may end between the listing and the read of its name (the read then fails with
// ESRCH): it bears no name then. Plain reads, for a stream would throw on that failure.
inline bool thread_named(std::string_view name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char comm[32];
    const ssize_t n = ::read(fd, comm, sizeof comm);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view text(comm, static_cast<std::size_t>(n));
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text == name) {
      found = true;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

}  // namespace zel::testing
