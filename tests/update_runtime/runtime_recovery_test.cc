// What the user can do after an install, an update or a removal was cut short, refused or left a
// damaged build behind: the next start builds the update runtime over the same root, and the
// user can install, verify, repair and remove again. Each case drives the real install job
// through the runtime; a kill is played by putting back the root's files as they stood at the
// moment of the kill.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <functional>

#include "records/json_record.h"
#include "support/fault_file_system.h"
#include "recovery/product_recovery.h"
#include "update_runtime/root_snapshot.h"
#include "update_runtime/runtime_fixture.h"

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

  // An empty root, then 0.2.15 installed by a launcher that ended normally.
  void fresh_install_of_0_2_15() {
    fs::remove_all(updates);
    (void)releases.serve(program, 3, "0.2.15");
    auto runtime = signed_in_runtime();
    ASSERT_TRUE(runtime);
    ASSERT_NO_FATAL_FAILURE(install(*runtime, 3));
    EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  }

  // Confirms the offered release and kills the launcher when its job renames onto a name `at`
  // chooses: the root is left as that moment left it, for the next start.
  void install_cut_off(std::uint64_t sequence, std::function<bool(std::string_view)> at);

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

// A build damaged on disk after its install: the next start still builds the runtime, the page
// is told the build needs repair, the check of the files says so, the user repairs it from its
// own release (its release record too, where that no longer stands), and can still remove it and
// install again.
TEST_F(RuntimeRecoveryTest, DamagedBuildIsShownCheckedRepairedOrRemoved) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
  };
  const Case cases[] = {
      {"one byte of the executable flipped",
       [](const fs::path& folder) {
         std::fstream file(folder / "corvane-overlay.exe", std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(100);
         file.put('\x7f');
       }},
      {"the executable copied over itself (a new inode)",
       [](const fs::path& folder) {
         fs::copy_file(folder / "corvane-overlay.exe", folder / "copy");
         fs::rename(folder / "copy", folder / "corvane-overlay.exe");
       }},
      {"the release record replaced by a link",
       [](const fs::path& folder) {
         fs::copy_file(folder / "release.json", folder.parent_path().parent_path() / "release-copy.json");
         fs::remove(folder / "release.json");
         fs::create_symlink(folder.parent_path().parent_path() / "release-copy.json", folder / "release.json");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_install_of_0_2_15());
    const auto pointer = records::deserialize_installed_identity(testing::read_file(root() / "current.json")).value();
    c.damage(root() / "versions" / version_directory_name(pointer));

    auto runtime = signed_in_runtime();
    ASSERT_TRUE(runtime) << "the next start has no update runtime";
    ASSERT_TRUE(runtime->task_pass());  // verifies what the page could not judge
    auto detail = runtime->product_detail();
    ASSERT_TRUE(detail) << "the product cannot be read";
    EXPECT_EQ(detail->installed_version, "0.2.15");
    EXPECT_EQ(detail->repair_required, true);
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Verify)), "repairRequired");
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Repair)), "repaired");
    ASSERT_TRUE(runtime->task_pass());
    detail = runtime->product_detail();
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->repair_required, std::nullopt) << "the repaired build is still shown as damaged";
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Verify)), "verified");
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Uninstall)), "uninstalled");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "versions" / version_directory_name(pointer))));
    detail = runtime->product_detail();
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->can_prepare) << "Install is not offered after the removal";
    ASSERT_NO_FATAL_FAILURE(install(*runtime, 3));
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Verify)), "verified");
    EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  }
}

// A disk that fills up as an update stages: creating the overlay's executable fails with ENOSPC
// while armed.
class FullDiskOnStaging final : public testing::FaultInjectingFileSystem {
 public:
  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    if (armed.load() && (flags & O_CREAT) && std::string_view(name) == "corvane-overlay.exe")
      return unexpected(os::Errno{ENOSPC});
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }
  std::atomic<bool> armed{false};
};

