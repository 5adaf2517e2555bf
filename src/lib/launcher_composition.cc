/*
 * Wires one launcher's parts together and passes the service steps on to free functions that work
 * on the same services. Construction follows the order of the members: building the services fills
 * the managed state, then the worker pools are made, then the command host that is given both.
 * Teardown starts with the monitor's thread, as its callback reads the managed state.
 */
#include "lib/launcher_composition.h"

#include <algorithm>
#include <thread>

#include "lib/overlay_launching.h"
#include "process/dota_monitor.h"
#include "process/launch_request.h"
#include "process/lifecycle.h"

namespace zel::lib {

// hardware_concurrency() may answer 0 when the count is unknown, which gives 2 here; 3 stays 3 and
// 16 becomes 4.
std::size_t launcher_async_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

LauncherComposition::LauncherComposition(const LauncherServicesConfig& config)
    : config_(config),
      services_(build_launcher_services(managed_, config)),
      runtime_(std::make_unique<Runtime>(launcher_async_workers(), kBlockingThreadBound)),
      host_(std::make_unique<CommandHost>(CommandHost{managed_, *runtime_, nullptr, nullptr, nullptr, nullptr})) {}

// Covers a host that left early without calling end_pools; after an earlier call the resets find
// empty pointers.
LauncherComposition::~LauncherComposition() { end_pools(); }

void LauncherComposition::end_pools() {
  stop_game_monitor();
  monitor_.reset();
  // The pools go once nothing can queue work on them any more.
  host_.reset();
  runtime_.reset();
}

// The launch gate is looked up whenever the monitor asks, not captured now, because setup places
// it only later.
Result<void, int> LauncherComposition::start_game_monitor() {
  monitor_ = std::make_shared<process::DotaMonitor>(
      services_.lifecycle, launch_context_on_workers(*runtime_, services_.overlay_launcher),
      [this] { return managed_.get<process::LaunchGate>(); });
  auto thread = process::start_dota_monitor_thread(monitor_);
  if (!thread) return unexpected(thread.error());
  monitor_thread_ = std::move(*thread);
  return {};
}

std::optional<std::string> LauncherComposition::prepare_recovery_profile() {
  return lib::prepare_recovery_profile(services_);
}

std::optional<std::string> LauncherComposition::place_late_services() {
  return lib::place_late_services(services_, managed_, *runtime_, config_);
}

// Does nothing when the monitor was never started.
void LauncherComposition::close_automatic_launches() {
  if (monitor_) monitor_->close_automatic_launches();
}

LauncherComposition::Ending LauncherComposition::end_services() {
  Ending ending;
  ending.prepared = end_self_update(services_);
  ending.launch_clean = stop_launch_side(services_);
  ending.update_clean = settle_update_runtime(services_).value_or(true);
  return ending;
}

void LauncherComposition::stop_game_monitor() { monitor_thread_.stop_and_join(); }

}  // namespace zel::lib
