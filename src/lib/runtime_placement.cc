/*
 * Joins the update runtime to the launch side and publishes one shared object under three types.
 * The admission hooks are set before the placement, so whoever finds a runtime that needs them in
 * the managed state finds them already set. Admission and health checks share one product test,
 * which asks the catalog again on each call instead of remembering an answer.
 */
#include "lib/runtime_placement.h"

#include "catalog/catalog_service.h"
#include "launch/admitted_launch.h"
#include "launch/health_launch.h"
#include "process/lifecycle.h"
#include "state/managed_state.h"

namespace zel::lib {
namespace {

// A launch or health check of a build whose product the catalog no longer lists is refused.
std::function<bool(const records::InstalledIdentity&)> product_listed_in(
    std::shared_ptr<catalog::CatalogService> catalog) {
  // Without a catalog nothing counts as listed, so each build is refused.
  return [catalog = std::move(catalog)](const records::InstalledIdentity& identity) {
    return catalog && catalog->catalog_service_product(identity.product_id).has_value();
  };
}

}  // namespace

void update_runtime_place(state::ManagedState& managed, std::shared_ptr<update::UpdateRuntime> runtime) {
  if (runtime->context() && runtime->services()) {
    auto wiring = launch::launch_admission_wiring(launch::AdmittedLaunchServices{
        managed.get<process::LifecycleService>(), runtime->services()->sign_in,
        product_listed_in(runtime->services()->catalog)});
    runtime->set_launch_admission(update::LaunchAdmissionHooks{std::move(wiring.admit), std::move(wiring.wrap)});
  }
  managed.manage<process::LaunchGate>(runtime);
  managed.manage<recovery::ManagedProductCare>(runtime);
  // Must stay the last placement: it moves the pointer that the two above copy.
  managed.manage(std::move(runtime));
}

std::shared_ptr<update::HealthLauncher> health_check_launcher_new(std::shared_ptr<os::ProcessSpawner> spawner,
                                                                  std::shared_ptr<catalog::CatalogService> catalog) {
  return std::make_shared<launch::HealthCheckLauncher>(
      launch::health_launch_services_new(std::move(spawner), product_listed_in(std::move(catalog))));
}

}  // namespace zel::lib