// An update that was accepted (the floor moved to it) and then failed leaves the build before it
// installed and intact: it is checked and repaired against its own release, and removed, and the
// next start is no different.
TEST_F(RuntimeRecoveryTest, BuildStaysManageableAfterAnAcceptedUpdateFailed) {
  struct Case {
    const char* name;
    bool full_disk;  // else the update's version data disagrees with its release
  };
  for (const Case c : {Case{"version data that disagrees with the release", false}, Case{"a full disk", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    FullDiskOnStaging layer;
    (void)releases.serve(program, 3, "0.2.15");
    auto runtime = signed_in_runtime(layer);
    ASSERT_TRUE(runtime);
    ASSERT_NO_FATAL_FAILURE(install(*runtime, 3));
    (void)releases.serve(c.full_disk ? program_next : program, 4, "0.2.16");
    ASSERT_FALSE(runtime->request_check());
    ASSERT_TRUE(runtime->task_pass());
    ASSERT_EQ(kind(runtime->confirm(4)), K::RestartRequired);
    layer.armed = c.full_disk;
    ASSERT_EQ(run_job(*runtime), ManagedJobState::Failed);
    layer.armed = false;
    ASSERT_EQ(records::deserialize_accepted_sequence(testing::read_file(root() / "accepted-sequence.v1.json"))
                  .value()
                  .greatest_accepted_sequence,
              4u)
        << "the update was accepted before it failed";
    // The installed build's own artifact is what a repair downloads.
    platform.route("GET", "/corvane/corvane-overlay.exe", testing::Reply::text(200, program));

    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "same run" : "next start");
      if (start == 1) {
        EXPECT_EQ(runtime->prepare_exit(), kExitClean);
        runtime.reset();
        runtime = signed_in_runtime(layer);
        ASSERT_TRUE(runtime) << "the next start has no update runtime";
      }
      const auto detail = runtime->product_detail();
      ASSERT_TRUE(detail);
      EXPECT_EQ(detail->installed_version, "0.2.15");
      EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Verify)), "verified");
      EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Repair)), "verified");
    }
    // Damaged afterwards, the same build is checked and repaired all the same.
    const auto pointer = records::deserialize_installed_identity(testing::read_file(root() / "current.json")).value();
    {
      std::fstream file(root() / "versions" / version_directory_name(pointer) / "corvane-overlay.exe",
                        std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(100);
      file.put('\x7f');
    }
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Verify)), "repairRequired");
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Repair)), "repaired");
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Verify)), "verified");
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Uninstall)), "uninstalled");
    EXPECT_EQ(runtime->product_detail()->installed_version, std::nullopt);
    EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  }
}

// A second hard link to the executable outside the root (backup tools make them) does not stop
// the removal, which checks everything it removes before it removes anything; the other link
// keeps its data.
TEST_F(RuntimeRecoveryTest, RemovalLeavesAnotherLinkToTheExecutableAlone) {
  (void)releases.serve(program, 3, "0.2.15");
  auto runtime = signed_in_runtime();
  ASSERT_TRUE(runtime);
  ASSERT_NO_FATAL_FAILURE(install(*runtime, 3));
  const auto pointer = records::deserialize_installed_identity(testing::read_file(root() / "current.json")).value();
  const fs::path backup = home.root() / "backup-of-the-overlay";
  fs::create_hard_link(root() / "versions" / version_directory_name(pointer) / "corvane-overlay.exe", backup);

  EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Uninstall)), "uninstalled");
  EXPECT_FALSE(fs::exists(root() / "current.json"));
  EXPECT_TRUE(fs::is_empty(root() / "versions"));
  EXPECT_EQ(testing::read_file(backup), program);
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  runtime.reset();
  runtime = signed_in_runtime();
  ASSERT_TRUE(runtime) << "the next start has no update runtime";
  EXPECT_EQ(kind(runtime->status()), K::OrdinaryAvailable) << "the release is offered for a new install";
}

// A folder of the versions that cannot be removed as a whole (here: an old build's folder that
// holds a file of someone else's) stops the removal before anything is removed.
TEST_F(RuntimeRecoveryTest, RemovalThatCannotFinishRemovesNothing) {
  (void)releases.serve(program, 3, "0.2.15");
  auto runtime = signed_in_runtime();
  ASSERT_TRUE(runtime);
  ASSERT_NO_FATAL_FAILURE(install(*runtime, 3));
  const fs::path stray = root() / "versions" / ("2-" + std::string(64, 'a'));
  fs::create_directories(stray);
  testing::write_file(stray / "notes.txt", "mine");
  fs::permissions(stray, fs::perms::owner_all, fs::perm_options::replace);
  const std::string before = testing::read_file(root() / "managed-install.v1.json");

  EXPECT_NE(status_of(recover(*runtime, RecoveryActionKind::Uninstall)), "uninstalled");
  EXPECT_TRUE(fs::exists(root() / "current.json"));
  EXPECT_EQ(testing::read_file(root() / "managed-install.v1.json"), before);
  EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Verify)), "verified");
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
}

void RuntimeRecoveryTest::install_cut_off(std::uint64_t sequence, std::function<bool(std::string_view)> at) {
  {
    KillBeforeRename layer(snapshot, std::move(at));
    auto runtime = signed_in_runtime(layer);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(runtime->task_pass());
    ASSERT_EQ(kind(runtime->confirm(sequence)), K::RestartRequired);
    layer.armed = true;
    // The kept links make the root fail its checks from here on: this run is over.
    ASSERT_TRUE(runtime->task_pass());
    ASSERT_TRUE(testing::eventually([&] { return snapshot.taken(); }));
    (void)runtime->prepare_exit();
  }
  ASSERT_TRUE(snapshot.taken());
  snapshot.restore();
}

