// The update runtime the install and product-read benches measure: signed in to a test platform
// that serves the fixture overlay padded to a given size as release 3 ("0.2.15"), over the given
// file layer (the sign-in keeps the plain one), with a stand-in health launch and a settings
// backup that always succeeds. Ends the process when any of it cannot be made: a bench without
// its world measures nothing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/sign_in_commands.h"
#include "catalog/catalog_service.h"
#include "catalog/embedded_catalog.h"
#include "core/clock.h"
#include "os/file_system.h"
#include "support/fake_platform.h"
#include "support/test_files.h"
#include "support/test_releases.h"
#include "update/fake_health_launcher.h"
#include "update_runtime/update_runtime.h"

namespace zel::bench {

struct SignedInRuntime {
  std::shared_ptr<auth::AuthService> sign_in;
  std::shared_ptr<update::UpdateRuntime> runtime;
};

inline SignedInRuntime signed_in_runtime(os::FileSystem& files, const std::filesystem::path& updates,
                                         zel::testing::FakePlatform& platform, zel::testing::TestReleases& releases,
                                         std::uint64_t artifact_size) {
  const Clock& clock = SystemClock::instance();
  // The fixture overlay padded to the size: the padding follows its sections.
  std::string program = zel::testing::read_file(std::filesystem::path(ZEL_CATALOG_FIXTURES) / "program");
  program.resize(artifact_size, '\0');
  (void)releases.serve(std::move(program), 3, "0.2.15");
  platform.route_sign_in();

  platform::PlatformClientConfig config;
  config.base_address = platform.base_url();
  config.ca_file = platform.ca_file();
  SignedInRuntime made;
  made.sign_in = auth::launcher_auth_service_new(config, os::LinuxFileSystem::instance(), clock);
  if (!made.sign_in ||
      auth::launcher_login("launcher", made.sign_in, records::WireRequest{"user@example.com", SecureString("password")}) !=
          R"({"status":"ready"})")
    std::abort();
  auto catalog = catalog::CatalogService::create(
      {files, clock, catalog::built_in_catalog(),
       [] { return Result<storage::KeyValue, storage::KeyStoreError>(unexpected(storage::KeyStoreError::NotFound)); }});
  update::RuntimeSetup setup{files, clock, releases.source(), releases.manifest_key(),
                             update::HttpsFeedChecker::create(platform.ca_file())};
  setup.ca_file = platform.ca_file();
  setup.health_launcher = std::make_shared<update::FakeHealthLauncher>();
  setup.settings_backup = [](const catalog::PinnedDirectory&, const update::Baseline&) { return true; };
  made.runtime = update::UpdateRuntime::create(updates, update::RuntimeServices{made.sign_in, catalog}, std::move(setup));
  if (!made.runtime || made.runtime->start()) std::abort();
  return made;
}

}  // namespace zel::bench
