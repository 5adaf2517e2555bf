// Waiting in tests for something another process does, on the event itself rather than by
// looking again and again: a process's end through its pidfd, a file's arrival or change
// through inotify on its folder. Each wait has a deadline generous enough for a loaded machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace zel::testing {

// The deadline `delay` from now.
inline std::chrono::steady_clock::time_point in(std::chrono::milliseconds delay) {
  return std::chrono::steady_clock::now() + delay;
}

// Whether the process `pid` has ended (or never existed) before the deadline. It need not be a
// child of the test; a child that ended stays a zombie until reaped.
bool wait_process_ended(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Whether `ready` held before the deadline; it is asked first, then again after each file in the
// folder of `file` was created, written and closed, moved in or removed.
bool wait_file_state(const std::filesystem::path& file, const std::function<bool()>& ready,
                     std::chrono::steady_clock::time_point deadline);

inline bool wait_file_exists(const std::filesystem::path& file, std::chrono::steady_clock::time_point deadline) {
  return wait_file_state(file, [&file] { return std::filesystem::exists(file); }, deadline);
}

}  // namespace zel::testing
