// What the user can do after an install, an update or a removal was cut short, refused or left a
// damaged build behind: the next start builds the update runtime over the same root, and the
// user can install, verify, repair and remove again. Each case drives the real install job
// through the runtime; a kill is played by putting back the root's files as they stood at the
// moment of the kill.
#include <gtest/gtest.h>

#include <fstream>

#include "records/json_record.h"
#include "recovery/product_recovery.h"
#include "update/root_snapshot.h"
#include "update/runtime_fixture.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using K = UpdateStatusKind;
using records::RecoveryActionKind;

class RuntimeRecoveryTest : public SignedInRuntimeTest {
 protected:
  static recovery::RecoveryAnswer recover(UpdateRuntime& runtime, RecoveryActionKind kind) {
    records::RecoveryAction action;
    action.kind = kind;
    if (kind == RecoveryActionKind::Repair)
      return recovery::managed_product_repair_action(runtime, recovery::release_artifact_fetch(runtime));
    return recovery::managed_product_recover_action(runtime, action);
  }

  static std::string status_of(const recovery::RecoveryAnswer& answer) {
    return answer ? answer->status : "error " + std::string(recovery::recovery_error_serialize(answer.error()));
  }

  // The way on from a runtime whose root holds `version`: the check of the files tells the
  // truth, the removal goes through, Install is offered at once and installs the release again.
  void user_goes_on(UpdateRuntime& runtime, std::uint64_t sequence, const std::string& version) {
    EXPECT_EQ(status_of(recover(runtime, RecoveryActionKind::Verify)), "verified");
    EXPECT_EQ(status_of(recover(runtime, RecoveryActionKind::Uninstall)), "uninstalled");
    auto detail = runtime.product_detail();
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->installed_version, std::nullopt);
    EXPECT_TRUE(detail->can_prepare) << "Install is not offered after the removal";
    ASSERT_NO_FATAL_FAILURE(install(runtime, sequence));
    EXPECT_EQ(runtime.product_detail()->installed_version, version);
    EXPECT_LE(staging_folders(), 1u);
  }

  std::size_t staging_folders() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root() / "staging")) ++count;
    return count;
  }

  fs::path root() const { return updates / "corvane-overlay"; }

  RootSnapshot snapshot{updates / "corvane-overlay", home.root() / "kept-root"};
  const std::string program_next = testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_next");
};

// A health check that never came to a verdict (put off, or the launcher killed while it ran)
// leaves the published build unqualified. The next start checks that build again and installs
// it, for a first install and for an update alike.
TEST_F(RuntimeRecoveryTest, HealthCheckWithoutVerdictIsDoneAgainAtTheNextStart) {
  struct Case {
    const char* name;
    bool update;  // an earlier build is installed
    bool killed;  // else the launch was put off and the launcher ended normally
  };
  const Case cases[] = {{"first install, killed during the run", false, true},
                        {"first install, put off", false, false},
                        {"update, put off", true, false},
                        {"update, killed during the run", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    const std::uint64_t sequence = c.update ? 4 : 3;
    const std::string version = c.update ? "0.2.16" : "0.2.15";
    {
      auto runtime = signed_in_runtime();
      ASSERT_TRUE(runtime);
      if (c.update) {
        launcher->set_script(FakeHealthLauncher::Script::Passed);
        (void)releases.serve(program, 3, "0.2.15");
        ASSERT_NO_FATAL_FAILURE(install(*runtime, 3));
      }
      (void)releases.serve(c.update ? program_next : program, sequence, version);
      ASSERT_FALSE(runtime->request_check());
      if (c.killed) {
        launcher->set_during_run([&](const HealthLaunchContext&) { snapshot.take(); });
      } else {
        launcher->set_script(FakeHealthLauncher::Script::Deferred);
      }
      ASSERT_TRUE(runtime->task_pass());
      ASSERT_EQ(kind(runtime->confirm(sequence)), K::RestartRequired);
      if (c.killed) {
        // The kept links make the root fail its checks from here on: this run is over.
        ASSERT_TRUE(runtime->task_pass());
        ASSERT_TRUE(testing::eventually([&] { return snapshot.taken(); }));
      } else {
        ASSERT_EQ(run_job(*runtime), ManagedJobState::Failed);
      }
      (void)runtime->prepare_exit();
    }
    launcher->set_during_run(nullptr);
    launcher->set_script(FakeHealthLauncher::Script::Passed);
    if (c.killed) {
      ASSERT_TRUE(snapshot.taken());
      snapshot.restore();
    }

    auto runtime = signed_in_runtime();
    ASSERT_TRUE(runtime) << "the next start has no update runtime";
    EXPECT_EQ(kind(runtime->status()), K::RestartRequired);
    ASSERT_EQ(run_job(*runtime), ManagedJobState::Installed);
    ASSERT_TRUE(runtime->task_pass());
    EXPECT_EQ(kind(runtime->status()), K::Current);
    EXPECT_EQ(runtime->product_detail()->installed_version, version);
    ASSERT_NO_FATAL_FAILURE(user_goes_on(*runtime, sequence, version));
    EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  }
}

}  // namespace
}  // namespace zel::update
