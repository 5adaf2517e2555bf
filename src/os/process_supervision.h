// Starting and supervising one program with everything it starts in turn (the overlay).
//
// Each program runs under a keeper of its own (os/job_keeper.h): a small program the spawner
// thread starts, holding none of the launcher's memory, that holds the program at its gate, is
// the child subreaper of the program and of all it starts, reaps them, tells the launcher how
// the program ended and when nothing of the job is left, and ends every member, then itself,
// when the launcher asks, closes its end, or dies, even by SIGKILL (the kernel tells the keeper
// through a pidfd on the launcher). However a member detaches (a double fork, a session of its
// own), it stays below the keeper.
//
// Above the keeper stands a guard of the job's own, a subreaper too, whose only child is the
// keeper: should the keeper be killed, what it held comes up to the guard.
//
// Where the system lets the launcher make one, the job is also a cgroup of its own
// (os/process_supervision_cgroup.h): the program is born in it, whatever it starts is born there,
// a kill is one write that ends them all, and the kernel says when none runs. A member may leave
// the cgroup for the one it came from; it still descends from the program, so the job's members
// are the cgroup's processes and whatever runs below the guard, and the job is empty once both
// are. Where a cgroup.kill is refused, its processes are killed one by one.
//
// The keeper and the guard may be killed or stopped; the launcher then ends the job without them,
// and a kill never waits for the keeper's answer. The launcher finds the members itself: below
// the guard or the keeper while one of them exists (a stopped one still holds them), and, once
// both are gone, among the launcher's own children (the launcher is the subreaper of all it
// starts) only what the job started: the members seen before, by pid and start time, and the
// processes of a session a member made and still holds, the program's own among them (its pid
// stays the job's until the program is reaped, last). Nothing else is ever signalled or reaped.
// That fallback has a limit: a member that was never seen and leaves for a session of its own
// after the last look, once both helpers are gone, is not found (a cgroup still holds it, unless
// it left the cgroup too). A kill stops every member first, look after look until a look finds
// nothing new, and only then kills them: no member can start another, or hand one on to the
// launcher, unseen.
//
// A new program is held before it execs: it has left the launcher's session for a group of its
// own, entered its working folder, reset its signals and kept only fds 0-2, and waits on a gate.
// Releasing the gate execs the executable through the descriptor the launcher verified, so what
// runs is exactly the file that was checked, even if its path was replaced meanwhile.
//
// While jobs run, the spawner thread looks at them about once a second and tells a listener the
// processes they hold (the helpers too), by pid and start time, and their cgroups, whenever that
// changes: should the launcher and a job's helpers be killed together, the next start can still
// end what they left. The listener is told on a thread of its own: the spawner's thread, which
// forks every program, never waits on what the listener does (a record written to disk). A dropped job's end is finished on the spawner's thread; no program starts
// while anything of a dropped job lives.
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
#include <span>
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

// What the live jobs hold: every process (keepers included) by pid and start time, sorted, and
// the jobs' cgroups as the kernel names them.
struct JobsHeld {
  std::vector<ProcessIdentity> processes;
  std::vector<std::string> cgroups;
  bool empty() const noexcept { return processes.empty() && cgroups.empty(); }
  friend bool operator==(const JobsHeld&, const JobsHeld&) = default;
};

// Called each time what the live jobs hold changes, with nothing once the last job has ended; on a
// thread of its own, so that whatever it does never holds up a start. A change that comes while
// it is still busy with the one before is told next (one between may be skipped).
using JobMembersListener = std::function<void(const JobsHeld&)>;

struct SpawnerOptions {
  // Whether a job is held in a cgroup of its own where the system lets the launcher make one;
  // false leaves every job to its keeper alone, as on a system without.
  bool cgroups = true;
  // For tests, the ways of older or stricter systems: the program is forked plainly and moves
  // itself into its cgroup, as on a kernel that cannot fork straight into one; every cgroup.kill
  // of the launcher's fails, as where the system refuses it.
  bool program_moves_in = false;
  bool refuse_cgroup_kill = false;
};

class SupervisedJob;

class ProcessSpawner {
 public:
  // Starts the spawner thread.
  static SysResult<std::shared_ptr<ProcessSpawner>> start(JobMembersListener listener = {},
                                                          SpawnerOptions options = {});
  ~ProcessSpawner();
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  // Where the jobs' cgroups are made, as mounted; nothing when the keepers alone hold the jobs.
  std::optional<std::string> job_cgroups() const;

