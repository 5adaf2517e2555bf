/*
 * Drives one launch through its stages in order: reservation, custody of the build, a held child,
 * its resume, and publication as a session. The reservation supplies the prepared target and the
 * registration, the start callback turns both into a child, and the attempt object owns that child
 * until it is handed on. Every early return of the launch goes through the attempt's fail, which
 * stops a child if there is one, settles what it can and journals before answering.
 */
#include "launch/user_launch.h"

#include <array>
#include <optional>
#include <utility>

extern char** environ;

namespace zel::launch {

namespace {

using records::AppLaunchCause;
using records::AppLaunchFailure;
using records::AppLaunchReason;
using records::AppLaunchStage;

// Refers to the reservation, which must outlive it. A failure is final: fail moves the child out
// and settles, so call it at most once.
class LaunchAttempt {
 public:
  // The start is worked back from the deadline, so elapsed times count from the beginning of the
  // reservation's lifetime, not from this call.
  explicit LaunchAttempt(LaunchReservation& reservation)
      : reservation_(reservation),
        started_at_(reservation.deadline() - kLaunchReservationLifetime),
        attempt_id_(reservation.attempt_id()) {}

  // Must come before the stage's first check, since a failure reports the stage last entered.
  void enter(AppLaunchStage stage) {
    stage_ = stage;
    cause_ = AppLaunchCause::Unknown;
  }
  bool deadline_passed() const { return Clock::now() >= reservation_.deadline(); }

  AppLaunchFailure fail(AppLaunchReason reason, std::optional<AppLaunchCause> cause = std::nullopt);
  AppLaunchFailure fail(AppLaunchReason reason, Outcome outcome) { return fail(reason, launch_cause_of(outcome)); }

  // Filled from a successful start until publication or failure; while it is set, fail has a
  // process to stop before settling.
  std::optional<OverlayChild> child;
  // A start that failed before any process existed let the registration go (it wrote free).
  bool unstarted_release = false;
  AppLaunchStage stage() const { return stage_; }
  records::AttemptId attempt_id() const { return attempt_id_; }
  Clock::time_point started_at() const { return started_at_; }

