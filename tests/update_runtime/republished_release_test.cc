// A platform may publish a release again under its sequence: signed anew (a signature is not
// deterministic, so the manifest's digest changes while what it says does not), or with other
// content, which is another release under a sequence already accepted. The launcher that
// installed the first must let its user go on either way: the same release signed anew is the
// installed release, for the install job, Check files, Repair, a launch and an Install after a
// removal; another release under the installed sequence is never installed (the job ends with
// repairRequired where it would have to be), but the user still checks and removes the build,
// repairs and launches it once its health check passed, and installs the next release.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string_view>

#include "records/install_state.h"
#include "records/transaction_records.h"
#include "recovery/product_recovery.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "update_runtime/launcher_world.h"
#include "update_runtime/root_snapshot.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using Script = FakeHealthLauncher::Script;

// Another content under the same sequence: other release notes.
void other_notes(records::ReleaseManifest& m) {
  m.release_notes = records::ReleaseNotes{{"Другие исправления"}, {"Other fixes"}};
}

class RepublishedRelease : public ::testing::Test {
 protected:
  RepublishedRelease() {
    fs::create_directories(home.data() / "Corvane");
    ::chmod((home.data() / "Corvane").c_str(), 0700);
  }

  // A new shelf of 0.2.15 and 0.2.16, as a platform publishes them first.
  void stock_shelf() {
    shelf = std::make_unique<ReleaseShelf>();
    shelf->add(zel::testing::read_file(fs::path(ZEL_CATALOG_FIXTURES) / "program"), 3, "0.2.15");
    shelf->add(zel::testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_next"), 4, "0.2.16");
  }

  // 0.2.15 installed by a launcher that ended normally; `unchecked`: its health check was put
  // off, so its build is published but the attempt never ended.
  void install_first(bool unchecked) {
    LauncherWorld world(*shelf, 3, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance(), unchecked ? Script::Deferred : Script::Passed));
    if (!unchecked) {
      ASSERT_EQ(world.install_offered(3), "");
    } else {
      ASSERT_TRUE(world.runtime().task_pass());
      ASSERT_TRUE(world.runtime().confirm(3));
      ASSERT_TRUE(world.runtime().task_pass());  // starts the job
      const auto ended = world.wait_for_job_end();
      ASSERT_TRUE(ended && ended->state == ManagedJobState::Failed) << "the put-off check did not fail the job";
      ASSERT_TRUE(fs::exists(root / "current.json")) << "the build was not published";
    }
    ASSERT_TRUE(world.stop());
  }

