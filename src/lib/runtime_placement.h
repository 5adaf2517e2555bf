// Where the update runtime meets the services built beside it: its placement in the managed state
// under every type through which it is reached, and the launch side's health-check launcher that
// its install jobs run. Used by whatever builds the launcher's services (the window's setup hook,
// the core host).
#pragma once

#include <memory>

#include "update_runtime/update_runtime.h"

namespace zel::os {
class ProcessSpawner;
}
namespace zel::state {
class ManagedState;
}

namespace zel::lib {

// Places `runtime` under the runtime's own type (the update and managed-product commands), the
// launch gate (the launch command and the Dota 2 monitor) and the product care (the recovery
// command). A runtime with a managed root is first connected to the launch side's admission, with
// the lifecycle service already placed telling when the overlay runs. Once per process: a second
// placement ends the process, as any type placed twice does.
void update_runtime_place(state::ManagedState& managed, std::shared_ptr<update::UpdateRuntime> runtime);

// The launch side's health-check launch for the runtime's install jobs, started by `spawner`;
// a build's product must still be listed by `catalog`.
std::shared_ptr<update::HealthLauncher> health_check_launcher_new(std::shared_ptr<os::ProcessSpawner> spawner,
                                                                  std::shared_ptr<catalog::CatalogService> catalog);

}  // namespace zel::lib
