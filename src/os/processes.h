// The processes running on this host, as the kernel lists them under /proc. Walking the list
// takes no lock and sees a moving picture: processes start and end while it runs. Stateless;
// any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/file_system.h"

namespace zel::os {

inline constexpr const char* kProcRoot = "/proc";

// Calls visit(pid, command name) for every process listed under proc_root (the kernel's /proc
// unless a test lays out its own), until visit answers false. The command name is the kernel's
// short name of the process (its comm, at most 15 bytes) without the line end. A process that
// ends during the walk, or whose name cannot be read, is skipped; the walk fails only when the
// list itself cannot be opened or read to its end.
SysResult<void> for_each_process(const std::filesystem::path& proc_root,
                                 const std::function<bool(pid_t, std::string_view)>& visit);

// One process as its stat file shows it at the moment of the walk.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Ticks since boot at which it started: with the pid it names one process even after the pid
  // was given to another.
  unsigned long long start_time = 0;
  // A zombie (or a process being removed) has ended; only its exit status is left to collect.
  bool ended = false;
  std::string_view name;
};

// The same walk, giving each process's family as well. A process whose stat file cannot be read
// or understood (it ended during the walk) is skipped.
SysResult<void> for_each_process(const std::filesystem::path& proc_root,
                                 const std::function<bool(const ProcessEntry&)>& visit);

// The stat file of one process; nothing when it is gone.
std::optional<ProcessEntry> read_process_entry(const std::filesystem::path& proc_root, pid_t pid,
                                               std::string& name_buffer);

}  // namespace zel::os