 private:
  LaunchReservation& reservation_;
  Clock::time_point started_at_;
  records::AttemptId attempt_id_;
  AppLaunchStage stage_ = AppLaunchStage::Reservation;
  AppLaunchCause cause_ = AppLaunchCause::Unknown;
};

AppLaunchFailure LaunchAttempt::fail(AppLaunchReason reason, std::optional<AppLaunchCause> cause) {
  if (cause) cause_ = *cause;
  // Taken before the cleanup, so its elapsed time excludes the stop: a failure at 2 s with a 1 s
  // stop is timed to 2 s here and to 3 s in the cleanup entry.
  const records::AppLaunchDiagnostic diagnostic{attempt_id_, stage_, cause_,
                                                diagnostic_elapsed(started_at_, Clock::now())};
  std::optional<std::uint32_t> exit_code;
  std::optional<Outcome> settled;
  if (child) {
    // Read before the stop: afterwards the status would tell of the kill, not of the overlay.
    if (child->wait(std::chrono::milliseconds(0)) == ChildWait::Exited) exit_code = child->exit_code();
    AppSession stopping(std::move(*child), attempt_id_, started_at_);
    child.reset();
    auto stopped = std::move(stopping).stop_now();
    if (auto* released = std::get_if<records::InstalledIdentity>(&stopped)) settled = reservation_.settle_session(*released);
    // Otherwise the session still holding the child is dropped here, which ends its job.
  } else if (reservation_.holds_registration()) {
    // No child was made and the registration was not handed over, so the reservation settles it
    // itself.
    settled = reservation_.settle();
  } else if (unstarted_release) {
    settled = reservation_.settle_unstarted();
  }
  const AppLaunchCause cleanup_cause = settled ? launch_cause_of(*settled) : AppLaunchCause::Unknown;
  const bool drained = reservation_.drained();
  const AppLaunchFailure failure{reason, exit_code, drained, diagnostic};
  const records::AppLaunchDiagnostic cleanup{attempt_id_, AppLaunchStage::Cleanup, cleanup_cause,
                                             diagnostic_elapsed(started_at_, Clock::now())};
  std::optional<AppLaunchFailure> cleanup_failure;
  if (!drained) cleanup_failure = AppLaunchFailure{AppLaunchReason::OriginalCompletionUnknown, exit_code, false, cleanup};
  // The cleanup entry carries a failure of its own only when the reservation is not drained; the
  // caller gets the original failure either way.
  const std::array<records::AppEvent, 2> entries{records::AppEvent{diagnostic, failure},
                                                 records::AppEvent{cleanup, cleanup_failure}};
  reservation_.journal(entries);
  return failure;
}

}  // namespace

std::variant<AppSession, records::AppLaunchFailure> launch_overlay(LaunchReservation& reservation,
                                                                  const StartChild& start_child) {
  LaunchAttempt attempt(reservation);
  using R = AppLaunchReason;

  // The reservation.
  if (!reservation.granted_for_launch_services() || !reservation.holds_registration())
    return attempt.fail(R::Interrupted);
  if (const auto admitted = reservation.admit(); admitted != InstallOutcome::Ok)
    return attempt.fail(R::Interrupted, admitted);

  // Custody of the build.
  attempt.enter(AppLaunchStage::Custody);
  if (!reservation.product_listed()) return attempt.fail(R::BuildUnavailable);
  auto prepared = reservation.prepare_target();
  if (!prepared) return attempt.fail(R::BuildUnavailable, prepared.error());
  // Admission and deadline are asked again because either can change while the target is being
  // prepared.
  if (const auto admitted = reservation.admit(); admitted != InstallOutcome::Ok)
    return attempt.fail(R::Interrupted, admitted);
  if (attempt.deadline_passed()) return attempt.fail(R::StartupUnavailable, AppLaunchCause::Deadline);

  // The process, held at its gate in a job of its own (the job comes into being with it).
  attempt.enter(AppLaunchStage::ChildCreate);
  if (const auto admitted = reservation.admit(); admitted != InstallOutcome::Ok)
    return attempt.fail(R::Interrupted, admitted);
  if (attempt.deadline_passed()) return attempt.fail(R::Interrupted, AppLaunchCause::Deadline);
  auto child = start_child(std::move(*prepared), reservation.take_registration());
  if (!child) {
    // An error without a pid means no process existed, which selects the unstarted settle; with a
    // pid, the process has already been ended.
    attempt.unstarted_release = !child.error().pid.has_value();
    return attempt.fail(R::StartupUnavailable);
  }
  attempt.child.emplace(std::move(*child));

  // The resume.
  attempt.enter(AppLaunchStage::ChildResume);
  if (const auto checked = reservation.check(); checked != InstallOutcome::Ok)
    return attempt.fail(R::Interrupted, checked);
  if (attempt.deadline_passed()) return attempt.fail(R::StartupUnavailable, AppLaunchCause::Deadline);
  // The error class is dropped here, so the failure's cause stays Unknown.
  if (!attempt.child->resume()) return attempt.fail(R::StartupUnavailable);

  // The final check, the stage staying at the resume.
  if (const auto checked = reservation.check(); checked != InstallOutcome::Ok)
    return attempt.fail(R::Interrupted, checked);
  if (attempt.deadline_passed()) return attempt.fail(R::OriginalProcessExited, AppLaunchCause::Deadline);
  // A zero wait only looks: a process that already exited, or a wait that failed, ends the launch
  // here instead of being published.
  if (attempt.child->wait(std::chrono::milliseconds(0)) != ChildWait::Running)
    return attempt.fail(R::OriginalProcessExited);

  attempt.enter(AppLaunchStage::Publish);
  OverlayChild started = std::move(*attempt.child);
  attempt.child.reset();
  return AppSession(std::move(started), attempt.attempt_id(), attempt.started_at());
}

// The clock is captured by reference and must outlive the returned function, while the spawner is
// shared. The environment is read at each call.
StartChild overlay_child_starter(std::shared_ptr<os::ProcessSpawner> spawner, const ::zel::Clock& clock) {
  return [spawner = std::move(spawner), &clock](PreparedTarget prepared,
                                                std::shared_ptr<LaunchRegistration> registration)
             -> Result<OverlayChild, OverlayProcessError> {
    auto environment = overlay_environment(environ);
    if (!environment) {
      // Creation, which would take the registration over, is not reached, so it is let go here,
      // with false because no process exists.
      if (registration) registration->release(false);
      return unexpected(environment.error());
    }
    return OverlayChild::create(*spawner, std::move(prepared.target), std::move(registration),
                                std::move(prepared.working_directory), std::move(*environment), clock);
  };
}

// Settling comes first; abandoning is only for a reservation that is still not drained afterwards.
void launch_drop_unstarted(LaunchReservation& reservation) {
  if (reservation.holds_registration()) (void)reservation.settle();
  if (!reservation.drained()) reservation.abandon();
}

// Ok and values without a case give Unknown, and the two storage-side outcomes share one cause.
records::AppLaunchCause launch_cause_of(InstallOutcome outcome) {
  switch (outcome) {
    case InstallOutcome::Unavailable:
      return AppLaunchCause::Unavailable;
    case InstallOutcome::Verification:
      return AppLaunchCause::Invalid;
    case InstallOutcome::Conflict:
      return AppLaunchCause::Conflict;
    case InstallOutcome::Storage:
    case InstallOutcome::SettingsBackup:
      return AppLaunchCause::Storage;
    case InstallOutcome::RepairRequired:
      return AppLaunchCause::RepairRequired;
    case InstallOutcome::Ok:
      return AppLaunchCause::Unknown;
  }
  return AppLaunchCause::Unknown;
}

}  // namespace zel::launch
