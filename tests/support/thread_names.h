// The names of this process's threads, for tests that wait for a thread to start or return.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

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

// What the first thread of this process that bears `name` is blocked in, as the kernel shows it:
// the system call's number and its arguments ("-1" or "running" when it is in none); empty when no
// thread bears the name.
inline std::vector<std::string> thread_blocked_in(std::string_view name) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream syscall_file(task.path() / "syscall");
    std::vector<std::string> fields;
    for (std::string field; syscall_file >> field;) fields.push_back(field);
    return fields;
  }
  return {};
}

// Whether that thread sleeps until something happens: in a poll with no timeout (its third argument).
inline bool thread_sleeps_without_timer(std::string_view name) {
  const auto fields = thread_blocked_in(name);
  return fields.size() > 3 && fields[0] == std::to_string(SYS_ppoll) && fields[3] == "0x0";
}

}  // namespace zel::testing