  // Forks a keeper that forks the held program, and waits until the program is held at its
  // gate; the errno of the step that failed otherwise (nothing is left running then). The
  // request's descriptors are consumed. Nothing starts while anything of a job dropped before
  // lives (its keeper included): that is waited for first, 10 s at most (EBUSY after that).
  SysResult<SupervisedJob> spawn(SpawnRequest request);

  struct State;
  struct Job;

 private:
  explicit ProcessSpawner(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Ends processes a launcher that is gone left running: each of `remembered` while it is still the
// process its identity names and runs as this user, and everything below it. They are stopped
// first, look after look until a look finds nothing new, so that none can start another or hand
// one on meanwhile, and then killed. Waits up to `wait` for them to be gone.
void end_process_trees(std::span<const ProcessIdentity> remembered, std::chrono::milliseconds wait);

// Kills everything in the cgroup `path` of a job of the launcher `launcher`, gone, and removes it,
// waiting up to `wait`; nothing when the path names no such cgroup of this user's.
void end_job_cgroup_left_behind(const std::string& path, pid_t launcher, std::chrono::milliseconds wait);

// Removes, below the launcher's own cgroup, what no launcher holds any more (see JobCgroup::create)
// and nothing runs in: probes a launcher that ended during its look for a place left, and jobs'
// cgroups below which members made cgroups of their own. A cgroup in which something runs is
// left to the records of the launchers that made it (end_job_cgroup_left_behind). For a start.
void remove_job_cgroups_left_behind();

enum class MainState { Running, Exited, Failed };

class SupervisedJob {
 public:
  SupervisedJob(SupervisedJob&&) noexcept = default;
  SupervisedJob& operator=(SupervisedJob&&) noexcept = default;
  // Kills whatever is left of the job and waits a moment for its members to end; what is still to
  // be waited for then (a member that takes longer, the keeper's own end, their reaping) is left
  // to the spawner's thread. It never waits for a keeper that does not answer.
  ~SupervisedJob();

  // The program's pid (its main process); the keeper is not part of what a caller supervises.
  pid_t pid() const noexcept { return pid_; }
  pid_t keeper_pid() const noexcept;
  // The job's cgroup as the kernel names it; empty when its keeper alone holds it.
  std::string cgroup() const;
  bool released() const noexcept { return released_; }

  // Opens the gate: the held program execs. Answers once the exec happened, or the errno with
  // which it failed (the program has then exited). Only once.
  SysResult<void> release();

  // Waits up to `wait` for the main process to end. Exited reports its exit code through
  // main_exit_code(); Failed when its end cannot be learned (its keeper was lost).
  MainState wait_main(std::chrono::milliseconds wait);
  std::optional<std::uint32_t> main_exit_code() const noexcept;

  // Whether the main process and its real and effective user are this process's.
  bool owned_by_current_user() const;
  // The main process's group.
  SysResult<pid_t> group() const;
  // The file identity of the held executable, and of what the running main process executes.
  SysResult<struct stat> held_executable_identity() const;
  SysResult<struct stat> running_image_identity() const;

  // Whether any member is still alive (a zombie counts as ended); Failed when the job cannot be
  // looked at.
  SysResult<bool> any_alive();
  // Waits up to `wait` for the job to empty; the answer of any_alive() then.
  SysResult<bool> wait_empty(std::chrono::milliseconds wait);
  // Sends the signal to every live member. SIGKILL ends the whole job at once, whether or not its
  // keeper answers.
  void signal_all(int signal_number);
  // Kills the main process alone.
  void kill_main() noexcept;

  // The live members as seen now, for tests and diagnostics.
  std::vector<pid_t> members();

 private:
  friend class ProcessSpawner;
  SupervisedJob() = default;

  std::shared_ptr<ProcessSpawner::State> spawner_;
  std::shared_ptr<ProcessSpawner::Job> job_;
  pid_t pid_ = 0;
  UniqueFd proc_dir_;  // the program's /proc folder, bound to it
  UniqueFd gate_;      // write end; closing it unreleased makes the held program exit
  UniqueFd status_;    // read end of the CLOEXEC status pipe
  UniqueFd executable_;
  bool released_ = false;
};

}  // namespace zel::os
