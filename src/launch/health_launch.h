// The health check's launch: the install job starts the build it just published (or re-checks)
// once from the managed root, with the same process control as a user launch, to see that it can
// be brought up there; the check then ends the run at once within the stop deadline and hands the
// run's end to the install job's delivery. Every step is recorded in the install root's
// diagnostics journal; the lifecycle service's overlay status is never touched.
//
// Runs on the install job's thread, which it blocks until the check ended; never shared.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "launch/launch_reservation.h"
#include "launch/user_launch.h"
#include "records/enumerations.h"
#include "update/health_launch.h"

namespace zel::launch {

// The build prepared for the check: what a start needs, and the managed root held with one
// active user (recovery, repair and uninstall wait meanwhile) until the process exists.
struct HealthTarget {
  PreparedTarget prepared;
  std::shared_ptr<void> root_guard;
};

// The install engine's side of the check: its gates, the hand-over of the reservation, the word
// that a started child ended, and the delivery of the run's end.
struct HealthLaunchGates {
  std::function<Outcome(const update::HealthLaunchContext&, const update::HealthReservation&)> ready =
      update::health_check_launch_ready;
  std::function<Result<update::HealthLaunchLease, Outcome>(const update::HealthLaunchContext&,
                                                                  update::HealthReservation&)>
      lease_take = update::health_launch_lease_take;
  std::function<void(const update::HealthLaunchContext&)> child_ended = update::original_child_ended_publish;
  std::function<update::HealthDelivery(const update::HealthLaunchContext&, std::optional<update::HealthOriginalFailure>,
                                       const update::HealthLaunchLease&,
                                       std::variant<update::HealthRunEnd, update::HealthDeferral>)>
      deliver = update::health_outcome_deliver;
};

struct HealthLaunchServices {
  HealthLaunchGates gates;
  // The build's product is still in the catalog.
  std::function<bool(const records::InstalledIdentity&)> product_listed;
  std::function<Result<HealthTarget, Outcome>(const update::HealthLaunchContext&,
                                                     const update::HealthReservation&)>
      prepare_target;
  // Whether a job can be made for the process: the launcher's spawner is there to start it.
  std::function<bool()> job_available;
  StartChild start_child;
  // Where the steps are recorded; the install root's diagnostics journal unless a test says.
  std::function<void(const update::HealthLaunchContext&, records::DiagnosticStage,
                     std::optional<records::DiagnosticCode>)>
      record;
  // Waits after the resume until the build can take the stop request; await_stop_in_hand unless a
  // test says.
  std::function<void(const OverlayChild&)> until_stoppable;
};

// Waits until the resumed build has set how it meets the stop signal (it ignores it or takes it
// itself) or has ended, for at most the stop deadline: a build that keeps the system's default is
// ended by the signal whenever it comes, and waits that long. Without the wait a stop sent while
// the build is still starting ends it before it could ignore the request, and the check's verdict
// on a build that ignores it would follow the timing.
void await_stop_in_hand(const OverlayChild& child);

// The target as the install engine prepares it from the health reservation (the executable held,
// the managed root's folders pinned, its active use), in the launch's terms.
Result<HealthTarget, Outcome> health_target_prepare(const update::HealthLaunchContext& context,
                                                           const update::HealthReservation& reservation);

// The launcher's own services: its spawner, the overlay's environment from the launcher's own,
// the install engine's preparation and gates.
HealthLaunchServices health_launch_services_new(std::shared_ptr<os::ProcessSpawner> spawner,
                                                std::function<bool(const records::InstalledIdentity&)> product_listed);

class HealthCheckLauncher final : public update::HealthLauncher {
 public:
  explicit HealthCheckLauncher(HealthLaunchServices services);
  update::HealthLaunchOutcome launch_for_health_check(update::HealthLaunchRequest request) override;

 private:
  HealthLaunchServices services_;
};

}  // namespace zel::launch
