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
// (half the open-file limit by default); processes beyond it are read the one-shot
// way. One thread at a time.
// A process is first looked at through its stat file, which gives its name and whether it is one
// of the kernel's own threads, in one read; its comm file is opened from the next walk on, so a
// process that lives less than a period is read once. The kernel's threads, which never run a
// program, are then passed over without a read for as long as the listing shows the same process
// folder (the folder's inode number, which the kernel gives anew to the folder of a process that
// takes the pid later).
class ProcessNameScanner {
 public:
  static constexpr std::size_t kDefaultHeldLimit = static_cast<std::size_t>(-1);
  explicit ProcessNameScanner(std::filesystem::path proc_root = kProcRoot,
                              std::size_t held_limit = kDefaultHeldLimit);
  ProcessNameScanner(const ProcessNameScanner&) = delete;
  ProcessNameScanner& operator=(const ProcessNameScanner&) = delete;

  SysResult<void> for_each_process(const std::function<bool(pid_t, std::string_view)>& visit);

  // The short name and the real and effective user of a process the last walk listed, read
  // through one handle on that process, so that name and owner belong to the same process even
  // when its pid was given to another meanwhile; nothing when it has ended.
  struct Owned {
    std::string_view name;
    uid_t real = 0;
    uid_t effective = 0;
  };
  std::optional<Owned> owner_of(pid_t pid);

 private:
  // A process seen by an earlier walk, by its pid and the inode number of its folder.
  struct Known {
    pid_t pid;
    ino_t folder;
    UniqueFd comm;  // none for a kernel thread, before the second walk, or beyond the held limit
    bool kernel;
    std::uint64_t seen;
  };
  enum class Look { Named, KernelThread, Gone };
  Look look(std::string_view pid_name, pid_t pid, ino_t folder, std::string_view& name);
  UniqueFd open_comm(std::string_view pid_name) const;
  // The name a comm file holds now, in name_; false when its process has ended.
  bool read_comm(int fd, std::string_view& name);

  std::filesystem::path root_;
  std::size_t held_limit_;
  std::size_t held_ = 0;  // the comm files held by known_
  UniqueFd dir_;
  std::vector<char> entries_;
  std::vector<Known> known_;  // sorted by pid; empty when no file may be held
  std::uint64_t walk_ = 0;
  char name_[64];
  std::string stat_;  // the stat file of the process looked at first
};

// A process named by its pid and its start time (clock ticks since boot): together they tell it
// from any later process given the same pid.
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long start_time = 0;
  friend auto operator<=>(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// A pidfd on the process that `identity` names, while it still runs (a zombie has ended) as one of
// this user's (its real and effective user are the effective user of this process); nothing
// otherwise. A signal
// sent through it can reach no other process, whatever happens to the pid.
std::optional<UniqueFd> open_own_process(const ProcessIdentity& identity);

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

// The descendants of `root` as their stat files show them, found through the kernel's lists of
// each thread's children, so the cost follows the size of the tree, not of the host's process
// list. Nothing when the kernel keeps no such lists or `root` cannot be read (it has ended). A
// process whose parent ends during the walk may be missed.
std::optional<std::vector<ProcessEntry>> descendants_of(const std::filesystem::path& proc_root, pid_t root);
// The same for the direct children of `parent` alone.
std::optional<std::vector<ProcessEntry>> children_of(const std::filesystem::path& proc_root, pid_t parent);

// The stat file of one process; nothing when it is gone.
std::optional<ProcessEntry> read_process_entry(const std::filesystem::path& proc_root, pid_t pid,
                                               std::string& name_buffer);

}  // namespace zel::os
