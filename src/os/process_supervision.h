// Starting and supervising one program with everything it starts in turn (the overlay).
//
// Each program runs under a keeper of its own (os/job_keeper.h): a small program the spawner
// thread starts, holding none of the launcher's memory, that is the child subreaper of the
// program and of all it starts. However a descendant detaches (a
// double fork, a session of its own), it stays below the keeper: when its parent dies it comes
// back to the keeper, never to init or to the launcher. The job is therefore exactly the keeper's
// descendants, at any moment. The keeper reaps them, tells the launcher how the program ended and
// when nothing of the job is left, signals the whole job when asked, and ends every member, then
// itself, when the launcher asks, closes its end, or dies, even by SIGKILL (the kernel tells the
// keeper through a pidfd on the launcher).
//
// The keeper itself may be killed or stopped. The launcher is therefore the subreaper of all it
// starts: what a dead keeper leaves comes back to the launcher, which finds it there however
// recently it was started, and ends it. A keeper that does not end its job when asked is killed.
// Orphans of the launcher's other children (a link opener's double fork) come back to it too,
// and are reaped once it is clear that no one else will.
//
// A new program is held before it execs: it has left the launcher's session for a group of its
// own, entered its working folder, reset its signals and kept only fds 0-2, and waits on a gate.
// Releasing the gate execs the executable through the descriptor the launcher verified, so what
// runs is exactly the file that was checked, even if its path was replaced meanwhile.
//
// While jobs run, the spawner thread looks at them about once a second and tells a listener the
// processes they hold (the keepers too), by pid and start time, whenever that set changes: should
// the launcher and a keeper be killed together, the next start can still end what they left.
//
// A `SupervisedJob` has one owner thread at a time; the spawner is shared by all threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/file_system.h"
#include "os/processes.h"
#include "os/unique_fd.h"

namespace zel::os {

// The exit code recorded for a process ended by signal N: 0x80000000 | N. A normal exit gives
// its 8-bit status.
inline constexpr std::uint32_t kSignalExitFlag = 0x80000000u;
std::uint32_t exit_code_from_wait(int how, int status);

struct SpawnRequest {
  // Opened read-only (a descriptor still open for writing anywhere makes the exec fail).
  UniqueFd executable;
  // The program's only argument, argv[0].
  std::string path;
  // "NAME=value" entries, the whole environment the program gets.
  std::vector<std::string> environment;
  // The folder it starts in.
  UniqueFd working_directory;
};

// Called on the spawner thread with every process of the live jobs, sorted, each time that set
// changes; with none once the last job has ended.
using JobMembersListener = std::function<void(const std::vector<ProcessIdentity>&)>;

class SupervisedJob;

class ProcessSpawner {
 public:
  // Starts the spawner thread.
  static SysResult<std::shared_ptr<ProcessSpawner>> start(JobMembersListener listener = {});
  ~ProcessSpawner();
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  // Forks a keeper that forks the held program, and waits until the program is held at its
  // gate; the errno of the step that failed otherwise (nothing is left running then). The
  // request's descriptors are consumed. Nothing starts while a member of a job dropped before
  // lives: such a job is waited for first, 10 s at most (EBUSY after that).
  SysResult<SupervisedJob> spawn(SpawnRequest request);

  struct State;
  struct Entry;

 private:
  explicit ProcessSpawner(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

enum class MainState { Running, Exited, Failed };

class SupervisedJob {
 public:
  SupervisedJob(SupervisedJob&&) noexcept = default;
  SupervisedJob& operator=(SupervisedJob&&) noexcept = default;
  // Kills whatever is left of the job and waits for its keeper, until a second after the kill was
  // first asked for at most; a keeper that has not ended the job by then is killed. What a lost
  // keeper left is ended by the spawner, which tells its members until none is left and starts
  // no other job meanwhile.
  ~SupervisedJob();

  // The program's pid (its main process); the keeper is not part of what a caller supervises.
  pid_t pid() const noexcept { return pid_; }
  pid_t keeper_pid() const noexcept { return keeper_.pid; }
  bool released() const noexcept { return released_; }

  // Opens the gate: the held program execs. Answers once the exec happened, or the errno with
  // which it failed (the program has then exited). Only once.
  SysResult<void> release();

  // Waits up to `wait` for the main process to end. Exited reports its exit code through
  // main_exit_code(); Failed when its end cannot be learned (its keeper was lost).
  MainState wait_main(std::chrono::milliseconds wait);
  std::optional<std::uint32_t> main_exit_code() const noexcept { return main_exit_code_; }

  // Whether the main process and its real and effective user are this process's.
  bool owned_by_current_user() const;
  // The main process's group.
  SysResult<pid_t> group() const;
  // The file identity of the held executable, and of what the running main process executes.
  SysResult<struct stat> held_executable_identity() const;
  SysResult<struct stat> running_image_identity() const;

  // Whether any member is still alive (a zombie counts as ended). Without its keeper (killed by
  // someone) the job is what was last seen of it and what came back to the launcher from it;
  // Failed when /proc cannot be walked then. Once the job was to be killed, this also kills
  // what it finds, and kills a keeper that has not emptied the job within a second.
  SysResult<bool> any_alive();
  // Waits up to `wait` for the job to empty; the answer of any_alive() then. After a SIGKILL, a
  // keeper that has not emptied the job within a second is killed, and the members are killed
  // from here until none is left or `wait` has passed once more since the keeper was killed.
  SysResult<bool> wait_empty(std::chrono::milliseconds wait);
  // Sends the signal to every live member. SIGKILL goes on until the job is empty.
  void signal_all(int signal_number);
  // Kills the main process alone.
  void kill_main() noexcept;

  // The live members as seen now, for tests and diagnostics.
  std::vector<pid_t> members();

 private:
  friend class ProcessSpawner;
  SupervisedJob() = default;

  // Takes what the keeper has told so far, waiting up to `wait` for the first word.
  void take_reports(std::chrono::milliseconds wait);
  void send_command(char kind, int signal_number);
  // Walks /proc: the keeper's descendants, or, with the keeper gone, what is left of those seen.
  SysResult<std::vector<ProcessIdentity>> walk();
  void reap_keeper(bool block);
  void kill_keeper() noexcept;
  void check_keeper_answer() noexcept;
  // Kills what is left of the job, round after round, until none is alive or `give_up`; the
  // answer of any_alive() then.
  SysResult<bool> end_without_keeper(std::chrono::steady_clock::time_point give_up) noexcept;
  // Whether nothing of the job is left.
  bool kill_and_reap_all() noexcept;

  std::shared_ptr<ProcessSpawner::State> spawner_;
  std::shared_ptr<ProcessSpawner::Entry> entry_;
  pid_t pid_ = 0;
  UniqueFd pidfd_;     // on the main process, taken by the keeper while it was its unreaped child
  UniqueFd proc_dir_;  // its /proc folder, bound to it
  ProcessIdentity keeper_;
  UniqueFd keeper_pidfd_;
  UniqueFd channel_;  // to and from the keeper
  UniqueFd gate_;     // write end; closing it unreleased makes the held program exit
  UniqueFd status_;   // read end of the CLOEXEC status pipe
  UniqueFd executable_;
  bool released_ = false;
  bool main_ended_ = false;
  bool empty_ = false;       // the keeper said nothing is left, and ended
  bool keeper_lost_ = false;  // the keeper ended without saying so
  bool kill_sent_ = false;
  std::chrono::steady_clock::time_point kill_sent_at_;
  std::optional<std::uint32_t> main_exit_code_;
};

}  // namespace zel::os