// Where an attempt is cut off: as its folder moves into versions (its intent recorded), or as its
// pointer is written (its version folder recorded).
bool at_version_folder(std::string_view name) {
  const std::size_t hyphen = name.find('-');
  return hyphen != std::string_view::npos && name.size() == hyphen + 1 + 64;
}
bool at_pointer(std::string_view name) { return name == "current.json"; }

// An install cut off after its intent or its version folder was recorded, for a release that is
// not offered again: the next job, for another release, ends that attempt as abandoned (the
// floor kept) and installs its own candidate; nothing of the old attempt stays in "staging".
TEST_F(RuntimeRecoveryTest, AttemptCutOffBeforeItsPointerGivesWayToAnotherRelease) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> at;
    std::size_t left_staged;  // folders the kill left in "staging"
  };
  const Case cases[] = {
      {"killed at intent, as its folder moves into versions", at_version_folder, 1},
      {"killed at directory, as its pointer is written", at_pointer, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    (void)releases.serve(program, 3, "0.2.15");
    ASSERT_NO_FATAL_FAILURE(install_cut_off(3, c.at));
    EXPECT_EQ(staging_folders(), c.left_staged);

    // The feed has moved on to another release.
    (void)releases.serve(program_next, 4, "0.2.16");
    auto runtime = signed_in_runtime();
    ASSERT_TRUE(runtime) << "the next start has no update runtime";
    ASSERT_TRUE(runtime->task_pass());
    ASSERT_EQ(kind(runtime->confirm(4)), K::RestartRequired);
    ASSERT_EQ(run_job(*runtime), ManagedJobState::Installed);
    ASSERT_TRUE(runtime->task_pass());
    EXPECT_EQ(runtime->product_detail()->installed_version, "0.2.16");
    EXPECT_EQ(staging_folders(), 0u);
    EXPECT_EQ(records::deserialize_accepted_sequence(testing::read_file(root() / "accepted-sequence.v1.json"))
                  .value()
                  .greatest_accepted_sequence,
              4u);
    ASSERT_NO_FATAL_FAILURE(user_goes_on(*runtime, 4, "0.2.16"));
    EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  }
}

// An update cut off before its pointer moved leaves its attempt pending until a job takes it up.
// A user who only wants the overlay gone removes it at once, before any job ran (before the
// runtime even read the feed), and can install again as soon as the feed was read.
TEST_F(RuntimeRecoveryTest, RemovalNeedsNoJobToSettleACutOffAttempt) {
  for (const auto at : {at_version_folder, at_pointer}) {
    SCOPED_TRACE(at == at_pointer ? "killed at directory" : "killed at intent");
    ASSERT_NO_FATAL_FAILURE(fresh_install_of_0_2_15());
    (void)releases.serve(program_next, 4, "0.2.16");
    ASSERT_NO_FATAL_FAILURE(install_cut_off(4, at));

    auto runtime = signed_in_runtime();
    ASSERT_TRUE(runtime) << "the next start has no update runtime";
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Uninstall)), "uninstalled");
    EXPECT_TRUE(fs::is_empty(root() / "versions"));
    EXPECT_EQ(runtime->product_detail()->installed_version, std::nullopt);
    ASSERT_NO_FATAL_FAILURE(install(*runtime, 4));
    EXPECT_EQ(runtime->product_detail()->installed_version, "0.2.16");
    ASSERT_NO_FATAL_FAILURE(user_goes_on(*runtime, 4, "0.2.16"));
    EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  }
}