  // One byte of the installed executable flipped, as a failing disk leaves it.
  void damage_executable() const {
    const fs::path build = root / "versions" / ("3-" + shelf->at(3).manifest.artifact.sha256);
    std::fstream file(build / "corvane-overlay.exe", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x7f');
  }

  std::uint64_t floor_on_disk() const {
    auto record = records::deserialize_accepted_sequence(zel::testing::read_file(root / "accepted-sequence.v1.json"));
    return record ? record->greatest_accepted_sequence : 0;
  }

  zel::testing::TempHome home;
  fs::path updates = home.data() / "gg.corvane.launcher" / "updates";
  fs::path root = updates / "corvane-overlay";
  std::unique_ptr<ReleaseShelf> shelf;
};

TEST_F(RepublishedRelease, UserGoesOnWhetherTheContentIsTheSameOrNot) {
  struct Case {
    const char* name;
    bool unchecked;  // the first start ended before the build's health check decided
    bool same_content;
    // What installing the served release ends in: empty when it is (or becomes) the installed
    // build. A release with the installed identity but other content is never installed over
    // the build; the one installed stays current.
    const char* install;
  };
  const Case cases[] = {
      {"signed anew, the build settled", false, true, ""},
      {"signed anew, its health check still to do", true, true, ""},
      {"other content, the build settled", false, false, ""},
      {"other content, its health check still to do", true, false, "the job ended failed (repairRequired)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    stock_shelf();
    ASSERT_NO_FATAL_FAILURE(install_first(c.unchecked));
    const records::ReleaseManifest first = shelf->at(3).manifest;
    const records::ReleaseManifest& served = shelf->republish(3, c.same_content ? nullptr : &other_notes).manifest;
    ASSERT_NE(served.manifest_signature, first.manifest_signature);

    {
      LauncherWorld world(*shelf, 3, updates, home.data());
      ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
      // An attempt whose health check never decided is taken up again at the start.
      EXPECT_EQ(world.finish_confirmed(), "");
      EXPECT_EQ(world.installed_version(), "0.2.15");
      EXPECT_EQ(world.install_offered(3), c.install);
      EXPECT_EQ(world.verify("0.2.15"), "");
      if (std::string_view(c.install).empty()) {
        damage_executable();
        EXPECT_EQ(world.verify("0.2.15", "repairRequired"), "");
        EXPECT_EQ(world.repair(), "");
        EXPECT_EQ(world.verify("0.2.15"), "");
        EXPECT_EQ(world.launch(), "");
      } else {
        EXPECT_NE(world.launch(), "") << "a build whose health check never decided was launched";
      }
      if (c.same_content) {
        EXPECT_EQ(world.uninstall(), "");
        EXPECT_EQ(world.install_offered(3), "") << "Install after Remove app";
        EXPECT_EQ(world.verify("0.2.15"), "");
        EXPECT_EQ(world.launch(), "");
      } else {
        // Remove app goes through; the release the feed serves under the sequence the removed
        // build set is not that build's, so the page offers no Install of it.
        records::RecoveryAction removal;
        removal.kind = records::RecoveryActionKind::Uninstall;
        const auto answer = recovery::managed_product_recover_action(world.runtime(), removal);
        ASSERT_TRUE(answer) << "Remove app answered " << recovery::recovery_error_serialize(answer.error());
        EXPECT_EQ(answer->status, "uninstalled");
        ASSERT_TRUE(world.runtime().task_pass());
        const auto detail = world.runtime().product_detail();
        ASSERT_TRUE(detail);
        EXPECT_EQ(detail->installed_version, std::nullopt);
        EXPECT_FALSE(detail->can_prepare) << "Install was offered for another release under an accepted sequence";
      }
      EXPECT_GE(floor_on_disk(), 3u) << "the floor went down";
      EXPECT_TRUE(world.stop());
    }
    LauncherWorld next(*shelf, 4, updates, home.data());
    ASSERT_TRUE(next.start(os::LinuxFileSystem::instance())) << "the start after was startupUnavailable";
    EXPECT_EQ(next.install_offered(4), "") << "the update to the next release";
    EXPECT_EQ(next.verify("0.2.16"), "");
    EXPECT_EQ(next.launch(), "");
    EXPECT_TRUE(next.stop());
  }
}

// Remove app of a build whose health check never decided, killed as it ends that build's
// attempt (the transaction names the removal already): the next start finishes the removal, the
// floor stays where the attempt set it, and the user installs the next release.
TEST_F(RepublishedRelease, ARemovalKilledAsItEndsTheAttemptIsFinishedAtTheNextStart) {
  stock_shelf();
  ASSERT_NO_FATAL_FAILURE(install_first(true));
  shelf->republish(3, &other_notes);
  RootSnapshot snapshot(root, home.root() / "kept-root");
  {
    KillBeforeRename layer(snapshot, [](std::string_view name) { return name == "accepted-sequence.v1.json"; });
    LauncherWorld world(*shelf, 3, updates, home.data());
    ASSERT_TRUE(world.start(layer));
    ASSERT_EQ(world.install_offered(3), "the job ended failed (repairRequired)");
    layer.armed = true;
    EXPECT_NE(world.uninstall(), "");
    ASSERT_TRUE(snapshot.taken()) << "the removal never came to end the attempt";
    (void)world.stop();
  }
  snapshot.restore();
  EXPECT_EQ(records::deserialize_transaction(zel::testing::read_file(root / "managed-install.v1.json"))->phase,
            records::TransactionPhase::Uninstalling);

  LauncherWorld world(*shelf, 4, updates, home.data());
  ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
  EXPECT_EQ(world.installed_version(), std::nullopt) << "the removal was not finished";
  EXPECT_FALSE(fs::exists(root / "current.json"));
  EXPECT_EQ(floor_on_disk(), 3u);
  EXPECT_EQ(world.install_offered(4), "");
  EXPECT_EQ(world.verify("0.2.16"), "");
  EXPECT_EQ(world.launch(), "");
  EXPECT_TRUE(world.stop());
}

}  // namespace
}  // namespace zel::update
