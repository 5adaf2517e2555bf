// The launch task: one admitted launch from its reservation to the overlay's end. It runs the
// user launch unless a stop came first, publishes the session, supervises the running overlay
// (its reservation, the sign-in session, the stop signal and the overlay's own end, on a 50 ms
// interval), has the session stopped and its end classified, and reports the outcome to the
// lifecycle service exactly once: stopped, unavailable, or a launch failure. An aborted task
// reports nothing; what it drops ends the overlay's whole job and abandons an undrained
// reservation.
//
// The task body runs on one async worker and blocks it while it supervises; the lifecycle
// service keeps the task's handle. The service object is shared by every launch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/watch.h"
#include "launch/launch_reservation.h"
#include "launch/user_launch.h"
#include "process/launch_request.h"

namespace zel::launch {

// How supervision finds the current install's user run once a stop won against the launch.
enum class UserRunRead { NoRecord, Free, NotFree, Unreadable };

struct LaunchTaskServices {
  // The sign-in service's session generation; null when the application state has none.
  std::function<std::shared_ptr<const Watch<std::uint64_t>>()> session_generation;
  std::function<UserRunRead()> current_user_run;
  StartChild start_child;
};

// How often supervision looks at the reservation and the overlay.
inline constexpr std::chrono::milliseconds kSupervisionTick{50};

class OverlayLaunchService final : public process::OverlayLauncher {
 public:
  explicit OverlayLaunchService(LaunchTaskServices services) : services_(std::move(services)) {}

  void launch_overlay_task(std::shared_ptr<process::LifecycleService> lifecycle, process::StopReceiver stop_receiver,
                           std::unique_ptr<process::LaunchAdmission> admission, std::stop_token abort) override;
  void launch_reservation_settle(process::LaunchAdmission& admission) override;

 private:
  LaunchTaskServices services_;
};

}  // namespace zel::launch
