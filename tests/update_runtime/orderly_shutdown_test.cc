// The launcher ended in order (a termination signal: the runtime's orderly stop, no install at
// exit) while an install job is inside its health check; the next start must let the user go on
// as after a crash there: the install finishes or can be done again, Check files tells the truth,
// Remove app removes with nothing running, and Install works again afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "recovery/settings_samples.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "update_runtime/launcher_world.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using Script = FakeHealthLauncher::Script;

class OrderlyShutdownTest : public ::testing::Test {
 protected:
  OrderlyShutdownTest() {
    shelf.add(zel::testing::read_file(fs::path(ZEL_CATALOG_FIXTURES) / "program"), 3, "0.2.15");
    shelf.add(zel::testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_next"), 4, "0.2.16");
    fs::create_directories(home.data() / "Corvane");
    ::chmod((home.data() / "Corvane").c_str(), 0700);
    zel::testing::write_file(home.data() / "Corvane" / "settings.json", recovery::samples::settings().dump());
    ::chmod((home.data() / "Corvane" / "settings.json").c_str(), 0600);
  }

  // Confirms `offered` and ends the launcher in order while that job's health run is under way;
  // the run goes on only once the job was told to stop, as a run the shutdown ends.
  void shut_down_during_health_check(std::optional<std::uint64_t> installed, std::uint64_t offered,
                                     Script health) {
    if (installed) {
      LauncherWorld before(shelf, *installed, updates, home.data());
      ASSERT_TRUE(before.start(os::LinuxFileSystem::instance()));
      ASSERT_EQ(before.install_offered(*installed), "");
      ASSERT_TRUE(before.stop());
    }
    LauncherWorld world(shelf, offered, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance(), health));
    std::atomic<bool> in_health{false};
    world.health().set_during_run([&](const HealthLaunchContext& context) {
      in_health = true;
      (void)zel::testing::eventually([&] { return context.handle->cancel->read().value; },
                                     std::chrono::seconds(120));
    });
    ASSERT_TRUE(world.runtime().task_pass());
    ASSERT_TRUE(world.runtime().confirm(offered)) << "confirming was refused";
    ASSERT_TRUE(world.runtime().task_pass());  // starts the job
    ASSERT_TRUE(zel::testing::eventually([&] { return in_health.load(); }, std::chrono::seconds(120)))
        << "the job never reached its health run";
    (void)world.runtime().prepare_exit();
  }

  // What the user meets at the next start: empty when every step works.
  std::vector<std::string> next_start(std::uint64_t offered, std::optional<std::uint64_t> installed) {
    std::vector<std::string> problems;
    LauncherWorld world(shelf, offered, updates, home.data());
    if (!world.start(os::LinuxFileSystem::instance())) return {"the next start is startupUnavailable"};
    if (auto problem = world.finish_confirmed(); !problem.empty()) problems.push_back("first pass: " + problem);
    const std::string version = shelf.at(offered).manifest.version;
    const auto shown = world.installed_version();
    const bool kept = installed && shown == shelf.at(*installed).manifest.version;
    if (shown != version && !kept) {
      problems.push_back("the page shows " + shown.value_or("nothing") + " installed");
    }
    if (shown != version) {
      if (auto problem = world.install_offered(offered); !problem.empty()) problems.push_back("installing: " + problem);
    }
    if (auto problem = world.verify(version); !problem.empty()) problems.push_back(problem);
    if (auto problem = world.uninstall(); !problem.empty()) problems.push_back(problem);
    if (auto problem = world.install_offered(offered); !problem.empty())
      problems.push_back("installing after the removal: " + problem);
    if (!world.stop()) problems.push_back("the exit was not clean");
    return problems;
  }

  zel::testing::TempHome home;
  const fs::path updates = home.data() / "gg.corvane.launcher" / "updates";
  ReleaseShelf shelf;
};

TEST_F(OrderlyShutdownTest, DuringAHealthCheckTheNextStartLetsTheUserGoOn) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> installed;
    std::uint64_t offered;
    Script run;  // how the health run the shutdown ended comes back
  };
  const Case cases[] = {
      {"first install, the run ended", std::nullopt, 3, Script::Passed},
      {"first install, the child left running", std::nullopt, 3, Script::ChildLeftRunning},
      {"first install, the started build failed", std::nullopt, 3, Script::OriginalFailed},
      {"update, the run ended", 3, 4, Script::Passed},
      {"update, the child left running", 3, 4, Script::ChildLeftRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    shut_down_during_health_check(c.installed, c.offered, c.run);
    if (HasFatalFailure()) return;
    for (const auto& problem : next_start(c.offered, c.installed)) ADD_FAILURE() << problem;
  }
}

}  // namespace
}  // namespace zel::update
