/*
 * Carries a started overlay from the publication of its process to a settled end. A watched end
 * runs through terminal_watch, stop_and_wait and shutdown in turn, then settles with the identity
 * the child releases and journals the result. stop_now and the destructor also begin with shutdown
 * but kill without waiting for the deadline. The methods share child_, which is empty once the
 * session is moved from; publish, stop_and_wait and terminal_watch dereference it untested, so
 * they need a session that still holds its child.
 */
#include "launch/app_session.h"

#include "launch/launch_reservation.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace zel::launch {

namespace {

using namespace std::chrono_literals;

// The longest sleep between two looks at an overlay being stopped: a stop never outlives its
// deadline by more than this.
constexpr auto kStopPollStep = 50ms;

}  // namespace

std::uint32_t diagnostic_elapsed(Clock::time_point started_at, Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count();
  // Clamped while still 64 bits wide, so a long run cannot wrap in the cast; a `now` earlier than
  // the start gives 0. Part milliseconds are dropped: 1999.6 ms is recorded as 1999.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed, 0, records::kMaxDiagnosticElapsedMs));
}

AppSession::AppSession(OverlayChild child, records::AttemptId attempt_id, Clock::time_point started_at)
    : child_(std::move(child)), attempt_id_(attempt_id), started_at_(started_at) {}

