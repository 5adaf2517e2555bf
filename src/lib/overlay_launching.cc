/*
 * Gives the launch side its surroundings as functions, so what it asks about sign-in and earlier
 * runs is answered when it asks, not when the service is made. These lookups and the child starter
 * travel in one bundle handed to the launch service. The display reading and the worker pool are
 * wrapped as closures too, for the product view and for launch tasks.
 */
#include "lib/overlay_launching.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "auth/auth_service.h"
#include "launch/overlay_display.h"
#include "state/launcher_app_state.h"


namespace zel::lib {

std::shared_ptr<launch::OverlayLaunchService> overlay_launch_service_new(
    state::ManagedState& managed, std::shared_ptr<os::ProcessSpawner> spawner,
    std::function<launch::UserRunRead()> user_run, const Clock& clock) {
  launch::LaunchTaskServices services;
  // Keeps a reference to `managed`, which must therefore outlive the launch service.
  services.session_generation = [&managed]() -> std::shared_ptr<const Watch<std::uint64_t>> {
    const auto app_state = managed.get<state::LauncherAppState>();
    if (!app_state || !app_state->sign_in) return nullptr;
    return app_state->sign_in->generation().subscribe();
  };
  // Calling an empty std::function throws, so a missing `user_run` is replaced by one that reports
  // no record.
  services.current_user_run = user_run ? std::move(user_run) : [] { return launch::UserRunRead::NoRecord; };
  services.start_child = launch::overlay_child_starter(std::move(spawner), clock);
  return std::make_shared<launch::OverlayLaunchService>(std::move(services));
}

std::optional<catalog::JsonPartWriter> overlay_display_part(std::uint32_t process_id) {
  const auto display = launch::overlay_display_property_read(process_id);
  if (!display) return std::nullopt;
  return [display = *display](records::JsonWriter& writer) { launch::write_json(writer, display); };
}

process::LaunchContext launch_context_on_workers(Runtime& workers, std::shared_ptr<process::OverlayLauncher> launcher) {
  return {[&workers](process::LaunchTaskBody body) { return workers.spawn(std::move(body)); }, std::move(launcher)};
}

}  // namespace zel::lib
