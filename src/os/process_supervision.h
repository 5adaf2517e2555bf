// Starting and supervising one program with everything it starts in turn (the overlay). The
// launcher is the subreaper of its descendants, so a process orphaned by its parent comes back
// to it rather than escaping to init. Every supervised program is forked by one spawner thread
// that lives as long as the launcher: the parent-death signal that ends a program when the
// launcher dies follows the thread that forked it.
//
// A new program is held before it execs: it has left the launcher's session for a group of its
// own, entered its working folder, reset its signals and kept only fds 0-2, and waits on a gate.
// Releasing the gate execs the executable through the descriptor the launcher verified, so what
// runs is exactly the file that was checked, even if its path was replaced meanwhile.
//
// A `SupervisedJob` is the program's process group plus every descendant found through /proc
// (each seen is remembered, so one that leaves the group is still followed). It reaps only its
// own members: waiting on any child would take exit statuses other parts of the launcher wait
// for. A job has one owner thread at a time; the spawner is shared by all threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/file_system.h"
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

class SupervisedJob;

class ProcessSpawner {
 public:
  // Makes the launcher a child subreaper and starts the spawner thread.
  static SysResult<std::shared_ptr<ProcessSpawner>> start();
  ~ProcessSpawner();
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  // Forks a held program and waits until it is held at its gate; the errno of the step that
  // failed otherwise (no process is left then). The request's descriptors are consumed.
  SysResult<SupervisedJob> spawn(SpawnRequest request);

  struct State;

 private:
  explicit ProcessSpawner(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

enum class MainState { Running, Exited, Failed };

class SupervisedJob {
 public:
  SupervisedJob(SupervisedJob&&) noexcept = default;
  SupervisedJob& operator=(SupervisedJob&&) noexcept = default;
  // Kills and reaps whatever is left of the job.
  ~SupervisedJob();

  pid_t pid() const noexcept { return pid_; }
  bool released() const noexcept { return released_; }

  // Opens the gate: the held program execs. Answers once the exec happened, or the errno with
  // which it failed (the program has then exited). Only once.
  SysResult<void> release();

  // Waits up to `wait` for the main process to end. Exited reports its exit code through
  // main_exit_code(); Failed when its state cannot be learned.
  MainState wait_main(std::chrono::milliseconds wait);
  std::optional<std::uint32_t> main_exit_code() const noexcept { return main_exit_code_; }

  // Whether the main process and its real and effective user are this process's.
  bool owned_by_current_user() const;
  // The file identity of the held executable, and of what the running main process executes.
  SysResult<struct stat> held_executable_identity() const;
  SysResult<struct stat> running_image_identity() const;

  // Collects the exit status of members that ended, then answers whether any member is still
  // alive (a zombie counts as ended). Failed when /proc cannot be walked.
  SysResult<bool> any_alive();
  // Sends the signal to every live member.
  void signal_all(int signal_number);

  // The live members as last seen, for tests and diagnostics.
  std::vector<pid_t> members();

  void set_proc_root_for_testing(std::filesystem::path root) { proc_root_ = std::move(root); }

 private:
  friend class ProcessSpawner;
  SupervisedJob() = default;

  SysResult<void> refresh();
  void reap();
  void kill_and_reap_all() noexcept;

  std::shared_ptr<ProcessSpawner::State> spawner_;
  pid_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd gate_;       // write end; closing it unreleased makes the held program exit
  UniqueFd status_;     // read end of the CLOEXEC status pipe
  UniqueFd executable_;
  bool released_ = false;
  bool main_reaped_ = false;
  std::optional<std::uint32_t> main_exit_code_;
  // Members seen so far, by pid, with the start time that names them.
  std::map<pid_t, unsigned long long> known_;
  std::vector<pid_t> alive_;
  std::vector<pid_t> ended_;
  bool group_seen_ = false;  // the last walk saw a process in the job's group
  std::filesystem::path proc_root_ = "/proc";
};

}  // namespace zel::os
