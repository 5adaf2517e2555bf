// The processes running on this host, as the kernel lists them under /proc. Walking the list
// takes no lock and sees a moving picture: processes start and end while it runs. Stateless;
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// How a kept scanner (below) reads the names it knows. A process's name changes only when the
// process itself runs an exec or renames itself. By default every walk reads every known name
// again, one read through a descriptor held while the process lives, so that each walk sees each
// process's current name and an exec into another program shows at the next walk. A caller may
// share the reads out instead, at the price of that latency: a process is then read again once a
// share of its age at its last read has passed, and a young one at every walk (a program that a
// chain of wrappers starts is mostly exec'd early in the life of its process), and at every
// `spread`-th walk in any case (the walks share the processes out by pid).
struct ProcessScanOptions {
  // The comm files held open between walks; by default half the open-file limit, at most 1024.
  std::size_t held_limit = static_cast<std::size_t>(-1);
  // With a spread above 1: a name is read again once 1/age_share of the process's age at its last
  // read has passed; with 0 the age plays no part.
  unsigned age_share = 4;
  // A name is read at every `spread`-th walk at least; 1 reads every process at every walk.
  unsigned spread = 1;
};

// The same walk by short name, for a caller that repeats it on a period. It keeps the processes
// it has seen with their names, so that a walk costs what changed since the last one:
// - The process list is read again only when a pid was given out since the last walk (the
//   kernel's last given pid of the list's namespace, in its loadavg file), and then only from the
//   last given pid the walk before saw up to the one it sees now: the kernel gives pids in rising
//   order until they wrap around, and its list is in pid order. After a wrap (a smaller last given
//   pid), every 64th walk, and at every walk of a list that has no such file, belongs to another
//   namespace than the caller's or is not the kernel's, the whole list is read, and the processes
//   it does not show are dropped. (A pid set back by hand to exactly the value seen before, as a
//   checkpoint restore may do, is found by the next whole listing.)
// - A new process is looked at once, through its stat file: its name, its start time and whether
//   it is one of the kernel's own threads, which never run a program and are never read again
//   while the listing shows the same process folder (the folder's inode number is new for a
//   process that takes the pid later).
// - Names are read again as ProcessScanOptions says (by default all of them at every walk),
//   through the process's comm file, held open from the second read on (processes beyond the held
//   limit open it for each read). A process whose read fails has ended and is dropped.
// A walk therefore gives each process with its name as read by that walk (with shared-out reads:
// for a known process at most a quarter of its age or `spread` walks old). A process that ended is
// given until a read or a listing finds it gone: a caller that acts on a name asks owner_of, which
// reads the process afresh. Shared-out reads need the list's clock (its uptime file, which a list
// that a test lays out may leave out); without it every name is read at every walk. One thread at
// a time.
class ProcessNameScanner {
 public:
  static constexpr std::size_t kDefaultHeldLimit = static_cast<std::size_t>(-1);
  explicit ProcessNameScanner(std::filesystem::path proc_root = kProcRoot, ProcessScanOptions options = {});
  // With a held limit of 0 every walk is a one-shot walk: the whole list, every name opened, read and closed.
  ProcessNameScanner(std::filesystem::path proc_root, std::size_t held_limit);
  ProcessNameScanner(const ProcessNameScanner&) = delete;
  ProcessNameScanner& operator=(const ProcessNameScanner&) = delete;

  SysResult<void> for_each_process(const std::function<bool(pid_t, std::string_view)>& visit);

  // What the last walk read: whether it read the process list and how many process folders that
  // listing went through, how many new processes it looked at (through their stat files) and how
  // many names it read again (through comm files).
  struct WalkCost {
    bool listed = false;
    std::size_t folders = 0;
    std::size_t first_looks = 0;
    std::size_t names_read = 0;
  };
  const WalkCost& last_walk() const { return cost_; }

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
    UniqueFd comm;  // none for a kernel thread, before the second read, or beyond the held limit
    bool kernel;
    bool ended = false;
    std::optional<unsigned long long> start_time;  // clock ticks since boot; none when not read
    std::optional<unsigned long long> read_at;     // the list's clock at the last read of the name
    std::uint64_t listed;                          // the last listing that showed it
    std::uint64_t read;                            // the last walk that read its name
    std::string name;
  };
  SysResult<void> one_shot(const std::function<bool(pid_t, std::string_view)>& visit);
  SysResult<void> open_list();
  std::optional<pid_t> last_given();
  SysResult<void> update_list();
  SysResult<void> list_whole();
  // The processes whose pids lie in (after, through], read from the place of `after`.
  SysResult<void> list_given(pid_t after, pid_t through);
  void note_listed(std::string_view pid_name, pid_t pid, ino_t folder, std::vector<Known>& fresh);
  void take_fresh(std::vector<Known>& fresh);
  void first_look(std::string_view pid_name, pid_t pid, ino_t folder, std::vector<Known>& into);
  bool due(const Known& known) const;
  bool read_again(Known& known);
  std::optional<unsigned long long> list_clock();
  UniqueFd open_comm(std::string_view pid_name) const;
  UniqueFd open_comm(pid_t pid) const;
  // The name a comm file holds now, in name_; false when its process has ended.
  bool read_comm(int fd, std::string_view& name);

  std::filesystem::path root_;
  ProcessScanOptions options_;
  std::size_t held_ = 0;  // the comm files held by known_
  UniqueFd dir_;
  UniqueFd last_pid_;  // the list's loadavg file, when it is of the caller's namespace
  UniqueFd uptime_;
  std::optional<pid_t> last_given_seen_;
  bool proc_file_system_ = false;      // the list is the kernel's, not one a test laid out
  std::optional<off_t> place_offset_;  // a process folder's place in the list less its pid
  std::vector<char> entries_;
  std::vector<Known> known_;  // sorted by pid
  std::uint64_t walk_ = 0;
  WalkCost cost_;
  std::optional<unsigned long long> now_;  // the list's clock at the start of the walk
  static constexpr std::uint64_t kWholeListingEvery = 64;
  static constexpr std::size_t kPartialListingBytes = 2048;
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

// Whether the process that `identity` names is one of this user's that runs and is not on its way
// out, as the kernel tells it now: one killed (a SIGKILL pending) or already ending counts as gone
// although nobody has reaped it yet, as does a zombie. A start that judges whether the launcher
// that left a record still lives asks this, never whether the pid exists.
bool own_process_lives_on(const ProcessIdentity& identity);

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

// Replaces this process's program with the one `program` holds (a descriptor open read-only and
// open for writing nowhere), started with `argv` and this process's environment. Returns only
// where that failed, with its errno.
int exec_held_program(int program, char* const argv[]);

// What a running process does with a signal as it stands now (its status file): the system's
// default action, ignore it, or take it itself (a handler of its own, or the signal blocked for a
// wait of its own). Nothing when the process has ended (a zombie included) or cannot be read.
enum class SignalDisposition { Default, Ignored, Taken };
std::optional<SignalDisposition> signal_disposition(pid_t pid, int signal);

}  // namespace zel::os
