// Ways through the product that a user takes over several sessions and that no single step
// shows: a repair in a later session, a data folder below a folder whose name our stored formats
// would refuse, a removal that meets a confirmed update, old builds after many updates, and the
// Install button right after a removal. Each runs the whole runtime (feed, job, download,
// staging, the real settings backup) of a launcher world over a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "recovery/product_recovery.h"
#include "recovery/settings_samples.h"
#include "support/eventually.h"
#include "support/fault_file_system.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "update_runtime/launcher_world.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using K = UpdateStatusKind;

class RuntimePathsTest : public ::testing::Test {
 protected:
  RuntimePathsTest() {
    shelf.add(testing::read_file(fs::path(ZEL_CATALOG_FIXTURES) / "program"), 3, "0.2.15");
    shelf.add(testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_next"), 4, "0.2.16");
    shelf.add(testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_later"), 5, "0.2.17");
  }

  fs::path root() const { return updates / "corvane-overlay"; }

  // The names in "versions".
  std::set<std::string> version_folders() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root() / "versions")) names.insert(entry.path().filename());
    return names;
  }

  std::string current_folder() const {
    const auto pointer = records::deserialize_installed_identity(testing::read_file(root() / "current.json"));
    return version_directory_name(pointer.value());
  }

  // One byte of the current build's executable flipped, as a failing disk leaves it.
  void damage_current_build() const {
    std::fstream file(root() / "versions" / current_folder() / "corvane-overlay.exe",
                      std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x7f');
  }

  // A world that starts on the same root as a launcher started anew.
  std::unique_ptr<LauncherWorld> next_start(std::optional<std::uint64_t> offered) {
    auto world = std::make_unique<LauncherWorld>(shelf, offered, updates, data);
    if (!world->start(os::LinuxFileSystem::instance())) return nullptr;
    return world;
  }

  // The update status; none when it reads "unavailable".
  static std::optional<K> kind(const std::optional<UpdateStatus>& status) {
    return status ? std::optional<K>(status->status) : std::nullopt;
  }

  static bool launch_enabled(UpdateRuntime& runtime) {
    const auto detail = runtime.product_detail();
    return detail && runtime.launch_admissible(*detail);
  }

  testing::TempHome home;
  fs::path data = home.data();
  fs::path updates = data / "gg.corvane.launcher" / "updates";
  ReleaseShelf shelf;
};

// A repair leaves the product as a fresh install would: a later session repairs again, the
// update status stays "current", Launch is offered, and a removal from there offers Install,
// also after the next start.
TEST_F(RuntimePathsTest, RepairWorksAgainInALaterSession) {
  {
    auto world = next_start(3);
    ASSERT_TRUE(world);
    ASSERT_EQ(world->install_offered(3), "");
    damage_current_build();
    ASSERT_TRUE(world->runtime().task_pass());
    EXPECT_EQ(world->repair(), "");
    ASSERT_TRUE(world->runtime().task_pass());
    EXPECT_EQ(kind(world->runtime().status()), K::Current);
    EXPECT_TRUE(world->stop());
  }
  {
    auto world = next_start(3);
    ASSERT_TRUE(world);
    ASSERT_TRUE(world->runtime().task_pass());
    damage_current_build();
    ASSERT_TRUE(world->runtime().task_pass());
    EXPECT_EQ(world->verify("0.2.15", "repairRequired"), "");
    EXPECT_EQ(world->repair(), "");
    EXPECT_EQ(kind(world->runtime().status()), K::Current) << "the update status after the repair";
    ASSERT_TRUE(world->runtime().task_pass());
    EXPECT_TRUE(launch_enabled(world->runtime())) << "Launch stays disabled after the repair";
    EXPECT_EQ(world->verify("0.2.15"), "");
    EXPECT_EQ(world->uninstall(), "");
    EXPECT_TRUE(world->stop());
  }
  auto world = next_start(3);
  ASSERT_TRUE(world);
  ASSERT_TRUE(world->runtime().task_pass());
  const auto detail = world->runtime().product_detail();
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->can_prepare) << "no Install after the next start";
  EXPECT_EQ(world->install_offered(3), "");
  EXPECT_TRUE(world->stop());
}

