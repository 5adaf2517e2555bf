#include "launch/launch_task.h"

#include <optional>
#include <utility>
#include <variant>

namespace zel::launch {

namespace {

using namespace std::chrono_literals;
using records::AppLaunchFailure;

bool stop_asked(const process::StopReceiver& stop) {
  // A closed channel asks as well: its sender, the overlay's session, is gone.
  return stop->is_closed() || stop->read().value;
}

SessionEndSinks sinks_of(LaunchReservation& reservation) {
  return SessionEndSinks{
      [&reservation](std::span<const records::AppEvent> entries) { reservation.journal(entries); },
      [&reservation](const records::InstalledIdentity& released) -> Result<void, records::AppLaunchCause> {
        const Outcome settled = reservation.settle_session(released);
        if (settled != InstallOutcome::Ok) return unexpected(launch_cause_of(settled));
        return {};
      }};
}

// Supervision until the session ends, or nothing when the task is aborted. Preference at every
// turn: the sign-in session, the stop, the overlay's end, the interval's reservation check.
std::optional<SessionEndReason> supervise(AppSession& session, LaunchReservation& reservation,
                                          const Watch<std::uint64_t>& generation, const process::StopReceiver& stop,
                                          const std::stop_token& abort) {
  std::uint64_t generation_seen = generation.read().version;
  if (reservation.check() != InstallOutcome::Ok) return SessionEndReason::ReservationLost;
  auto next_tick = Clock::now() + kSupervisionTick;
  for (;;) {
    if (abort.stop_requested()) return std::nullopt;
    if (generation.is_closed()) return SessionEndReason::ReservationLost;
    if (const auto current = generation.read(); current.version != generation_seen) {
      generation_seen = current.version;
      if (reservation.check() != InstallOutcome::Ok) return SessionEndReason::ReservationLost;
    }
    const auto stop_state = stop->read();
    if (stop_state.value || stop->is_closed()) return SessionEndReason::StopRequested;
    if (session.child()->wait(0ms) != ChildWait::Running) return SessionEndReason::ChildExited;
    if (Clock::now() >= next_tick) {
      if (reservation.check() != InstallOutcome::Ok) return SessionEndReason::ReservationLost;
      next_tick = Clock::now() + kSupervisionTick;
    }
    // Sleeps until the next tick unless the stop signal changes first.
    (void)stop->wait_changed(stop_state.version, next_tick, abort);
  }
}

// A session dropped with its reservation (the task was aborted): its job is ended at once and
// the reservation settled with what a confirmed end released, else abandoned.
void drop_session(AppSession session, LaunchReservation& reservation) {
  auto stopped = std::move(session).stop_now();
  if (auto* released = std::get_if<records::InstalledIdentity>(&stopped)) (void)reservation.settle_session(*released);
}

}  // namespace

void OverlayLaunchService::launch_reservation_settle(process::LaunchAdmission& admission) {
  auto* reservation = dynamic_cast<LaunchReservation*>(&admission);
  if (reservation == nullptr) return;
  launch_drop_unstarted(*reservation);
}

void OverlayLaunchService::launch_overlay_task(std::shared_ptr<process::LifecycleService> lifecycle,
                                               process::StopReceiver stop_receiver,
                                               std::unique_ptr<process::LaunchAdmission> admission,
                                               std::stop_token abort) {
  auto* reservation = dynamic_cast<LaunchReservation*>(admission.get());
  if (reservation == nullptr) {
    lifecycle->mark_overlay_unavailable();
    return;
  }
  // Whatever way the task ends, a reservation still held undrained is given up for good.
  struct Finish {
    LaunchReservation& reservation;
    ~Finish() {
      if (!reservation.drained()) reservation.abandon();
    }
  } finish{*reservation};

  const auto generation = services_.session_generation ? services_.session_generation() : nullptr;
  if (!generation) {
    lifecycle->mark_overlay_unavailable();
    launch_drop_unstarted(*reservation);
    return;
  }

  // A stop that came before the launch ran wins: the launch never starts.
  if (stop_asked(stop_receiver)) {
    launch_drop_unstarted(*reservation);
    switch (services_.current_user_run ? services_.current_user_run() : UserRunRead::NoRecord) {
      case UserRunRead::NoRecord:
      case UserRunRead::Free:
        lifecycle->mark_overlay_stopped();
        return;
      case UserRunRead::NotFree:
      case UserRunRead::Unreadable:
        lifecycle->record_launch_failure(
            AppLaunchFailure{records::AppLaunchReason::OriginalCompletionUnknown, std::nullopt, false, std::nullopt});
        return;
    }
    return;
  }

  auto launched = launch_overlay(*reservation, services_.start_child);
  if (auto* failure = std::get_if<AppLaunchFailure>(&launched)) {
    if (!abort.stop_requested()) lifecycle->record_launch_failure(*failure);
    return;
  }
  AppSession session = std::move(std::get<AppSession>(launched));
  if (abort.stop_requested()) return drop_session(std::move(session), *reservation);

  const SessionEndSinks sinks = sinks_of(*reservation);
  if (auto published = session.publish([&](std::uint32_t pid) { return reservation->publish(pid); }, sinks.journal)) {
    const auto end = session.terminal_watch(SessionEndReason::StopRequested, sinks);
    if (end) {
      lifecycle->record_launch_failure(*end);
    } else {
      published->original_drained = true;
      lifecycle->record_launch_failure(*published);
    }
    return;
  }

  const auto reason = supervise(session, *reservation, *generation, stop_receiver, abort);
  if (!reason) return drop_session(std::move(session), *reservation);
  if (const auto end = session.terminal_watch(*reason, sinks)) {
    lifecycle->record_launch_failure(*end);
  } else {
    lifecycle->mark_overlay_stopped();
  }
}

}  // namespace zel::launch
