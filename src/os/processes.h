// The processes running on this host, as the kernel lists them under /proc. Walking the list
// takes no lock and sees a moving picture: processes start and end while it runs. Stateless;
// any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"
#include "os/unique_fd.h"

namespace zel::os {

inline constexpr const char* kProcRoot = "/proc";

// Calls visit(pid, command name) for every process listed under proc_root (the kernel's /proc
// unless a test lays out its own), until visit answers false. The command name is the kernel's
// short name of the process (its comm, at most 15 bytes) without the line end. A process that
// ends during the walk, or whose name cannot be read, is skipped; the walk fails only when the
// list itself cannot be opened or read to its end.
SysResult<void> for_each_process(const std::filesystem::path& proc_root,
                                 const std::function<bool(pid_t, std::string_view)>& visit);

// The same walk by short name, for a caller that repeats it on a period: it keeps the process
// list open between walks and holds the comm files of the processes it has seen, so a walk costs
// one read per process instead of an open, a read and a close. A held file reads the name the
// process has now (after an exec too); a file whose process ended fails its read and is opened
// again, so a pid given to a new process is read afresh. At most `held_limit` files are held
// (a small share of the open-file limit by default); processes beyond it are read the one-shot
// way. One thread at a time.
class ProcessNameScanner {
 public:
  static constexpr std::size_t kDefaultHeldLimit = static_cast<std::size_t>(-1);
  explicit ProcessNameScanner(std::filesystem::path proc_root = kProcRoot,
                              std::size_t held_limit = kDefaultHeldLimit);
  ProcessNameScanner(const ProcessNameScanner&) = delete;
  ProcessNameScanner& operator=(const ProcessNameScanner&) = delete;

  SysResult<void> for_each_process(const std::function<bool(pid_t, std::string_view)>& visit);

 private:
  struct Held {
    pid_t pid;
    UniqueFd comm;
    std::uint64_t seen;
  };
  bool read_name(std::string_view pid_name, pid_t pid, std::string_view& name);

  std::filesystem::path root_;
  std::size_t held_limit_;
  UniqueFd dir_;
  std::vector<char> entries_;
  std::vector<Held> held_;  // sorted by pid
  std::uint64_t walk_ = 0;
  char name_[64];
};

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