AppSession::AppSession(AppSession&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      attempt_id_(other.attempt_id_),
      started_at_(other.started_at_),
      stage_(other.stage_),
      cause_(other.cause_),
      stop_begun_(other.stop_begun_) {}

AppSession::~AppSession() {
  if (!child_) return;
  shutdown();
  child_->terminate();
  child_.reset();
}

std::optional<records::AppLaunchFailure> AppSession::publish(
    const std::function<update::Outcome(std::uint32_t)>& publish_reservation,
    const std::function<void(std::span<const records::AppEvent>)>& journal) {
  using records::AppLaunchCause;
  using records::AppLaunchReason;
  stage_ = records::AppLaunchStage::Publish;
  cause_ = AppLaunchCause::Unknown;
  std::optional<records::AppLaunchFailure> failure;
  // A zero wait only looks. Any answer but Running skips the publication, so the reservation is
  // not given the pid of an overlay already seen to have ended.
  if (child_->wait(0ms) != ChildWait::Running) {
    failure = records::AppLaunchFailure{AppLaunchReason::OriginalProcessExited, child_->exit_code(), false,
                                        records::AppLaunchDiagnostic{attempt_id_, stage_, cause_,
                                                                     diagnostic_elapsed(started_at_, Clock::now())}};
  } else if (const auto outcome = publish_reservation(static_cast<std::uint32_t>(child_->pid()));
             outcome == update::InstallOutcome::Ok) {
    // Set before the entry is built, so that a success is journalled as Running while both
    // failures keep the stage Publish.
    stage_ = records::AppLaunchStage::Running;
    const records::AppEvent entry{
        records::AppLaunchDiagnostic{attempt_id_, stage_, cause_, diagnostic_elapsed(started_at_, Clock::now())},
        std::nullopt};
    if (journal) journal(std::span(&entry, 1));
    return std::nullopt;
  } else {
    cause_ = launch_cause_of(outcome);
    failure = records::AppLaunchFailure{AppLaunchReason::Interrupted, std::nullopt, false,
                                        records::AppLaunchDiagnostic{attempt_id_, stage_, cause_,
                                                                     diagnostic_elapsed(started_at_, Clock::now())}};
  }
  const records::AppEvent entry{*failure->diagnostic, failure};
  if (journal) journal(std::span(&entry, 1));
  return failure;
}

std::optional<Clock::time_point> AppSession::shutdown() {
  if (!child_) return std::nullopt;
  child_->write_state(UserRunState::Stopping);
  const auto deadline = child_->fix_stop_deadline();
  // The flag moves with the session, so a session moved in mid-stop does not ask the overlay a
  // second time.
  if (!stop_begun_) {
    stop_begun_ = true;
    child_->request_stop(true);
  }
  return deadline;
}

bool AppSession::stop_and_wait() {
  const auto deadline = *shutdown();
  for (;;) {
    const auto now = child_->clock().steady_now();
    // Tested before the poll, so once the deadline has passed the answer comes from terminate,
    // even if the overlay has just ended.
    if (now >= deadline) return child_->terminate();
    const ChildPoll polled = child_->poll(0ms);
    if (polled != ChildPoll::Running) return polled == ChildPoll::Ended;
    // Sleeps no further than the deadline: with 300 ms left it sleeps 50 ms, with 20 ms left only
    // 20 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kStopPollStep));
  }
}

std::optional<records::AppLaunchFailure> AppSession::terminal_watch(SessionEndReason reason,
                                                                     const SessionEndSinks& sinks) {
  using records::AppLaunchCause;
  using records::AppLaunchReason;
  // Built before the stop, so its elapsed time leaves out the wait for the overlay to end; the
  // cleanup entry's time includes it.
  records::AppLaunchDiagnostic end_diagnostic{
      attempt_id_, records::AppLaunchStage::Running,
      reason == SessionEndReason::ReservationLost ? AppLaunchCause::Unavailable : AppLaunchCause::Unknown,
      diagnostic_elapsed(started_at_, Clock::now())};
  // Read before the stop: after it the exit status says nothing about the overlay's own end.
  std::optional<std::uint32_t> exit_code = child_->exit_code();
  const bool confirmed = stop_and_wait();
  if (!exit_code) exit_code = child_->exit_code();
  // The overlay's processes outlived the stop's deadline and were killed: not a clean end, even
  // though nothing of it is left now (the build it held is then free again).
  const bool killed = child_->killed();
  if (killed && reason != SessionEndReason::ReservationLost) end_diagnostic.cause = AppLaunchCause::Deadline;

  std::optional<AppLaunchReason> failure_reason;
  switch (reason) {
    case SessionEndReason::StopRequested:
      if (killed) failure_reason = AppLaunchReason::OriginalProcessExited;
      break;
    case SessionEndReason::ChildExited:
      // An empty exit code compares unequal too, so an unknown status counts as a failure, as does
      // 0; only 90 without a kill passes.
      if (killed || exit_code != kOrderlyExitCode) failure_reason = AppLaunchReason::OriginalProcessExited;
      break;
    case SessionEndReason::ReservationLost:
      // The launch lost its footing under a running overlay: to the user the launch was
      // interrupted.
      failure_reason = AppLaunchReason::Interrupted;
      break;
  }

  bool drained = false;
  AppLaunchCause cleanup_cause = AppLaunchCause::Unknown;
  if (confirmed) {
    // The reservation is settled only with an identity released after a confirmed end. Otherwise
    // drained stays false and the cause Unknown; a refused settle supplies its own cause. Unlike
    // journal, settle is called untested and must be set.
    if (auto released = child_->take_released_identity()) {
      auto settled = sinks.settle(*released);
      drained = settled.has_value();
      if (!settled) cleanup_cause = settled.error();
    }
  }

  std::vector<records::AppEvent> entries;
  std::optional<records::AppLaunchFailure> end_failure;
  if (failure_reason) {
    end_failure = records::AppLaunchFailure{*failure_reason, exit_code, drained, end_diagnostic};
    entries.push_back({end_diagnostic, end_failure});
  }
  const records::AppLaunchDiagnostic cleanup{attempt_id_, records::AppLaunchStage::Cleanup, cleanup_cause,
                                             diagnostic_elapsed(started_at_, Clock::now())};
  std::optional<records::AppLaunchFailure> cleanup_failure;
  if (!drained) cleanup_failure = records::AppLaunchFailure{AppLaunchReason::OriginalCompletionUnknown, exit_code, false, cleanup};
  // Added for every end: a clean one journals this entry alone, a failed one the end entry first
  // and then this.
  entries.push_back({cleanup, cleanup_failure});
  if (sinks.journal) sinks.journal(entries);
  stage_ = records::AppLaunchStage::Cleanup;
  // An unsettled reservation outranks the way the overlay ended: exit code 1 with a refused settle
  // returns OriginalCompletionUnknown, and only the journal holds both failures.
  return cleanup_failure ? cleanup_failure : end_failure;
}

std::variant<records::InstalledIdentity, AppSession> AppSession::stop_now() && {
  // With no child, or one whose wait fails, the session goes back before any stop is begun.
  if (!child_ || child_->wait(0ms) == ChildWait::Failed) return std::move(*this);
  shutdown();
  if (child_->terminate()) {
    if (auto released = child_->take_released_identity()) return *released;
  }
  return std::move(*this);
}

}  // namespace zel::launch