// A repair killed after its intent was recorded and before its new executable took the old one's
// place leaves that new file in the build's folder under its temporary name. The next start
// clears it, and the user repairs, checks and removes the build as if the repair never began.
TEST_F(RuntimeRecoveryTest, RepairCutOffBeforeItsRenameLeavesABuildToRepairOrRemove) {
  for (const bool repair_first : {true, false}) {
    SCOPED_TRACE(repair_first ? "repaired first" : "removed first");
    ASSERT_NO_FATAL_FAILURE(fresh_install_of_0_2_15());
    const auto pointer = records::deserialize_installed_identity(testing::read_file(root() / "current.json")).value();
    const fs::path folder = root() / "versions" / version_directory_name(pointer);
    {
      std::fstream file(folder / "corvane-overlay.exe", std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(100);
      file.put('\x7f');
    }
    {
      KillBeforeRename layer(snapshot, [](std::string_view name) { return name == "corvane-overlay.exe"; });
      auto runtime = signed_in_runtime(layer);
      ASSERT_TRUE(runtime);
      ASSERT_TRUE(runtime->task_pass());
      layer.armed = true;
      EXPECT_NE(status_of(recover(*runtime, RecoveryActionKind::Repair)), "repaired");
      (void)runtime->prepare_exit();
    }
    ASSERT_TRUE(snapshot.taken());
    snapshot.restore();
    const auto temporaries = [&] {
      std::size_t count = 0;
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".tmp") ++count;
      return count;
    };
    ASSERT_EQ(temporaries(), 1u) << "the kill left no temporary to recover from";

    auto runtime = signed_in_runtime();
    ASSERT_TRUE(runtime) << "the next start has no update runtime";
    ASSERT_TRUE(runtime->task_pass());
    EXPECT_EQ(temporaries(), 0u);
    if (repair_first) {
      EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Verify)), "repairRequired");
      EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Repair)), "repaired");
    } else {
      EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Uninstall)), "uninstalled");
      ASSERT_NO_FATAL_FAILURE(install(*runtime, 3));
    }
    ASSERT_NO_FATAL_FAILURE(user_goes_on(*runtime, 3, "0.2.15"));
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Repair)), "verified");
    EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  }
}

// Only a repair's own temporaries go: a stranger in a build's folder, even one named almost like
// them, stays, and the removal still refuses the folder that holds it.
TEST_F(RuntimeRecoveryTest, StrangersLikeRepairTemporariesStayAndStopTheRemoval) {
  for (const char* name : {"repair-1.tmp", "repair-1-2.tmp.old", "repair-x-2.tmp", "notes-1-2.tmp"}) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(fresh_install_of_0_2_15());
    const auto pointer = records::deserialize_installed_identity(testing::read_file(root() / "current.json")).value();
    const fs::path stranger = root() / "versions" / version_directory_name(pointer) / name;
    testing::write_file(stranger, "someone else's");
    fs::permissions(stranger, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    auto runtime = signed_in_runtime();
    ASSERT_TRUE(runtime) << "the next start has no update runtime";
    ASSERT_TRUE(runtime->task_pass());
    EXPECT_NE(status_of(recover(*runtime, RecoveryActionKind::Uninstall)), "uninstalled");
    EXPECT_TRUE(fs::exists(stranger));
    EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  }
}

// Every run that stopped short leaves a folder in "staging"; the next opening removes the ones
// no attempt needs, and a removal empties it.
TEST_F(RuntimeRecoveryTest, StagingLeftoversGoAtTheNextOpeningAndWithTheRemoval) {
  (void)releases.serve(program, 3, "0.2.15");
  auto runtime = signed_in_runtime();
  ASSERT_TRUE(runtime);
  ASSERT_NO_FATAL_FAILURE(install(*runtime, 3));
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  runtime.reset();
  const auto leftover = [&](const char* name) {
    fs::create_directories(root() / "staging" / name);
    fs::permissions(root() / "staging" / name, fs::perms::owner_all, fs::perm_options::replace);
    testing::write_file(root() / "staging" / name / "corvane-overlay.exe", "leftover");
    fs::permissions(root() / "staging" / name / "corvane-overlay.exe", fs::perms::owner_all, fs::perm_options::replace);
  };
  leftover("123-456");
  leftover("124-457");
  runtime = signed_in_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(staging_folders(), 0u);
  leftover("125-458");
  EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Uninstall)), "uninstalled");
  EXPECT_EQ(staging_folders(), 0u);
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
}

// The file-name rules of the stored formats start at the launcher's own first folder: a home
// whose name they would refuse above it is a home like any other.
TEST_F(RuntimeRecoveryTest, HomesWithNamesTheStoredFormatsRefuseWork) {
  (void)releases.serve(program, 3, "0.2.15");
  for (const char* home_name : {"x>y", "q:r", "aux", "a b,c"}) {
    SCOPED_TRACE(home_name);
    updates = home.root() / home_name / ".local" / "share" / "gg.corvane.launcher" / "updates";
    auto runtime = signed_in_runtime();
    ASSERT_TRUE(runtime) << "no update runtime";
    EXPECT_EQ(kind(runtime->status()), K::Current);
    ASSERT_NO_FATAL_FAILURE(install(*runtime, 3));
    EXPECT_EQ(status_of(recover(*runtime, RecoveryActionKind::Verify)), "verified");
    EXPECT_EQ(runtime->prepare_exit(), kExitClean);
  }
}

}  // namespace
}  // namespace zel::update
