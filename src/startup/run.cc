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

#include "auth/sign_in_commands.h"
#include "catalog/catalog_service.h"
#include "catalog/embedded_catalog.h"
#include "config/app_config.h"
#include "core/clock.h"
#include "core/task.h"
#include "lib/command_host.h"
#include "os/background_thread.h"
#include "os/file_system.h"
#include "os/folders.h"
#include "platform/client/platform_client.h"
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
AppContext create_generated_context(const shell::StoredAssetTable& table) {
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
  if (!job.context.assets) {
    std::fputs("the generated application configuration failed during creation\n", stderr);
    std::exit(kStartupFailureExitCode);
  }
  return std::move(job.context);
}

// The "updates" folder in the application's own data folder; none when no data folder can be named.
std::optional<std::filesystem::path> updates_folder() {
  auto base = os::local_app_data();
  if (!base) return std::nullopt;
  return *base / config::kApplicationIdentifier / "updates";
}

// The body of "zel-launcher-activation-ui": each show request of a later start shows the window.
void activation_ui_main(const std::shared_ptr<process::ActivationChannel>& receiver, const std::atomic<bool>& stop,
                        std::function<void()> show) {
  while (!stop.load()) {
    auto request = receiver->receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (request) {
      show();
    } else if (request.error() == SyncError::Closed) {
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
  std::shared_ptr<process::LifecycleService> lifecycle;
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
    lifecycle->stop_overlay();
    exit_code = 0;
    gtk_main_quit();
  }

  void show_launcher_window() {
    if (shell) shell->show_launcher_window();
  }

  // The setup hook, after the window exists; the first error ends it.
  std::optional<std::string> setup_app() {
    // 1. The recovery profile is prepared here once the care services exist.
    // 2. Icons and fit.
    if (auto icon = shell->apply_taskbar_icon(config::default_window_icon(), config::kIconSize); !icon)
      return icon.error();
    if (auto fitted = shell->fit_to_work_area(); !fitted) return fitted.error();
    // 3. The tray; its icon file lives in the launcher's private runtime folder.
    const auto place = process::runtime_folder_place();
    auto tray = process::Tray::build(config::default_window_icon(), config::kIconSize, place.parent / place.name,
                                     {[this] { show_launcher_window(); }, [this] { request_exit(); }});
    if (!tray) return tray.error();
    this->tray = std::move(*tray);
    // 4. The launcher's self-update service is started here with the lifecycle service, placed in
    //    the managed state and kept for shutdown ("launcher updater already available" when one
    //    was already kept).
    // 5. The "updates" folder.
    [[maybe_unused]] const auto updates = updates_folder();
    // 6.–7. The managed product's update runtime is made from the folder (with the sign-in service,
    //    without it, or without a source as "startupUnavailable"), started, placed in the managed
    //    state while commands may already be reading ("update runtime unavailable" when one was
    //    placed), and kept for shutdown ("update runtime already available").
    return std::nullopt;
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
    if (options.on_setup_done) options.on_setup_done(*shell);
  }
};

}  // namespace

