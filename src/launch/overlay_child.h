// The overlay's processes for one launch: started held in a job of their own, checked, released,
// watched, asked to stop and, when they do not, killed within a fixed deadline. The job is every
// process the overlay started, however it detached, held below the job's keeper
// (os/process_supervision.h); it counts as running while any of them lives. Every operation is synchronous and each wait is bounded.
//
// An OverlayChild has one owner at a time and no lock of its own; it is handed between tasks by
// moving it. The only shared thing it touches is the install record's user run state, through
// the LaunchRegistration, whose implementation does its own locking.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "os/process_supervision.h"
#include "os/unique_fd.h"
#include "records/installed_identity.h"
#include "update/user_run_state.h"

namespace zel::launch {

using Clock = std::chrono::steady_clock;

// How long the overlay has to end after the first stop, termination or observed exit.
inline constexpr std::chrono::seconds kStopDeadline{3};

using update::UserRunState;

// The part of an admitted launch the child keeps: its say over the user run state (never
// Reserved, which only the install engine's reservation sets).
class LaunchRegistration {
 public:
  virtual ~LaunchRegistration() = default;
  // Whether the write was accepted; a refused write changes nothing.
  virtual bool user_run_state_set(UserRunState state) = 0;
  // Sets the state stopping and hands back the identity released; nothing when refused.
  virtual std::optional<records::InstalledIdentity> user_run_lease_release() = 0;
  // The registration is let go: unknown when a process existed, left to the settle otherwise.
  virtual void release(bool child_created) = 0;
};

// What to start: the overlay's path (its only argument) and the descriptor of the verified
// executable, opened read-only and held from verification on, so the file that runs is the one
// that was checked.
struct LaunchTarget {
  std::string path;
  os::UniqueFd executable;
  // Whether the held executable is still the verified build (its identity and contents).
  std::function<bool(int executable_fd)> matches;
};

enum class OverlayProcessErrorClass : std::uint8_t { AccessDenied = 0, Unsupported = 1, Failed = 2, Rejected = 3 };

struct OverlayProcessError {
  OverlayProcessErrorClass error_class = OverlayProcessErrorClass::Failed;
  // Set when a process existed (it has been ended).
  std::optional<pid_t> pid;
  friend bool operator==(const OverlayProcessError&, const OverlayProcessError&) = default;
};

// The class of a failed system call: permission errors are AccessDenied, calls the system does
// not offer or take are Unsupported, anything else is Failed.
OverlayProcessErrorClass classify_errno(int error);

// The overlay's whole environment: only the allow-listed variables of the launcher's own, by
// their exact names, sorted by name; Rejected when together they exceed the size cap.
Result<std::vector<std::string>, OverlayProcessError> overlay_environment(const char* const* launcher_environment);

// The folder the overlay starts in.
inline constexpr const char* kOverlayWorkingFolder = "/usr";

enum class ChildWait { Running, Exited, Failed };
enum class ChildPoll { Running, Ended, EndedUnconfirmed };
enum class StopAnswer { None, Acknowledged, Refused };

class OverlayChild {
 public:
  // Starts the overlay held at its gate inside a job of its own, then checks that it is in its
  // job, runs as this user and holds the verified executable. Any failure after the process
  // exists ends it and carries its pid. The registration's childCreated mark is set as soon as a
  // process exists. The stop deadline runs on the clock's steady time.
  static Result<OverlayChild, OverlayProcessError> create(
      os::ProcessSpawner& spawner, LaunchTarget target, std::shared_ptr<LaunchRegistration> registration,
      os::UniqueFd working_directory, std::vector<std::string> environment,
      const ::zel::Clock& clock = ::zel::SystemClock::instance());

  OverlayChild(OverlayChild&&) noexcept = default;
  OverlayChild& operator=(OverlayChild&&) noexcept = delete;
  OverlayChild(const OverlayChild&) = delete;
  // Terminates the job, ends the process and lets the registration go.
  ~OverlayChild();

  pid_t pid() const noexcept { return job_ ? job_->pid() : 0; }
  const ::zel::Clock& clock() const noexcept { return *clock_; }

  // Lets the held overlay run: Rejected when already resumed, when the job or the image no longer
  // holds, or when the registration refuses the running state (the caller stops it then).
  Result<void, OverlayProcessErrorClass> resume();
  ChildWait wait(std::chrono::milliseconds wait);
  ChildPoll poll(std::chrono::milliseconds wait);
  // Records a stop request. The first acknowledged one asks every process of the job to end
  // (SIGTERM); the deadline is fixed at the first request and never moved.
  void request_stop(bool acknowledged);
  // Kills the job and waits until it is empty; true when the end was confirmed (the lease is
  // released then): after the session's acknowledged stop, nothing of the job is left, within the
  // deadline or, past it, once the kill has taken effect. Only the first call waits.
  bool terminate();
  // Whether the job was killed (a termination), rather than ending by itself.
  bool killed() const noexcept { return killed_; }
  // Kills the main process and waits for it up to the deadline (unless a termination waited).
  void end();

  std::optional<Clock::time_point> stop_deadline() const noexcept { return stop_deadline_; }
  // Fixes the deadline if it is not yet: now + the stop deadline. Answers it.
  Clock::time_point fix_stop_deadline();
  StopAnswer stop_answer() const noexcept { return stop_answer_; }
  bool holds_lease() const noexcept { return registration_ != nullptr; }
  // Writes the user run state while a registration is held with a created process.
  void write_state(UserRunState state);
  // The main process's exit code once it ended: its status, or 0x80000000 | signal.
  std::optional<std::uint32_t> exit_code() const noexcept { return job_ ? job_->main_exit_code() : std::nullopt; }
  // Whether the main process died of a memory fault on its own; reading clears it.
  bool take_access_violation() noexcept { return std::exchange(access_violation_, false); }
  std::optional<records::InstalledIdentity> take_released_identity() { return std::exchange(released_identity_, {}); }
  // The job's live processes, for diagnostics and tests.
  std::vector<pid_t> job_processes() { return job_ ? job_->members() : std::vector<pid_t>{}; }

 private:
  OverlayChild() = default;
  void write_closed();
  // Hands the registration's lease back once nothing of the job is left; whether it was taken
  // back (the released identity is kept then).
  bool release_lease();
  // Ends a start that failed after the process existed.
  void fail_started();

  std::unique_ptr<os::SupervisedJob> job_;
  const ::zel::Clock* clock_ = &::zel::SystemClock::instance();
  LaunchTarget target_;
  std::shared_ptr<LaunchRegistration> registration_;
  bool child_created_ = false;
  bool resumed_ = false;
  bool access_violation_ = false;
  bool termination_done_ = false;
  bool killed_ = false;
  StopAnswer stop_answer_ = StopAnswer::None;
  std::optional<Clock::time_point> stop_deadline_;
  std::optional<records::InstalledIdentity> released_identity_;
};

}  // namespace zel::launch
