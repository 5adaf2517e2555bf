/*
 * Builds the launcher's services, places them in the managed state for the other threads and ends
 * them again at shutdown. The work comes in stages that share one LauncherServices: the build, the
 * recovery profile, the late services that depend on it, then the three ending functions. A failed
 * overlay spawner or update runtime does not stop the start: the first leaves launching out, the
 * second is replaced by a fallback. Named steps are announced along the way, and a few of them can
 * force a failure through the hook's answer.
 */
#include "lib/launcher_services.h"

#include <cstdio>

#include "auth/sign_in_commands.h"
#include "catalog/catalog_service.h"
#include "catalog/embedded_catalog.h"
#include "config/app_config.h"
#include "launch/job_record.h"
#include "lib/application_folder.h"
#include "lib/overlay_launching.h"
#include "lib/runtime_placement.h"
#include "os/process_supervision.h"
#include "process/autostart.h"
#include "process/config_home.h"
#include "process/launch_request.h"
#include "process/lifecycle.h"
#include "process/single_instance/single_instance.h"
#include "records/hex_text.h"
#include "recovery/recovery_profile.h"
#include "state/launcher_app_state.h"
#include "state/managed_state.h"
#include "storage/key_store.h"
#include "support_report/support_reports.h"
#include "update/managed_root_store.h"
#include "update_runtime/feed_check.h"
#include "update_runtime/update_runtime.h"

namespace zel::lib {

// Takes the point as exactly two lower-case hex digits per byte and a key id of 22 characters;
// anything else gives nullopt. Only the length of the id is checked, not its characters.
std::optional<update::ManifestKey> manifest_key_from_text(std::string_view point_hex, std::string_view key_id) {
  update::ManifestKey key;
  if (!records::is_lower_hex(point_hex, 2 * key.point.size()) || key_id.size() != 22) return std::nullopt;
  // Relies on the check above: for '0' to '9' and 'a' to 'f' it gives 0 to 15, for other
  // characters nonsense. The pair "a7" becomes 10 * 16 + 7 = 167.
  const auto digit = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < key.point.size(); ++i)
    key.point[i] = static_cast<std::uint8_t>(digit(point_hex[2 * i]) * 16 + digit(point_hex[2 * i + 1]));
  key.key_id = std::string(key_id);
  return key;
}

LauncherServices build_launcher_services(state::ManagedState& managed, const LauncherServicesConfig& config) {
  LauncherServices services;
  services.steps = config.step;
  // Only a pointer is kept, so the chosen clock must outlive the services; stop_launch_side still
  // measures its wait with it.
  services.launch_clock = config.launch_clock ? config.launch_clock : &config.clock;
  services.step("lifecycle");
  services.lifecycle = process::LifecycleService::create(
      std::make_shared<process::AutostartSettings>(process::AutostartSettings::for_current_process(config.fs,
                                                                                                   config.clock)),
      config.clock);
  services.step("app-state");
  services.app_state = std::make_shared<state::LauncherAppState>();
  // Absent when the platform client or the session vault cannot be set up: signed out for the
  // run, and the sign-in commands answer "unavailable".
  services.app_state->sign_in = auth::launcher_auth_service_new(config.platform, config.fs, config.clock);
  services.step("catalog");
  // The catalog's callback holds a share of the key store, which therefore lives as long as the
  // callback does. The install location is read when the catalog asks for it, not here.
  auto keys = std::make_shared<storage::KeyStore>(config.fs, config.clock, process::config_home());
  services.catalog = catalog::CatalogService::create(
      {config.fs, config.clock, config.catalog ? *config.catalog : catalog::built_in_catalog(),
       [keys] { return keys->read_value(catalog::kUninstallKey, catalog::kInstallLocationValue); }});
  services.reports = std::make_shared<support_report::SupportReports>(config.clock);

  // Placed in this order; the setup hook adds the self-update service and the update runtime.
  services.step("place:app-state");
  managed.manage(services.app_state);
  services.step("place:support-reports");
  managed.manage(services.reports);
  services.step("place:catalog");
  managed.manage(services.catalog);
  services.step("place:lifecycle");
  managed.manage(services.lifecycle);

  // The overlay is started by the launcher's one spawner; without it launches are refused. What
  // its jobs hold is remembered in the runtime folder for a later start, should this launcher be
  // killed together with a job's keeper.
  auto runtime_folder = process::open_runtime_folder();
  // Without a runtime folder the spawner still starts, but with an empty listener, so its jobs are
  // not recorded for a later start.
  if (auto spawner = os::ProcessSpawner::start(
          runtime_folder ? launch::overlay_job_recorder(std::move(*runtime_folder)) : os::JobMembersListener{},
          config.spawner)) {
    services.step("place:overlay-launcher");
    services.spawner = *spawner;
    services.overlay_launcher = overlay_launch_service_new(managed, services.spawner, {}, *services.launch_clock);
    managed.manage(services.overlay_launcher);
  } else {
    // Not fatal: the spawner and the overlay launcher stay empty in the result and the other
    // services are returned as usual.
    std::fprintf(stderr, "zel-launcher: the overlay cannot be started (errno %d)\n", spawner.error().code);
  }
  return services;
}

// Without a runtime folder there are no records to go by, and nothing is done.
void end_overlay_jobs_of_earlier_launchers() {
  if (auto folder = process::open_runtime_folder()) launch::end_overlay_jobs_left_behind(folder->get());
}

