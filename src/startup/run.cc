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
#include "lib/launcher_composition.h"
#include "lib/launcher_services.h"
#include "os/background_thread.h"
#include "os/file_system.h"
#include "os/memory_privacy.h"
#include "platform/client/platform_client.h"
#include "process/autostart.h"
#include "process/config_home.h"
#include "process/dota_monitor.h"
#include "process/launch_request.h"
#include "process/lifecycle.h"
#include "process/single_instance/single_instance.h"
#include "process/tray/tray.h"
#include "self_update/install_at_exit.h"
#include "shell/interface_assets.h"
#include "shell/launcher_shell.h"
#include "shell/stored_assets.h"
#include "shell/ui_thread.h"
#include "shell/web_process_guard.h"
#include "shell/web_view_folders.h"
#include "startup/startup_failure.h"
#include "startup/termination_signals.h"
#include "state/launcher_app_state.h"
#include "state/managed_state.h"
#include "storage/key_store.h"
#include "update/release_source.h"

namespace zel::startup {

namespace {

[[noreturn]] void fail_startup(StartupFailure kind) { exit_with_startup_failure(kind); }

// The built configuration: the stored interface and the page's policy.
struct AppContext {
  std::unique_ptr<shell::StoredAssets> assets;
  std::string policy;
};

// Builds the configuration on a thread with an 8 MiB stack, as the generated context needs.
AppContext create_generated_context(const shell::StoredAssetTable& table, std::string_view media_origin, bool fail) {
  struct Job {
    const shell::StoredAssetTable* table;
    std::string_view media_origin;
    AppContext context;
  } job{&table, media_origin, {}};
  pthread_attr_t attr;
  pthread_t thread;
  const bool made = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
                    pthread_create(
                        &thread, &attr,
                        [](void* data) -> void* {
                          auto* job = static_cast<Job*>(data);
                          job->context.assets = std::make_unique<shell::StoredAssets>(*job->table);
                          job->context.policy =
                              job->media_origin.empty()
                                  ? config::content_security_policy()
                                  : config::content_security_policy_with_media_origin(job->media_origin);
                          return nullptr;
                        },
                        &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    end_after_startup_failure();
  }
  pthread_join(thread, nullptr);
  if (fail) job.context.assets.reset();
  if (!job.context.assets) {
    std::fputs("the generated application configuration failed during creation\n", stderr);
    end_after_startup_failure();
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
  std::optional<lib::LauncherServicesConfig> services_config;
  // The services, pools, command host and game monitor, composed as zel-core-host composes them.
  std::optional<lib::LauncherComposition> composition;
  // The web engine's folders, held for as long as the launcher runs: its helper processes reach
  // them through these descriptors.
  std::optional<shell::WebViewFolders> web_view_folders;
  std::unique_ptr<shell::LauncherShell> shell;
  std::unique_ptr<process::Tray> tray;
  const process::SingleInstanceGuard* instance = nullptr;  // set once this is the first instance
  int exit_code = 0;
  bool exiting = false;

  // The tray's "Exit", and a close of the window while no tray host can show it again: no
  // automatic launch is taken any more, the overlay is asked to stop, the loop ends with 0.
  void request_exit() {
    if (exiting) return;
    exiting = true;
    composition->close_automatic_launches();
    composition->services().lifecycle->stop_overlay();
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
    if (auto error = composition->prepare_recovery_profile()) return error;
    // 2. Icons and fit.
    step("icons-and-fit");
    if (auto icon = shell->apply_taskbar_icon(config::default_window_icon(), config::kIconSize); !icon)
      return icon.error();
    if (auto fitted = shell->fit_to_work_area(); !fitted) return fitted.error();
    // Everything the launcher needs to run stands now, and the window has its size and place:
    // it shows, with its page loaded meanwhile.
    step("window-shown");
    shell->show_created_window();
    // 3. The tray; its icon file is this session's, in the instance's private runtime folder.
    step("tray");
    auto tray = process::Tray::build(config::default_window_icon(), config::kIconSize, instance->runtime_folder(),
                                     instance->names().tray_icon_name,
                                     {[this] { show_launcher_window(); }, [this] { request_exit(); }});
    if (!tray) return tray.error();
    this->tray = std::move(*tray);
    // 4.–7. The launcher's self-update service, the "updates" folder and the managed product's
    //    update runtime, placed while commands may already be reading and kept for shutdown.
    return composition->place_late_services();
  }

  // The window and its page, made hidden as soon as the display is open: the web engine's
  // helper processes start and the page loads while the services below are built, instead of
  // after them, yet nothing shows until the services and threads stand. The page cannot call
  // before the event loop runs, and the host is attached by then.
  void make_window() {
    shell::ShellSetup setup;
    setup.assets = context.assets.get();
    setup.policy = context.policy;
    web_view_folders = shell::prepare_web_view_folders(os::LinuxFileSystem::instance());
    if (web_view_folders) {
      setup.data_directory = web_view_folders->data;
      setup.cache_directory = web_view_folders->cache;
    }
    if (auto guard = shell::web_process_guard_folder(os::LinuxFileSystem::instance()))
      setup.web_process_extensions = std::move(*guard);
    else
      std::fputs("zel-launcher: other processes of the user may read the page process's memory\n", stderr);
    setup.request_exit = [this] { request_exit(); };
    setup.tray_connected = [this] { return tray && tray->connected(); };
    setup.probe_script = options.probe_script;
    setup.on_probe_message = options.on_probe_message;
    setup.on_served = options.on_served;
    auto made = shell::LauncherShell::create(std::move(setup));
    if (!made) {
      std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
      end_after_startup_failure();
    }
    shell = std::move(*made);
  }

  // The event loop's ready event: the window's commands go to the host, then the setup hook.
  void on_ready() {
    lib::CommandHost& host = composition->host();
    host.window = shell->window_commands();
    host.file_picker = shell->file_picker();
    host.open_channel = shell->channel_opener();
    shell->attach(host);
    if (auto error = setup_app()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
      end_after_startup_failure();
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
  config.launch_clock = options.launch_clock;
}

}  // namespace

int run(const RunOptions& options) {
  if (!os::keep_memory_from_other_processes())
    std::fputs("zel-launcher: other processes of the user may read this one's memory\n", stderr);
  shell::prepare_web_engine_environment();
  // 1. The configuration.
  const bool fail_configuration = !options.fail_at.empty() && options.fail_at == "configuration";
  if (options.trace) options.trace("configuration");
  Launcher launcher{options, create_generated_context(options.assets ? *options.assets : shell::interface_assets(),
                                                      options.media_origin, fail_configuration)};

  // 2. One launcher per user and session.
  if (launcher.step("instance")) fail_startup(StartupFailure::InstanceCheck);
  auto instance = process::acquire_single_instance();
  if (!instance) fail_startup(StartupFailure::InstanceCheck);
  if (std::holds_alternative<process::SecondInstance>(*instance)) return 0;
  auto& guard = std::get<process::SingleInstanceGuard>(*instance);
  launcher.instance = &guard;
  // What an earlier launcher left of the overlay's jobs, when it was killed with a job's keeper,
  // is ended before anything else.
  lib::end_overlay_jobs_of_earlier_launchers();

  // 3. The application: the display, then the window, hidden, whose page loads while the
  //    services are built.
  if (launcher.step("application") || !gtk_init_check(nullptr, nullptr))
    fail_startup(StartupFailure::ApplicationInitialization);
  launcher.make_window();

  // 4.–5. The services, built and placed in the launcher's one order: the sign-in state, the
  //    support reports, the catalog, the lifecycle service. The update runtime and self-update
  //    slots stay empty until the setup hook fills them.
  configure_services(options, launcher);
  lib::LauncherComposition& composition = launcher.composition.emplace(*launcher.services_config);
  if (composition.start_error()) fail_startup(StartupFailure::ApplicationInitialization);
  const lib::LauncherServices& services = composition.services();
  // A launcher update the user chose to install ends the loop; shutdown then installs it.
  composition.host().request_exit = [&launcher](int code) {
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
  const auto monitor_thread =
      launcher.step("monitor-thread") ? Result<void, int>(unexpected(EAGAIN)) : composition.start_game_monitor();
  if (!monitor_thread) fail_startup(StartupFailure::GameObserver);

  // 8. The activity heartbeat, with the sign-in service when there is one; it may still come
  //    back absent (no random source), and then this run has none.
  std::optional<activity::ActivityHeartbeat> heartbeat;
  if (services.app_state->sign_in) {
    launcher.step("activity");
    heartbeat = activity::activity_start(services.app_state->sign_in, services.lifecycle);
  }

  // 9. The event loop; its ready event hands the window to the host and runs the setup hook. A
  //    request of the desktop to end the launcher ends the loop as the tray's "Exit" does.
  launcher.step("event-loop");
  TerminationSignals signals([&launcher] {
    launcher.step("signal");
    launcher.request_exit();
  });
  shell::post_to_ui([&launcher] { launcher.on_ready(); });
  gtk_main();
  // Shutdown has begun: another such request ends the process at once.
  signals.disarm();
  // The loop's exit event: no automatic launch is taken any more and the overlay is asked to
  // stop before anything is taken down.
  launcher.step("exit-event");
  composition.close_automatic_launches();
  services.lifecycle->stop_overlay();

  // Shutdown.
  // 1. The window and the tray go; the services stay with the references held here.
  launcher.step("shutdown:window");
  composition.host().window.reset();
  composition.host().file_picker.reset();
  launcher.shell.reset();
  launcher.web_view_folders.reset();
  launcher.tray.reset();
  // 2. The activity heartbeat.
  if (heartbeat) {
    launcher.step("shutdown:activity");
    activity::activity_stop(*heartbeat);
  }
  // 3. The self-update service, whose installation the user chose (if any) is taken out of it;
  // 4.–5. the overlay gets its 4 s to stop, then the launch task, aborted when it outlives it;
  // 6. the update runtime's exit verdict (with no runtime placed the update side does not count).
  auto [prepared, launch_clean, update_clean] = composition.end_services();
  // 7. The threads: the Dota 2 monitor, then the activation worker.
  launcher.step("shutdown:monitor-thread");
  composition.stop_game_monitor();
  launcher.step("shutdown:activation-thread");
  activation->stop_and_join();
  // The pools go once nothing can queue work on them any more; the services stay until the end.
  composition.end_pools();
  // 8. The instance lock.
  launcher.step("shutdown:instance-lock");
  guard.release();
  // 9. The launcher update the user chose: installed only after a clean end of both sides (a
  //    successful install does not return), and never when the desktop asked the launcher to end:
  //    a session that logs out waits for no installation.
  if (prepared && !signals.received()) {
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