// The file-name rules of our stored formats start at our own folders: a data folder below a
// folder named as they would refuse installs, updates (backing up the overlay's settings on the
// way), checks and removes as any other.
TEST_F(RuntimePathsTest, DataFolderBelowANameOurFormatsRefuse) {
  for (const char* name : {"aux", "x>y", "q:r", "con.txt"}) {
    SCOPED_TRACE(name);
    data = home.root() / name / ".local" / "share";
    updates = data / "gg.corvane.launcher" / "updates";
    const fs::path settings = data / "Corvane" / "settings.json";
    fs::create_directories(settings.parent_path());
    ::chmod(settings.parent_path().c_str(), 0700);
    testing::write_file(settings, recovery::samples::settings().dump());
    ::chmod(settings.c_str(), 0600);
    {
      auto world = next_start(3);
      ASSERT_TRUE(world) << "no update runtime";
      ASSERT_EQ(world->install_offered(3), "");
      EXPECT_TRUE(world->stop());
    }
    auto world = next_start(4);
    ASSERT_TRUE(world);
    ASSERT_EQ(world->install_offered(4), "") << "the update backs up the settings first";
    EXPECT_TRUE(fs::exists(root() / "overlay-config-backups.v1.json")) << "the settings were not backed up";
    EXPECT_EQ(world->verify("0.2.16"), "");
    damage_current_build();
    EXPECT_EQ(world->repair(), "") << "the repair backs up the settings first";
    EXPECT_EQ(world->uninstall(), "");
    EXPECT_TRUE(world->stop());
  }
}

// A file layer that holds the runtime task's pass, run on a thread of its own, at its first
// open of the update journal until the test lets it go on; a pass that opens none just ends.
class TaskPause final : public testing::FaultInjectingFileSystem {
 public:
  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    if (std::string_view(name) == records::kUpdateJournalFileName && std::this_thread::get_id() == paused_.load()) {
      std::unique_lock lock(mutex_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }

  // Starts a pass and returns once it is held or has ended.
  void start_pass(UpdateRuntime& runtime) {
    task_ = std::jthread([this, &runtime] {
      paused_ = std::this_thread::get_id();
      (void)runtime.task_pass();
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_ || ended_; });
  }

  void finish_pass() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    if (task_.joinable()) task_.join();
  }

  ~TaskPause() override { finish_pass(); }

 private:
  std::atomic<std::thread::id> paused_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool ended_ = false;
  bool released_ = false;
  std::jthread task_;
};

// The product care of a runtime where, in the moment between a removal's change of the root and
// the update state rebuilt after it, a pass of the runtime's task begins, and ends only after.
class RemovalWindow final : public recovery::ManagedProductCare {
 public:
  RemovalWindow(UpdateRuntime& runtime, TaskPause& pause) : runtime_(runtime), pause_(pause) {}
  std::shared_ptr<const ManagedRootContext> managed_root() const override { return runtime_.managed_root(); }
  const recovery::RecoveryProfile& recovery_profile() const override { return runtime_.recovery_profile(); }
  std::filesystem::path download_ca_file() const override { return runtime_.download_ca_file(); }
  bool update_state_restore(const std::optional<records::UpdateJournalRecord>& journal, std::uint64_t now_seconds,
                            bool clear_pending_job) override {
    pause_.start_pass(runtime_);
    const bool refused = runtime_.update_state_restore(journal, now_seconds, clear_pending_job);
    pause_.finish_pass();
    return refused;
  }
  bool install_job_running() const override { return runtime_.install_job_running(); }
  std::unique_lock<std::mutex> removal_hold() override { return runtime_.removal_hold(); }
  std::optional<records::ReleaseManifest> fed_release() override { return runtime_.fed_release(); }

 private:
  UpdateRuntime& runtime_;
  TaskPause& pause_;
};

// Remove app while the runtime's task is busy with a confirmed release (in the launcher it runs
// on its own thread): an update confirmed whose job has not started yet, and an install whose
// job ended but was not yet settled. The user is told "uninstalled", nothing is installed behind
// that answer, and the first read after it offers Install, which works.
TEST_F(RuntimePathsTest, RemovalWhileTheTaskIsBusyWithAConfirmedRelease) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> installed_before;  // by an earlier session
    std::uint64_t confirmed;
  };
  const Case cases[] = {
      {"an update confirmed, its job not started", 3, 4},
      {"an install whose job ended, not yet settled", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    if (c.installed_before) {
      auto world = next_start(*c.installed_before);
      ASSERT_TRUE(world);
      ASSERT_EQ(world->install_offered(*c.installed_before), "");
      ASSERT_TRUE(world->stop());
    }
    TaskPause pause;
    auto world = std::make_unique<LauncherWorld>(shelf, c.confirmed, updates, data);
    ASSERT_TRUE(world->start(pause));
    UpdateRuntime& runtime = world->runtime();
    ASSERT_TRUE(runtime.task_pass());
    ASSERT_EQ(kind(runtime.confirm(c.confirmed)), K::RestartRequired);
    if (!c.installed_before) {
      ASSERT_TRUE(runtime.task_pass());
      const auto ended = world->wait_for_job_end();
      ASSERT_TRUE(ended && ended->state == ManagedJobState::Installed);
    }

    RemovalWindow window(runtime, pause);
    records::RecoveryAction removal;
    removal.kind = records::RecoveryActionKind::Uninstall;
    const auto answer = recovery::managed_product_recover_action(window, removal);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, "uninstalled");
    const auto first_read = runtime.product_detail();
    ASSERT_TRUE(first_read);
    EXPECT_EQ(first_read->installed_version, std::nullopt);
    EXPECT_TRUE(first_read->can_prepare) << "no Install on the first read after the removal";

    ASSERT_TRUE(testing::eventually([&] { return !runtime.install_job_running(); }, std::chrono::seconds(120),
                                    std::chrono::milliseconds(20)));
    EXPECT_EQ(world->installed_version(), std::nullopt) << "a build was installed after \"uninstalled\"";
    EXPECT_FALSE(fs::exists(root() / "current.json"));
    EXPECT_EQ(world->install_offered(c.confirmed), "");
    EXPECT_TRUE(world->stop());
  }
}