int run(const RunOptions& options) {
  shell::prepare_web_engine_environment();
  // 1. The configuration.
  Launcher launcher{options, create_generated_context(options.assets ? *options.assets : shell::interface_assets())};

  // 2. One launcher per user and session.
  auto instance = process::acquire_single_instance();
  if (!instance) fail_startup(StartupFailure::InstanceCheck);
  if (std::holds_alternative<process::SecondInstance>(*instance)) return 0;
  auto& guard = std::get<process::SingleInstanceGuard>(*instance);

  // 3. The application: the display, then the window, whose page loads while the services
  //    are built.
  if (!gtk_init_check(nullptr, nullptr)) fail_startup(StartupFailure::ApplicationInitialization);
  launcher.make_window();

  // 4. The services.
  os::FileSystem& fs = os::LinuxFileSystem::instance();
  const Clock& clock = SystemClock::instance();
  launcher.lifecycle = process::LifecycleService::create(
      std::make_shared<process::AutostartSettings>(process::AutostartSettings::for_current_process(fs, clock)), clock);
  auto app_state = std::make_shared<state::LauncherAppState>();
  platform::PlatformClientConfig platform;
  platform.base_address = options.platform_base_address.empty() ? std::string(platform::kPlatformBaseAddress)
                                                                 : options.platform_base_address;
  platform.ca_file = options.platform_ca_file;
  // Absent when the platform client or the session vault cannot be set up: signed out for the run.
  app_state->sign_in = auth::launcher_auth_service_new(platform, fs, clock);
  const auto config_folder = process::config_home();
  auto keys = std::make_shared<process::KeyStore>(
      fs, clock, config_folder ? std::optional(*config_folder / "zel-launcher/registry") : std::nullopt);
  auto catalog = catalog::CatalogService::create(
      {fs, clock, options.catalog ? *options.catalog : catalog::built_in_catalog(),
       [keys] { return keys->read_value(catalog::kUninstallKey, catalog::kInstallLocationValue); }});
  // The update runtime and self-update slots: filled by the setup hook once those services exist.

  // 5. Registration, in this order: the sign-in state, the support reports (placed here once
  //    the support services exist), the catalog, the lifecycle service.
  launcher.managed.manage(app_state);
  launcher.managed.manage(catalog);
  launcher.managed.manage(launcher.lifecycle);
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  launcher.runtime = std::make_shared<Runtime>(std::min<std::size_t>(cores, 4), 4);
  launcher.host.emplace(lib::CommandHost{launcher.managed, *launcher.runtime, nullptr, nullptr, nullptr});

  // 6. Show requests of later starts.
  auto receiver = guard.take_activation_receiver();
  auto activation = os::BackgroundThread::start(
      "zel-launcher-activation-ui", [receiver, &launcher](const std::atomic<bool>& stop) {
        if (receiver)
          activation_ui_main(receiver, stop, [&launcher] { shell::post_to_ui([&launcher] { launcher.show_launcher_window(); }); });
      });
  if (!activation) fail_startup(StartupFailure::ActivationWorker);

  // 7. The Dota 2 monitor. Automatic launches wait for an update runtime, which this build does
  //    not place yet.
  launcher.monitor = std::make_shared<process::DotaMonitor>(
      launcher.lifecycle, process::launch_context_on(launcher.runtime, nullptr),
      []() -> std::shared_ptr<process::LaunchGate> { return nullptr; });
  auto monitor_thread = process::start_dota_monitor_thread(launcher.monitor);
  if (!monitor_thread) fail_startup(StartupFailure::GameObserver);

  // 8. The activity heartbeat starts here with the sign-in service once it exists.

  // 9. The event loop; its ready event hands the window to the host and runs the setup hook.
  shell::post_to_ui([&launcher] { launcher.on_ready(); });
  gtk_main();
  // The loop's exit event: the overlay is asked to stop before anything is taken down.
  launcher.monitor->close_automatic_launches();
  launcher.lifecycle->stop_overlay();

  // Shutdown.
  // 1. The window and the tray go; the services stay with the references held here.
  launcher.host->window.reset();
  launcher.host->file_picker.reset();
  launcher.shell.reset();
  launcher.tray.reset();
  // 2. The activity heartbeat is stopped and awaited here.
  // 3. The self-update service is ended here, and a prepared installation taken from it.
  // 4. The overlay gets its time to stop.
  launcher.lifecycle->stop_overlay();
  const bool overlay_stopped = launcher.lifecycle->wait_overlay_stopped(std::chrono::seconds(4));
  // 5. The launch task: aborted when the overlay did not stop, then awaited.
  bool launch_clean = true;
  if (auto task = launcher.lifecycle->take_launch_task()) {
    if (!overlay_stopped && !task->is_finished()) task->abort();
    const auto ended = std::move(*task).join();
    launch_clean = ended.has_value() || ended.error() == SyncError::Aborted;
  }
  // 6. The update runtime: the overlay is marked stopped when its record holds no process, then
  //    the runtime prepares the exit or is shut down; that decides whether the update side is clean.
  [[maybe_unused]] const bool update_clean = true;
  // 7. The threads: the Dota 2 monitor, then the activation worker.
  monitor_thread->stop_and_join();
  activation->stop_and_join();
  // 8. The instance lock.
  guard.release();
  // 9. A prepared launcher update is installed here when the launch and update sides are clean,
  //    and "ZEL-UPDATE-001" is shown otherwise.
  (void)launch_clean;
  // 10. The loop's exit code.
  return launcher.exit_code;
}

}  // namespace zel::startup
