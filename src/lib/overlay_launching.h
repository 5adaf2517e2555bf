// The launch side as the command layer and the hosts set it up: the overlay launcher with the
// launcher's spawner, the overlay's environment taken from the launcher's own, and the sign-in
// service of the application state. Made once at start-up; any thread may use it after.
#pragma once

#include <memory>

#include "launch/launch_task.h"
#include "catalog/managed_product_view.h"
#include "core/clock.h"
#include "core/task.h"
#include "os/process_supervision.h"
#include "process/launch_request.h"
#include "state/managed_state.h"

namespace zel::lib {

// The sign-in service is looked up in `managed` at every launch (it is placed at start-up).
// `user_run` tells what a stopped launch left of the current install. The overlay's stop
// deadlines run on `clock`.
std::shared_ptr<launch::OverlayLaunchService> overlay_launch_service_new(
    state::ManagedState& managed, std::shared_ptr<os::ProcessSpawner> spawner,
    std::function<launch::UserRunRead()> user_run = {}, const Clock& clock = SystemClock::instance());

// The running overlay's display heartbeat as the product view writes it under "overlayDisplay";
// nothing without a fresh reading. The lifecycle service calls it with no lock of its own held.
std::optional<catalog::JsonPartWriter> overlay_display_part(std::uint32_t process_id);

// Launch tasks on `workers`, which outlive every launch (the hosts stop the overlay first).
process::LaunchContext launch_context_on_workers(Runtime& workers, std::shared_ptr<process::OverlayLauncher> launcher);

}  // namespace zel::lib
