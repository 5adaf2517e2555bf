// One started overlay under the launcher's control, from its release until its end is settled:
// beginning its stop with a fixed deadline, the wait-and-kill loop, whether the end was a failure
// and why, settling the launch's reservation with what the end released, and the journal entries
// of the end. The session is owned by one task at a time and moved, never shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>

#include "core/result.h"
#include "launch/overlay_child.h"
#include "records/launch_diagnostics.h"
#include "update/install_outcome.h"

namespace zel::launch {

// The exit status with which the overlay ends on its own without having failed.
inline constexpr std::uint32_t kOrderlyExitCode = 90;

enum class SessionEndReason : std::uint8_t { StopRequested, ReservationLost, ChildExited };

// Where the session's end is told: the journal of the install (one call per end, its entries in
// order) and the reservation that the overlay's end releases (ok, or the cause of the outcome).
struct SessionEndSinks {
  std::function<void(std::span<const records::AppEvent>)> journal;
  std::function<Result<void, records::AppLaunchCause>(const records::InstalledIdentity&)> settle;
};

// The attempt's elapsed time as the records hold it: whole milliseconds, at most one day.
std::uint32_t diagnostic_elapsed(Clock::time_point started_at, Clock::time_point now);

class AppSession {
 public:
  AppSession(OverlayChild child, records::AttemptId attempt_id, Clock::time_point started_at);
  // A session moved from holds no child any more.
  AppSession(AppSession&& other) noexcept;
  // A session dropped while it holds its child stops it: the job is killed at once.
  ~AppSession();

  // Publishes the released overlay once, right after the session was built: nothing when it now
  // counts as running (the reservation's publication told the lifecycle service), else the
  // failure, journalled. An overlay that already ended fails as exited; a reservation that no
  // longer holds as interrupted, with the cause of its outcome.
  std::optional<records::AppLaunchFailure> publish(
      const std::function<update::Outcome(std::uint32_t process_id)>& publish_reservation,
      const std::function<void(std::span<const records::AppEvent>)>& journal);

  // Begins the stop: the user run goes to stopping, the deadline is fixed (kept when it already
  // was) and, the first time only, the overlay is asked to end. Nothing without a child.
  std::optional<Clock::time_point> shutdown();

  // Begins the stop and waits for the overlay's job to empty until the deadline, polling at most
  // every 50 ms, and kills it then; true when the end was confirmed.
  bool stop_and_wait();

  // Supervision ended for `reason`: waits for the overlay to end until the deadline, kills it
  // then, decides whether the end was a failure, settles the reservation and journals the end.
  // Answers the failure to record, or nothing for a clean end. An end that needed the kill is a
  // failure (the overlay exited, cause deadline; interrupted for a lost reservation), drained
  // once nothing of the job was left after it.
  std::optional<records::AppLaunchFailure> terminal_watch(SessionEndReason reason, const SessionEndSinks& sinks);

  // Stops a failed attempt's overlay at once: the released identity when its end was confirmed,
  // else the session back (still holding its child).
  std::variant<records::InstalledIdentity, AppSession> stop_now() &&;

  OverlayChild* child() noexcept { return child_ ? &*child_ : nullptr; }
  records::AppLaunchStage stage() const noexcept { return stage_; }
  records::AttemptId attempt_id() const noexcept { return attempt_id_; }
  void set_running() noexcept { stage_ = records::AppLaunchStage::Running; }

 private:
  std::optional<OverlayChild> child_;
  records::AttemptId attempt_id_;
  Clock::time_point started_at_;
  records::AppLaunchStage stage_ = records::AppLaunchStage::Publish;
  records::AppLaunchCause cause_ = records::AppLaunchCause::Unknown;
  bool stop_begun_ = false;
};

}  // namespace zel::launch
