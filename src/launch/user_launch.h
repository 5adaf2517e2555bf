// One user launch of the overlay, from an admitted reservation to a released overlay handed over
// as a session, or to the failure of the attempt. Every step is a direct call on the launch
// task's thread: before each step that touches the installed build the reservation is re-checked,
// and from the custody step on its 30 s deadline too. A failed step stops whatever was started
// within the stop deadline, settles the reservation, journals two entries and answers the
// failure to report.
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "launch/app_session.h"
#include "launch/launch_reservation.h"

namespace zel::launch {

// Starts the prepared build held at its gate inside a job of its own (OverlayChild::create with
// the launcher's spawner and the overlay's environment).
using StartChild =
    std::function<Result<OverlayChild, OverlayProcessError>(PreparedTarget, std::shared_ptr<LaunchRegistration>)>;

// Starts children with the launcher's spawner and the overlay's share of the launcher's own
// environment as it is at the start; their stop deadlines run on `clock`.
StartChild overlay_child_starter(std::shared_ptr<os::ProcessSpawner> spawner,
                                 const ::zel::Clock& clock = ::zel::SystemClock::instance());

std::variant<AppSession, records::AppLaunchFailure> launch_overlay(LaunchReservation& reservation,
                                                                  const StartChild& start_child);

// Settles a reservation whose launch never ran (a stop came first): the still-whole admission is
// settled and, should that fail, abandoned.
void launch_drop_unstarted(LaunchReservation& reservation);

}  // namespace zel::launch