// Remove app before the session's feed ever answered (the launcher has just started, its task
// has not checked yet): the first read after the removal offers Install all the same, for the
// installed release the feed still names and for an update an earlier session was offered
// (which that read shows available), and the install goes through.
TEST_F(RuntimePathsTest, RemovalBeforeTheFeedAnsweredOffersInstall) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> seen_before;  // what the feed offered the session before
    std::uint64_t offered;
  };
  const Case cases[] = {
      {"the feed names the installed release", std::nullopt, 3},
      {"an update offered in the session before", 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    {
      auto world = next_start(3);
      ASSERT_TRUE(world);
      ASSERT_EQ(world->install_offered(3), "");
      ASSERT_TRUE(world->stop());
    }
    if (c.seen_before) {
      auto world = next_start(*c.seen_before);
      ASSERT_TRUE(world);
      ASSERT_TRUE(world->runtime().task_pass());
      ASSERT_EQ(kind(world->runtime().status()), K::OrdinaryAvailable);
      ASSERT_TRUE(world->stop());
    }
    auto world = next_start(c.offered);
    ASSERT_TRUE(world);
    EXPECT_EQ(world->installed_version(), "0.2.15");
    EXPECT_EQ(world->uninstall(), "");
    EXPECT_EQ(world->install_offered(c.offered), "");
    EXPECT_TRUE(world->stop());
  }
}

// Each update keeps the build it replaced, for a rollback, and no older one: three installs
// leave two builds. The removal takes both.
TEST_F(RuntimePathsTest, UpdatesKeepAtMostTwoBuilds) {
  std::string replaced;
  for (std::uint64_t sequence : {3, 4, 5}) {
    SCOPED_TRACE(sequence);
    auto world = next_start(sequence);
    ASSERT_TRUE(world);
    ASSERT_EQ(world->install_offered(sequence), "");
    std::set<std::string> expected{current_folder()};
    if (!replaced.empty()) expected.insert(replaced);
    EXPECT_EQ(version_folders(), expected);
    replaced = current_folder();
    EXPECT_TRUE(world->stop());
  }
  auto world = next_start(5);
  ASSERT_TRUE(world);
  ASSERT_TRUE(world->runtime().task_pass());
  EXPECT_EQ(world->uninstall(), "");
  EXPECT_TRUE(version_folders().empty());
  EXPECT_TRUE(world->stop());
}

// What an older launcher left in "versions" goes at the next opening, by our names and files
// only: a folder with a file of someone else's and a name of another form stay; a link named as
// a build is taken away as a link, and what it points to is untouched.
TEST_F(RuntimePathsTest, OpeningRemovesOldBuildsButNoStrangers) {
  {
    auto world = next_start(3);
    ASSERT_TRUE(world);
    ASSERT_EQ(world->install_offered(3), "");
    EXPECT_TRUE(world->stop());
  }
  {
    auto world = next_start(4);
    ASSERT_TRUE(world);
    ASSERT_EQ(world->install_offered(4), "");
    EXPECT_TRUE(world->stop());
  }
  const fs::path versions = root() / "versions";
  // A copy of the current build's folder, files and modes alike, under another name.
  const fs::path current = versions / current_folder();
  const auto build_like = [&](const fs::path& folder, bool stranger_file) {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    for (const char* file : {"corvane-overlay.exe", "release.json"}) fs::copy_file(current / file, folder / file);
    if (stranger_file) testing::write_file(folder / "notes.txt", "mine");
  };
  const std::string hex(64, 'a');
  build_like(versions / ("1-" + hex), false);  // an old build of ours
  build_like(versions / ("2-" + hex), true);   // holds a file that is not ours
  build_like(home.root() / "elsewhere", false);
  fs::create_directory_symlink(home.root() / "elsewhere", versions / ("7-" + hex));
  build_like(versions / ("01-" + hex), false);  // not a name we give
  const std::set<std::string> kept = version_folders();

  auto world = next_start(4);
  ASSERT_TRUE(world);
  std::set<std::string> expected = kept;
  expected.erase("1-" + hex);
  expected.erase("7-" + hex);
  EXPECT_EQ(version_folders(), expected);
  EXPECT_TRUE(fs::exists(home.root() / "elsewhere" / "corvane-overlay.exe"));
  EXPECT_EQ(world->verify("0.2.16"), "");
  EXPECT_TRUE(world->stop());
}

}  // namespace
}  // namespace zel::update