// Must run before place_late_services, which hands the process's profile to the update runtime. A
// true answer from the step hook gives the Unavailable text without trying the real set-up.
std::optional<std::string> prepare_recovery_profile(const LauncherServices& services) {
  if (services.step("recovery-profile"))
    return std::string(recovery::recovery_profile_error_text(recovery::RecoveryProfileError::Unavailable));
  if (auto profile = recovery::recovery_profile_init(); !profile)
    return std::string(recovery::recovery_profile_error_text(profile.error()));
  return std::nullopt;
}

std::optional<std::string> place_late_services(LauncherServices& services, state::ManagedState& managed,
                                               Runtime& runtime, const LauncherServicesConfig& config) {
  services.step("self-update");
  // Checked before anything is started, so a second call leaves the running service alone.
  if (services.self_update) return std::string("launcher updater already available");
  auto updater = self_update::SelfUpdateService::start(runtime, config.self_update_enabled, services.lifecycle,
                                                       config.self_update);
  // The managed state and the services share one updater: commands find it through the first,
  // end_self_update through the second.
  managed.manage(updater);
  services.self_update = std::move(updater);

  services.step("updates-folder");
  const std::optional<std::filesystem::path> updates = application_folder(config.fs, "updates");

  services.step("update-runtime");
  std::shared_ptr<update::UpdateRuntime> made;
  if (updates) {
    // Without a sign-in service the runtime comes without a release source: the fallback.
    update::RuntimeSetup setup{config.fs,
                               config.clock,
                               config.release_source,
                               config.manifest_key,
                               update::HttpsFeedChecker::create(config.ca_file),
                               config.catalog,
                               config.ca_file};
    // Install jobs run their health check through the launcher's spawner, and the settings
    // actions read the profile the first setup step fixed (the process's own, never freed).
    setup.health_launcher = health_check_launcher_new(services.spawner, services.catalog);
    // Sharing ownership with an empty pointer gives a shared_ptr that points at the profile but
    // owns nothing, so dropping the last copy runs no deleter.
    setup.profile = std::shared_ptr<const recovery::RecoveryProfile>(std::shared_ptr<const void>(),
                                                                     &recovery::process_recovery_profile());
    made = update::UpdateRuntime::create(*updates, update::RuntimeServices{services.app_state->sign_in,
                                                                           services.catalog},
                                         std::move(setup));
    // start() answers true when it refused: the runtime is then dropped.
    if (made && made->start()) made.reset();
  }
  // Reached in three ways: no "updates" folder, a create that gave nothing, or a refused start.
  // The fallback is placed like a real runtime, so lookups still find one, and it reports
  // StartupUnavailable.
  if (!made) {
    services.step("update-runtime:startup-unavailable");
    made = update::UpdateRuntime::fallback(config.clock,
                                           update::update_status_plain(update::UpdateStatusKind::StartupUnavailable));
  }
  // Looked up before placing, so a runtime that is already managed is kept and the new one is
  // dropped on return.
  if (managed.get<update::UpdateRuntime>()) return std::string("update runtime unavailable");
  services.step("place:update-runtime");
  update_runtime_place(managed, made);
  if (services.update_runtime) return std::string("update runtime already available");
  services.update_runtime = std::move(made);
  return std::nullopt;
}

// A shutdown that fails gives the same answer as no service at all: no prepared install to carry
// out.
std::optional<self_update::PreparedInstall> end_self_update(LauncherServices& services) {
  if (!services.self_update) return std::nullopt;
  services.step("shutdown:self-update");
  auto ended = services.self_update->shutdown();
  if (!ended) return std::nullopt;
  return std::move(*ended);
}

// The result tells how the launch task ended, not whether the overlay stopped in time. No task, a
// normal end and an abort all count as clean; another join error does not.
bool stop_launch_side(LauncherServices& services, std::chrono::nanoseconds limit) {
  services.step("shutdown:stop-overlay");
  services.lifecycle->stop_overlay();
  const bool overlay_stopped = services.lifecycle->wait_overlay_stopped(limit, *services.launch_clock);
  services.step("shutdown:launch-task");
  // Taking the task moves it out of the lifecycle, so it can be joined only once.
  auto task = services.lifecycle->take_launch_task();
  if (!task) return true;
  // Aborted only when the overlay outlasted the limit and the task still runs; the join then
  // yields Aborted, and the answer is true. When the overlay stopped in time, the join waits for
  // the task to finish by itself, without a limit.
  if (!overlay_stopped && !task->is_finished()) task->abort();
  const auto ended = std::move(*task).join();
  return ended.has_value() || ended.error() == SyncError::Aborted;
}

// nullopt means there was no runtime to settle, which the caller can tell apart from an unclean
// exit (false).
std::optional<bool> settle_update_runtime(LauncherServices& services) {
  if (!services.update_runtime) return std::nullopt;
  // A test may have this exit end unclean, as a verdict other than 14 would; the runtime still
  // stops in full.
  const bool fail = services.step("shutdown:update-runtime");
  update::UpdateRuntime& runtime = *services.update_runtime;
  const auto& context = runtime.context();
  if (!context) {
    services.lifecycle->mark_overlay_stopped();
    // shutdown() answers true on trouble, hence the negation. It stands left of the && so that it
    // runs even when the step asks for a failure; prepare_exit below is placed first for the same
    // reason.
    return !runtime.shutdown() && !fail;
  }
  // The overlay is marked stopped only when the state could be read and is Idle; a failed read or
  // another state leaves the mark as it was. This comes before prepare_exit, which gives the
  // verdict.
  if (const auto state = update::current_install_state_read(*context); state && *state == update::UserRunState::Idle)
    services.lifecycle->mark_overlay_stopped();
  return runtime.prepare_exit() == update::kExitClean && !fail;
}

}  // namespace zel::lib
