#include "startup/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "activity/activity_heartbeat.h"
#include "catalog/catalog_service.h"
#include "catalog/embedded_catalog.h"
#include "config/app_config.h"
#include "core/clock.h"
#include "core/task.h"
#include "lib/command_host.h"
#include "lib/launcher_services.h"
#include "os/background_thread.h"
#include "os/file_system.h"
#include "os/folders.h"
#include "platform/client/platform_client.h"
#include "self_update/install_at_exit.h"
#include "update/release_source.h"
#include "process/autostart.h"
#include "process/config_home.h"
#include "process/dota_monitor.h"
#include "process/key_store.h"
#include "process/launch_request.h"
#include "process/lifecycle.h"
#include "process/single_instance/single_instance.h"
#include "process/tray/tray.h"
#include "shell/interface_assets.h"
#include "shell/launcher_shell.h"
#include "shell/stored_assets.h"
#include "shell/ui_thread.h"
#include "startup/startup_failure.h"
#include "state/launcher_app_state.h"
#include "state/managed_state.h"

namespace zel::startup {

namespace {

[[noreturn]] void fail_startup(StartupFailure kind) { exit_with_startup_failure(kind); }

// The built configuration: the stored interface and the page's policy.
struct AppContext {
  std::unique_ptr<shell::StoredAssets> assets;
  std::string policy;
};

// Builds the configuration on a thread with an 8 MiB stack, as the generated context needs.
AppContext create_generated_context(const shell::StoredAssetTable& table, bool fail) {
  struct Job {
    const shell::StoredAssetTable* table;
    AppContext context;
  } job{&table, {}};
  pthread_attr_t attr;
  pthread_t thread;
  const bool made = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
                    pthread_create(
                        &thread, &attr,
                        [](void* data) -> void* {
                          auto* job = static_cast<Job*>(data);
                          job->context.assets = std::make_unique<shell::StoredAssets>(*job->table);
                          job->context.policy = config::content_security_policy();
                          return nullptr;
                        },
                        &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(kStartupFailureExitCode);
  }
  pthread_join(thread, nullptr);
  if (fail) job.context.assets.reset();
  if (!job.context.assets) {
    std::fputs("the generated application configuration failed during creation\n", stderr);
    std::exit(kStartupFailureExitCode);
  }
  return std::move(job.context);
}

// The body of "zel-launcher-activation-ui": each show request of a later start shows the window.
// It sleeps until a request comes, the sending side goes or the stop is requested, which ends the
// wait at once; an idle launcher never wakes it.
void activation_ui_main(const std::shared_ptr<process::ActivationChannel>& receiver, const os::StopFlag& stop,
                        std::function<void()> show) {
  while (!stop.load()) {
    auto request = receiver->receive(kNoDeadline, stop.token());
    if (request) {
      show();
    } else if (request.error() == SyncError::Closed || request.error() == SyncError::Stopped) {
      return;
    }
  }
}

// Everything the event loop's callbacks reach.
struct Launcher {
  const RunOptions& options;
  AppContext context;
  state::ManagedState managed;
  std::shared_ptr<Runtime> runtime;
  std::optional<lib::LauncherServicesConfig> services_config;
  lib::LauncherServices services;
  std::shared_ptr<process::DotaMonitor> monitor;
  std::optional<lib::CommandHost> host;
  std::unique_ptr<shell::LauncherShell> shell;
  std::unique_ptr<process::Tray> tray;
  int exit_code = 0;
  bool exiting = false;

  // The tray's "Exit", and a close of the window while no tray host can show it again: no
  // automatic launch is taken any more, the overlay is asked to stop, the loop ends with 0.
  void request_exit() {
    if (exiting) return;
    exiting = true;
    if (monitor) monitor->close_automatic_launches();
    services.lifecycle->stop_overlay();
    exit_code = 0;
    gtk_main_quit();
  }

  // Records the step for the tests of the order; true when a test made this step fail.
  bool step(std::string_view name) const {
    if (options.trace) options.trace(name);
    return !options.fail_at.empty() && options.fail_at == name;
  }

  void show_launcher_window() {
    if (shell) shell->show_launcher_window();
  }

  // The setup hook, after the window exists; the first error ends it.
  std::optional<std::string> setup_app() {
    // 1. The recovery profile.
    if (auto error = lib::prepare_recovery_profile(services)) return error;
    // 2. Icons and fit.
    step("icons-and-fit");
    if (auto icon = shell->apply_taskbar_icon(config::default_window_icon(), config::kIconSize); !icon)
      return icon.error();
    if (auto fitted = shell->fit_to_work_area(); !fitted) return fitted.error();
    // 3. The tray; its icon file lives in the launcher's private runtime folder.
    step("tray");
    const auto place = process::runtime_folder_place();
    auto tray = process::Tray::build(config::default_window_icon(), config::kIconSize, place.parent / place.name,
                                     {[this] { show_launcher_window(); }, [this] { request_exit(); }});
    if (!tray) return tray.error();
    this->tray = std::move(*tray);
    // 4.–7. The launcher's self-update service, the "updates" folder and the managed product's
    //    update runtime, placed while commands may already be reading and kept for shutdown.
    return lib::place_late_services(services, managed, *runtime, *services_config);
  }

