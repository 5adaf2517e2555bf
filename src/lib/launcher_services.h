// The launcher's long-lived services, built and placed in one fixed order by one function, which
// both the launcher's window and zel-core-host call, so the two hosts cannot place different
// services or place them differently. Three phases:
//
//   build_launcher_services      before the window: lifecycle, sign-in state, catalog, then the
//                                placement of sign-in state, support reports, catalog, lifecycle;
//   prepare_recovery_profile,    the setup hook's part once the window exists: recovery profile
//   place_late_services          (first), then self-update service, "updates" folder, update runtime;
//   the shutdown steps           the self-update service ended, the overlay stopped and the
//                                launch task ended, the update runtime's exit verdict.
//
// Threads: everything here runs on the host's main thread; the services are then shared.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/task.h"
#include "os/file_system.h"
#include "os/process_supervision.h"
#include "platform/client/platform_client.h"
#include "self_update/self_update_service.h"
#include "update/release_manifest.h"
#include "update/release_source.h"

namespace zel::catalog {
class CatalogService;
struct BuiltInCatalog;
}  // namespace zel::catalog
namespace zel::process {
class LifecycleService;
class OverlayLauncher;
}  // namespace zel::process
namespace zel::state {
class ManagedState;
struct LauncherAppState;
}  // namespace zel::state
namespace zel::support_report {
class SupportReports;
}
namespace zel::update {
class UpdateRuntime;
}

namespace zel::lib {

// Where the services reach out to. The product passes the built-in values; the demo, the core
// host and the tests pass their own.
struct LauncherServicesConfig {
  os::FileSystem& fs;
  const Clock& clock;
  // The clock the overlay's stop deadlines run on, the launch's and the shutdown's wait for it;
  // none: `clock`. A test holds it still.
  const Clock* launch_clock = nullptr;
  platform::PlatformClientConfig platform;
  const catalog::BuiltInCatalog* catalog = nullptr;  // none: the built-in catalog
  std::optional<update::ReleaseSource> release_source;  // none: the built-in source
  update::ManifestKey manifest_key = update::official_manifest_key();
  std::filesystem::path ca_file;  // the update runtime's feed and downloads; empty: the system's
  self_update::SelfUpdateConfig self_update = self_update::official_self_update_config();
  // The launcher always checks for its own updates; a host with no launcher feed to read runs
  // the service disabled.
  bool self_update_enabled = true;
  // How the overlay's jobs are held: in cgroups of their own where the system allows, or, for a
  // test of the other path, by their keepers alone.
  os::SpawnerOptions spawner;
  // Called with each step's name as it runs, for the tests of the start-up and shutdown order;
  // true makes a fatal step fail as its own failure would, and the update runtime's exit end
  // unclean. None: nothing is recorded.
  std::function<bool(std::string_view)> step;
};

// The services and what the hosts keep of them for shutdown. The self-update service and the
// update runtime are the two once-only slots: empty until the setup hook filled them.
struct LauncherServices {
  std::shared_ptr<process::LifecycleService> lifecycle;
  std::shared_ptr<state::LauncherAppState> app_state;
  std::shared_ptr<catalog::CatalogService> catalog;
  std::shared_ptr<support_report::SupportReports> reports;
  std::shared_ptr<os::ProcessSpawner> spawner;  // the launcher's one; none when it could not start
  const Clock* launch_clock = &SystemClock::instance();  // the overlay's stop deadlines run on it
  std::shared_ptr<process::OverlayLauncher> overlay_launcher;  // none without a spawner
  std::shared_ptr<self_update::SelfUpdateService> self_update;
  std::shared_ptr<update::UpdateRuntime> update_runtime;

  bool step(std::string_view name) const { return steps && steps(name); }
  std::function<bool(std::string_view)> steps;
};

// A manifest key given as text: the uncompressed point as 130 lower-case hexadecimal digits and
// its 22-character id. None when either is malformed.
std::optional<update::ManifestKey> manifest_key_from_text(std::string_view point_hex, std::string_view key_id);

// At start, before anything else: ends what the overlay's jobs of a launcher of this user that
// is gone still hold (it was killed together with a job's keeper).
void end_overlay_jobs_of_earlier_launchers();

// Builds the services and places them in `managed`: sign-in state, support reports, catalog,
// lifecycle, then the overlay's launcher with the launcher's one spawner.
LauncherServices build_launcher_services(state::ManagedState& managed, const LauncherServicesConfig& config);

// The setup hook's first step: the process's recovery profile is fixed; its error text.
std::optional<std::string> prepare_recovery_profile(const LauncherServices& services);

// The setup hook's later service steps, in order; the first error ends them with its text:
// the self-update service (placed and kept), the "updates" folder and the update runtime (new with the sign-in service, the fallback without one, or the
// "startupUnavailable" runtime when neither started), placed and kept.
std::optional<std::string> place_late_services(LauncherServices& services, state::ManagedState& managed,
                                               Runtime& runtime, const LauncherServicesConfig& config);

// Shutdown: ends the self-update service; the prepared installation when the user chose one.
std::optional<self_update::PreparedInstall> end_self_update(LauncherServices& services);

// Shutdown: the overlay is asked to stop and given `limit` on the launch clock; a launch task that
// outlives it is aborted, then awaited. Whether the launch side ended cleanly (no task, or it
// ended or was aborted, but did not fail).
bool stop_launch_side(LauncherServices& services,
                      std::chrono::nanoseconds limit = std::chrono::seconds(4));

// Shutdown: the update runtime's exit. The overlay is marked stopped when the current install
// holds no overlay process; then a runtime with a managed root prepares its exit (clean only
// with the verdict 14) and one without is shut down (clean when it reports no failure). None
// when no runtime was placed: the update side does not count.
std::optional<bool> settle_update_runtime(LauncherServices& services);

}  // namespace zel::lib
