// One launcher put together: its managed state and services, the async workers and the blocking
// pool, the command host and the Dota 2 monitor, built, set up and ended the one way that both
// hosts use, the window launcher (startup's run) and zel-core-host. A change to how a launcher is
// composed (the pools' bounds above all) therefore reaches both. Each host adds only what is its
// own: the window, its tray, the activation worker and the activity heartbeat, or the lines of
// standard input.
//
// Threads: made, set up and ended on the host's main thread, in this order:
//   LauncherComposition(config)  the services built and placed, the pools made, the command host
//   start_game_monitor           the monitor's thread
//   prepare_recovery_profile,    the setup hook's service steps
//   place_late_services
//   close_automatic_launches     the end of the event loop: no automatic launch any more
//   end_services                 the self-update service ended, the overlay stopped and the launch
//                                task ended, the update runtime's exit settled
//   stop_game_monitor
//   end_pools                    the command host and the pools end
//   destruction                  the services go
// In between, the services, the pools and the command host are shared with every thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/task.h"
#include "lib/command_host.h"
#include "lib/launcher_services.h"
#include "os/background_thread.h"
#include "state/managed_state.h"

namespace zel::process {
class DotaMonitor;
}

namespace zel::lib {

// The async workers of a launcher: a few threads for work that never blocks (command bodies that
// hand their blocking part on, launch tasks). Blocking work goes to the pool bounded by
// kBlockingThreadBound.
std::size_t launcher_async_workers();

class LauncherComposition {
 public:
  // Builds the services and places them in the launcher's order, then the pools and the command
  // host (without a window, channels or an exit request: the host fills in its own). `config`
  // must outlive the composition.
  explicit LauncherComposition(const LauncherServicesConfig& config);
  ~LauncherComposition();
  LauncherComposition(const LauncherComposition&) = delete;
  LauncherComposition& operator=(const LauncherComposition&) = delete;

  // The errno value when the pools' worker threads could not be made (the system is out of
  // processes): the start fails with it rather than go on with commands that would never run.
  std::optional<int> start_error() const { return runtime_->start_error(); }

  state::ManagedState& managed() { return managed_; }
  LauncherServices& services() { return services_; }
  // Both until end_pools.
  Runtime& runtime() { return *runtime_; }
  CommandHost& host() { return *host_; }

  // The Dota 2 monitor on its thread "zel-launcher-dota-monitor"; the errno value when the thread
  // cannot be made. Automatic launches are taken once the update runtime is placed, which
  // admits them; they run on the async workers.
  Result<void, int> start_game_monitor();

  // The setup hook's service steps, in this order with the window's own steps between: first the
  // recovery profile; later the self-update service, the "updates" folder and the update runtime.
  // Each gives the first error's text.
  std::optional<std::string> prepare_recovery_profile();
  std::optional<std::string> place_late_services();

  // No automatic launch is taken any more; called before the overlay is asked to stop.
  void close_automatic_launches();

  struct Ending {
    std::optional<self_update::PreparedInstall> prepared;  // the launcher update the user chose
    bool launch_clean = true;
    bool update_clean = true;  // also when no update runtime was placed: that side does not count
  };
  // Shutdown: the self-update service ends, the overlay gets its 4 s to stop and the launch task
  // ends, the update runtime settles its exit.
  Ending end_services();

  // Stops and joins the monitor's thread.
  void stop_game_monitor();

  // The monitor, the command host and the pools end (waiting for the work that runs); the
  // services stay until the composition goes.
  void end_pools();

 private:
  const LauncherServicesConfig& config_;
  state::ManagedState managed_;
  LauncherServices services_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<CommandHost> host_;
  std::shared_ptr<process::DotaMonitor> monitor_;
  os::BackgroundThread monitor_thread_;
};

}  // namespace zel::lib