  // The window and its page, made as soon as the display is open: the web engine's helper
  // processes then start while the services below are built, instead of after them. The page
  // cannot call before the event loop runs, and the host is attached by then.
  void make_window() {
    shell::ShellSetup setup;
    setup.assets = context.assets.get();
    setup.policy = context.policy;
    if (auto base = os::local_app_data()) {
      setup.data_directory = *base / config::kApplicationIdentifier / "webview";
      setup.cache_directory = *base / config::kApplicationIdentifier / "webview-cache";
    }
    setup.request_exit = [this] { request_exit(); };
    setup.tray_connected = [this] { return tray && tray->connected(); };
    setup.probe_script = options.probe_script;
    setup.on_probe_message = options.on_probe_message;
    setup.on_served = options.on_served;
    auto made = shell::LauncherShell::create(std::move(setup));
    if (!made) {
      std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
      std::exit(kStartupFailureExitCode);
    }
    shell = std::move(*made);
  }

  // The event loop's ready event: the window's commands go to the host, then the setup hook.
  void on_ready() {
    host->window = shell->window_commands();
    host->file_picker = shell->file_picker();
    host->open_channel = shell->channel_opener();
    shell->attach(*host);
    if (auto error = setup_app()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
      std::exit(kStartupFailureExitCode);
    }
    step("setup-done");
    if (options.on_setup_done) options.on_setup_done(*shell);
  }
};

// The launcher's own feed and the managed product's release source: the built-in ones unless
// the options name others (the demo's).
void configure_services(const RunOptions& options, Launcher& launcher) {
  lib::LauncherServicesConfig& config =
      launcher.services_config.emplace(os::LinuxFileSystem::instance(), SystemClock::instance());
  config.platform.base_address = options.platform_base_address.empty()
                                     ? std::string(platform::kPlatformBaseAddress)
                                     : options.platform_base_address;
  config.platform.ca_file = options.platform_ca_file;
  config.catalog = options.catalog;
  config.ca_file = options.platform_ca_file;
  if (!options.release_feed_url.empty()) {
    config.release_source =
        update::build_release_source(options.release_feed_url, options.release_artifact_base_url,
                                     options.release_artifact_public_key, update::kMaxArtifactBytes);
    if (!config.release_source)
      std::fputs("zel-launcher: the configured release source is not valid; the built-in one is used\n", stderr);
  }
  if (!options.manifest_key_point.empty()) {
    if (auto key = lib::manifest_key_from_text(options.manifest_key_point, options.manifest_key_id))
      config.manifest_key = std::move(*key);
    else
      std::fputs("zel-launcher: the configured manifest key is not valid; the built-in one is used\n", stderr);
  }
  if (!options.launcher_update_endpoint.empty()) {
    config.self_update.endpoint = options.launcher_update_endpoint;
    config.self_update.public_key = options.launcher_update_public_key;
    config.self_update.ca_file = options.platform_ca_file;
  }
  config.step = [&launcher](std::string_view name) { return launcher.step(name); };
}

}  // namespace

int run(const RunOptions& options) {
  shell::prepare_web_engine_environment();
  // 1. The configuration.
  const bool fail_configuration = !options.fail_at.empty() && options.fail_at == "configuration";
  if (options.trace) options.trace("configuration");
  Launcher launcher{options, create_generated_context(options.assets ? *options.assets : shell::interface_assets(),
                                                      fail_configuration)};

  // 2. One launcher per user and session.
  if (launcher.step("instance")) fail_startup(StartupFailure::InstanceCheck);
  auto instance = process::acquire_single_instance();
  if (!instance) fail_startup(StartupFailure::InstanceCheck);
  if (std::holds_alternative<process::SecondInstance>(*instance)) return 0;
  auto& guard = std::get<process::SingleInstanceGuard>(*instance);
  // What an earlier launcher left of the overlay's jobs, when it was killed with a job's keeper,
  // is ended before anything else.
  lib::end_overlay_jobs_of_earlier_launchers();

  // 3. The application: the display, then the window, whose page loads while the services
  //    are built.
  if (launcher.step("application") || !gtk_init_check(nullptr, nullptr))
    fail_startup(StartupFailure::ApplicationInitialization);
  launcher.make_window();

  // 4.–5. The services, built and placed in the launcher's one order: the sign-in state, the
  //    support reports, the catalog, the lifecycle service. The update runtime and self-update
  //    slots stay empty until the setup hook fills them.
  configure_services(options, launcher);
  launcher.services = lib::build_launcher_services(launcher.managed, *launcher.services_config);
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  launcher.runtime = std::make_shared<Runtime>(std::min<std::size_t>(cores, 4), 4);
  launcher.host.emplace(lib::CommandHost{launcher.managed, *launcher.runtime, nullptr, nullptr, nullptr, nullptr});
  // A launcher update the user chose to install ends the loop; shutdown then installs it.
  launcher.host->request_exit = [&launcher](int code) {
    shell::post_to_ui([&launcher, code] {
      launcher.request_exit();
      launcher.exit_code = code;
    });
  };

  // 6. Show requests of later starts.
  auto receiver = guard.take_activation_receiver();
  auto activation = launcher.step("activation-thread")
                        ? Result<os::BackgroundThread, int>(unexpected(EAGAIN))
                        : os::BackgroundThread::start(
                              "zel-launcher-activation-ui", [receiver, &launcher](const os::StopFlag& stop) {
                                if (receiver)
                                  activation_ui_main(receiver, stop, [&launcher] {
                                    shell::post_to_ui([&launcher] { launcher.show_launcher_window(); });
                                  });
                              });
  if (!activation) fail_startup(StartupFailure::ActivationWorker);

  // 7. The Dota 2 monitor. Automatic launches are taken once the setup hook placed the update
  //    runtime, which admits them.
  launcher.monitor = std::make_shared<process::DotaMonitor>(
      launcher.services.lifecycle, process::launch_context_on(launcher.runtime, launcher.services.overlay_launcher),
      [&launcher] { return launcher.managed.get<process::LaunchGate>(); });
  auto monitor_thread = launcher.step("monitor-thread") ? Result<os::BackgroundThread, int>(unexpected(EAGAIN))
                                                        : process::start_dota_monitor_thread(launcher.monitor);
  if (!monitor_thread) fail_startup(StartupFailure::GameObserver);

  // 8. The activity heartbeat, with the sign-in service when there is one; it may still come
  //    back absent (no random source), and then this run has none.
  std::optional<activity::ActivityHeartbeat> heartbeat;
  if (launcher.services.app_state->sign_in) {
    launcher.step("activity");
    heartbeat = activity::activity_start(launcher.services.app_state->sign_in, launcher.services.lifecycle);
  }

  // 9. The event loop; its ready event hands the window to the host and runs the setup hook.
  launcher.step("event-loop");
  shell::post_to_ui([&launcher] { launcher.on_ready(); });
  gtk_main();
  // The loop's exit event: no automatic launch is taken any more and the overlay is asked to
  // stop before anything is taken down.
  launcher.step("exit-event");
  launcher.monitor->close_automatic_launches();
  launcher.services.lifecycle->stop_overlay();

  // Shutdown.
  // 1. The window and the tray go; the services stay with the references held here.
  launcher.step("shutdown:window");
  launcher.host->window.reset();
  launcher.host->file_picker.reset();
  launcher.shell.reset();
  launcher.tray.reset();
  // 2. The activity heartbeat.
  if (heartbeat) {
    launcher.step("shutdown:activity");
    activity::activity_stop(*heartbeat);
  }
  // 3. The self-update service; the installation the user chose, if any, is taken out of it.
  auto prepared = lib::end_self_update(launcher.services);
  // 4.–5. The overlay gets its 4 s to stop; then the launch task, aborted when it outlives it.
  const bool launch_clean = lib::stop_launch_side(launcher.services);
  // 6. The update runtime's exit verdict; with no runtime placed the update side does not count.
  const bool update_clean = lib::settle_update_runtime(launcher.services).value_or(true);
  // 7. The threads: the Dota 2 monitor, then the activation worker.
  launcher.step("shutdown:monitor-thread");
  monitor_thread->stop_and_join();
  launcher.step("shutdown:activation-thread");
  activation->stop_and_join();
  // The pools go once nothing can queue work on them any more.
  launcher.host.reset();
  launcher.runtime.reset();
  // 8. The instance lock.
  launcher.step("shutdown:instance-lock");
  guard.release();
  // 9. The launcher update the user chose: installed only after a clean end of both sides (a
  //    successful install does not return).
  if (prepared) {
    launcher.step("shutdown:install");
    if (self_update::install_chosen_update(std::move(prepared), launch_clean, update_clean) ==
        self_update::ExitInstall::NotInstalled)
      fail_startup(StartupFailure::UpdateNotInstalled);
  }
  // 10. The loop's exit code.
  launcher.step("exit");
  return launcher.exit_code;
}

}  // namespace zel::startup
