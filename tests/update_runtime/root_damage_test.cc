// Damage the launcher did not cause: a record, lock file or folder of the managed root emptied,
// cut short, overwritten, with a byte flipped, removed, or with a folder, a FIFO or a link in its
// place, or made unreadable, while the launcher was stopped. The oracle is the user's: the next
// start builds the update runtime, Check files tells the truth, Repair mends the build from its
// release, Remove app goes through, Install works after it, and a launch is admitted only for a
// build that verifies; the accepted floor never goes down.
//
// By default each target takes a sample of the damage kinds; ZEL_DAMAGE_SWEEP=all visits every
// target with every kind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "os/user.h"
#include "storage/named_lock.h"
#include "support/fault_file_system.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "recovery/product_recovery.h"
#include "update/accepted_sequence.h"
#include "update/install_files.h"
#include "update_runtime/launcher_world.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;

enum class Damage { Emptied, Truncated, Garbage, Flipped, Removed, Folder, Fifo, Link, NoAccess };

constexpr Damage kAllDamage[] = {Damage::Emptied, Damage::Truncated, Damage::Garbage, Damage::Flipped, Damage::Removed,
                                 Damage::Folder,  Damage::Fifo,      Damage::Link,    Damage::NoAccess};

const char* damage_name(Damage damage) {
  switch (damage) {
    case Damage::Emptied: return "emptied";
    case Damage::Truncated: return "truncated";
    case Damage::Garbage: return "garbage";
    case Damage::Flipped: return "one byte flipped";
    case Damage::Removed: return "removed";
    case Damage::Folder: return "a folder in its place";
    case Damage::Fifo: return "a FIFO in its place";
    case Damage::Link: return "a link in its place";
    case Damage::NoAccess: return "mode 000";
  }
  return "?";
}


// The installed build (its release record and executable) survives the damage, or is gone.
enum class Build { Intact, RecordDamaged, Gone };

struct Target {
  const char* name;
  // A folder: emptied is its contents gone, garbage a file in its place; a flipped byte or a cut
  // has no folder form.
  bool folder;
  // Holds nothing at rest (the lock, the staging folder): emptying or cutting it changes nothing.
  bool empty;
  // The kind the default run visits; together the targets' kinds are every kind at least once.
  Damage sampled;
  // The kind, and the step of an update job (an index into kJobSteps), the default run visits
  // in the middle of an update: one the recovery there has to take up, not one the opening
  // already mends at rest.
  struct {
    Damage damage;
    std::size_t step;
  } sampled_mid_job;
  // Its name, in the root or in the installed build's folder.
  std::string entry;
  bool in_build;
  Build build;

  fs::path where(const fs::path& root, const fs::path& build_folder) const {
    return (in_build ? build_folder : root) / entry;
  }
};

// The name of one of the root's named lock files, as the launcher makes it for this user.
std::string named_lock(const storage::NamedLockKind& kind, std::string_view id) {
  return storage::lock_file_name(os::current_user_sid(), kind.kind,
                                 std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
}

const Target kTargets[] = {
    {"pointer", false, false, Damage::Garbage, {Damage::Garbage, 1}, "current.json", false, Build::Intact},
    {"transaction", false, false, Damage::Truncated, {Damage::Folder, 1}, "managed-install.v1.json", false,
     Build::Intact},
    {"accepted sequence", false, false, Damage::Removed, {Damage::Removed, 2}, "accepted-sequence.v1.json", false,
     Build::Intact},
    {"update journal", false, false, Damage::Link, {Damage::Link, 2}, "update-journal.v1.json", false, Build::Intact},
    {"fence", false, false, Damage::Flipped, {Damage::Flipped, 1}, "managed-root.v1.json", false, Build::Intact},
    {"lock", false, true, Damage::Fifo, {Damage::Fifo, 1}, "managed-root.v1.lock", false, Build::Intact},
    {"job lock", false, true, Damage::Folder, {Damage::Fifo, 0}, named_lock(storage::kManagedJobLock,
     storage::kManagedJobLockId), false, Build::Intact},
    {"publication lock", false, true, Damage::Link, {Damage::Folder, 2}, named_lock(storage::kManagedInstallLock,
     storage::kManagedInstallLockId), false, Build::Intact},
    {"journal lock", false, true, Damage::Fifo, {Damage::Link, 1}, named_lock(storage::kUpdateJournalLock,
     storage::kUpdateJournalLockId), false, Build::Intact},
    {"release record", false, false, Damage::Folder, {Damage::Folder, 0}, "release.json", true, Build::RecordDamaged},
    {"staging folder", true, true, Damage::NoAccess, {Damage::NoAccess, 0}, "staging", false, Build::Intact},
    {"versions folder", true, false, Damage::Emptied, {Damage::Emptied, 0}, "versions", false, Build::Gone},
};

// An empty owner-only folder or a FIFO in the place of what lies at path.
void replace_with(const fs::path& path, Damage damage) {
  fs::remove_all(path);
  if (damage == Damage::Fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return;
  }
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

void damage_file(const fs::path& path, Damage damage, const fs::path& outside) {
  const auto size = fs::exists(fs::symlink_status(path)) ? fs::file_size(path) : 0;
  switch (damage) {
    case Damage::Emptied: fs::resize_file(path, 0); break;
    case Damage::Truncated: fs::resize_file(path, size / 2); break;
    case Damage::Garbage: {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << "\x89garbage\x01\x02 not a record";
      break;
    }
    case Damage::Flipped: {
      if (size == 0) {  // the lock holds no byte: one appears
        std::ofstream(path, std::ios::binary) << '\x01';
        break;
      }
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(size / 2));
      const char c = static_cast<char>(file.get());
      file.seekp(static_cast<std::streamoff>(size / 2));
      file.put(static_cast<char>(c ^ 0x04));
      break;
    }
    case Damage::Removed: fs::remove(path); break;
    case Damage::Folder:
    case Damage::Fifo: ASSERT_NO_FATAL_FAILURE(replace_with(path, damage)); break;
    case Damage::Link:
      fs::copy_file(path, outside, fs::copy_options::overwrite_existing);
      fs::remove(path);
      fs::create_symlink(outside, path);
      break;
    case Damage::NoAccess: fs::permissions(path, fs::perms::none, fs::perm_options::replace); break;
  }
}

void damage_folder(const fs::path& path, Damage damage, const fs::path& outside) {
  switch (damage) {
    case Damage::Emptied:
      for (const auto& entry : fs::directory_iterator(path)) fs::remove_all(entry.path());
      break;
    case Damage::Garbage:
      fs::remove_all(path);
      zel::testing::write_file(path, "not a folder");
      break;
    case Damage::Removed: fs::remove_all(path); break;
    case Damage::Folder:  // a new, empty folder in its place
    case Damage::Fifo: ASSERT_NO_FATAL_FAILURE(replace_with(path, damage)); break;
    case Damage::Link:
      fs::remove_all(outside);
      fs::rename(path, outside);
      fs::create_directory_symlink(outside, path);
      break;
    case Damage::NoAccess: fs::permissions(path, fs::perms::none, fs::perm_options::replace); break;
    case Damage::Truncated:
    case Damage::Flipped: break;
  }
}

bool applies(const Target& target, Damage damage) {
  if (target.folder && (damage == Damage::Truncated || damage == Damage::Flipped)) return false;
  return !target.empty || (damage != Damage::Emptied && damage != Damage::Truncated);
}

bool full_sweep() {
  const char* request = std::getenv("ZEL_DAMAGE_SWEEP");
  return request != nullptr && std::string_view(request) == "all";
}

// The kinds a target is visited with: all that apply when ZEL_DAMAGE_SWEEP=all, else its sample.
std::vector<Damage> kinds_for(const Target& target, Damage sampled) {
  if (!full_sweep()) return {sampled};
  std::vector<Damage> kinds;
  for (Damage damage : kAllDamage)
    if (applies(target, damage)) kinds.push_back(damage);
  return kinds;
}

// Damages the root once, as the job is about to rename onto a chosen name: between two of its
// steps, while the launcher runs.
class DamageBeforeRename final : public zel::testing::FaultInjectingFileSystem {
 public:
  DamageBeforeRename(std::function<bool(std::string_view)> at, std::function<void()> damage)
      : at_(std::move(at)), damage_(std::move(damage)) {}
  os::SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                               unsigned flags) override {
    if (armed.load() && !done.load() && at_(new_name)) {
      done = true;
      damage_();
    }
    return FaultInjectingFileSystem::renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags);
  }
  std::atomic<bool> armed{false};
  std::atomic<bool> done{false};

 private:
  std::function<bool(std::string_view)> at_;
  std::function<void()> damage_;
};


// The name a build's folder takes in "versions": "<sequence>-<sha256>".
bool at_version_folder(std::string_view name) {
  const std::size_t hyphen = name.find('-');
  return hyphen != std::string_view::npos && name.size() == hyphen + 1 + 64;
}

bool at_pointer(std::string_view name) { return name == "current.json"; }
bool at_transaction(std::string_view name) { return name == "managed-install.v1.json"; }

// The steps of an update job between which the launcher can stop, each known by the name its
// next rename takes.
struct JobStep {
  const char* name;
  bool (*at)(std::string_view);
};

const JobStep kJobSteps[] = {
    {"as the attempt is first recorded", at_transaction},
    {"as the build moves into versions", at_version_folder},
    {"as the pointer moves to it", at_pointer},
};

class RootDamage : public ::testing::Test {
 protected:
  RootDamage() {
    shelf.add(zel::testing::read_file(fs::path(ZEL_CATALOG_FIXTURES) / "program"), 3, "0.2.15");
    shelf.add(zel::testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_next"), 4, "0.2.16");
  }

  // A permission the test took away must not keep the temporary home from going.
  void TearDown() override { give_back_access(); }

  void give_back_access() {
    std::error_code error;
    if (!fs::exists(home.root(), error)) return;
    for (auto it = fs::recursive_directory_iterator(home.root(), fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_symlink(error)) ::chmod(it->path().c_str(), it->is_directory(error) ? 0700 : 0600);
    }
    ::chmod(home.root().c_str(), 0700);
  }

  void reset_home() {
    give_back_access();
    fs::remove_all(home.data());
    fs::remove_all(outside());
    fs::create_directories(home.data() / "Corvane");
    ::chmod((home.data() / "Corvane").c_str(), 0700);
  }

  fs::path outside() const { return home.root() / "outside"; }

  fs::path build_folder(std::uint64_t sequence) const {
    return root / "versions" / (std::to_string(sequence) + "-" + shelf.at(sequence).manifest.artifact.sha256);
  }

  // 0.2.15 installed and then updated to 0.2.16 by a launcher that ended normally.
  void install_two_builds() {
    reset_home();
    LauncherWorld world(shelf, 3, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
    ASSERT_EQ(world.install_offered(3), "");
    world.stop();
    LauncherWorld next(shelf, 4, updates, home.data());
    ASSERT_TRUE(next.start(os::LinuxFileSystem::instance()));
    ASSERT_EQ(next.install_offered(4), "");
    ASSERT_TRUE(next.stop());
  }

  // The build's release record still holds the release it was installed from.
  bool release_record_stands(std::uint64_t sequence) const {
    const fs::path path = build_folder(sequence) / "release.json";
    if (!fs::is_regular_file(fs::symlink_status(path))) return false;
    return records::parse_release_manifest(zel::testing::read_file(path)) == shelf.at(sequence).manifest;
  }

  std::uint64_t floor_on_disk() {
    auto record = records::deserialize_accepted_sequence(zel::testing::read_file(root / "accepted-sequence.v1.json"));
    return record ? record->greatest_accepted_sequence : 0;
  }

  // "Remove app": the build and its records go, and nothing is installed any more.
  static StepProblem remove_app(LauncherWorld& world) {
    records::RecoveryAction action;
    action.kind = records::RecoveryActionKind::Uninstall;
    const auto answer = recovery::managed_product_recover_action(world.runtime(), action);
    if (!answer) return "Remove app answered " + std::string(recovery::kRecoveryErrorWords.to_string(answer.error().error));
    if (answer->status != "uninstalled") return "Remove app answered " + answer->status;
    if (world.installed_version()) return "the build is still shown after Remove app";
    return {};
  }

  // The user's way on from what the start shows. The installed build, if any, is checked (its
  // first answer `first`; none: whichever the damage left, told truly), repaired, checked again,
  // launched and removed; the floor has not gone down; the update is installed, checked,
  // launched and removed. A build that needs repair while its release record is gone and the
  // feed serves another release cannot be repaired: Repair says so, and the user removes it.
  void way_on(LauncherWorld& world, const char* first) {
    if (const auto version = world.installed_version()) {
      bool needs_repair = first != nullptr && std::string_view(first) == "repairRequired";
      if (first != nullptr) {
        EXPECT_EQ(world.verify(*version, first), "");
      } else if (!world.verify(*version, "verified").empty()) {
        EXPECT_EQ(world.verify(*version, "repairRequired"), "");
        needs_repair = true;
      }
      if (needs_repair && *version != "0.2.16" && !release_record_stands(3)) {
        EXPECT_NE(world.repair(), "") << "a build was repaired without its release";
        EXPECT_NE(world.launch(), "") << "a build that needs repair was launched";
      } else {
        EXPECT_EQ(world.repair(), "");
        EXPECT_EQ(world.verify(*version), "");
        EXPECT_EQ(world.launch(), "");
      }
      EXPECT_EQ(remove_app(world), "");
    }
    EXPECT_GE(floor_on_disk(), 4u) << "the floor went down";
    EXPECT_EQ(world.install_offered(4), "");
    EXPECT_EQ(world.verify("0.2.16"), "");
    EXPECT_EQ(world.launch(), "");
    EXPECT_EQ(remove_app(world), "");
  }

  // The user goes on from the damaged root: every step they take works and tells the truth.
  void user_goes_on(const Target& target, Damage damage) {
    LauncherWorld world(shelf, 4, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
    ASSERT_TRUE(world.runtime().task_pass());  // the start's look at the feed
    // A mode taken away is given back at the opening: the build stands as it was.
    const Build build = damage == Damage::NoAccess ? Build::Intact : target.build;
    if (build == Build::Gone) {
      EXPECT_EQ(world.installed_version(), std::nullopt);
      way_on(world, nullptr);
    } else {
      EXPECT_EQ(world.installed_version(), "0.2.16");
      way_on(world, build == Build::Intact ? "verified" : "repairRequired");
    }
    EXPECT_EQ(world.install_offered(4), "");
    EXPECT_TRUE(world.stop()) << "the exit was not clean";

    // And the start after that is an ordinary one.
    LauncherWorld again(shelf, 4, updates, home.data());
    ASSERT_TRUE(again.start(os::LinuxFileSystem::instance())) << "the start after the way on was startupUnavailable";
    EXPECT_EQ(again.verify("0.2.16"), "");
    EXPECT_TRUE(again.stop());
  }

  // 0.2.16 installed over 0.2.15, the damage done while the launcher is stopped, and the way on.
  void damaged_at_rest(const Target& target, Damage damage) {
    ASSERT_NO_FATAL_FAILURE(install_two_builds());
    const fs::path where = target.where(root, build_folder(4));
    if (target.folder) {
      ASSERT_NO_FATAL_FAILURE(damage_folder(where, damage, outside()));
    } else {
      ASSERT_NO_FATAL_FAILURE(damage_file(where, damage, outside()));
    }
    ASSERT_NO_FATAL_FAILURE(user_goes_on(target, damage));
  }

  // 0.2.15 installed, then the update to 0.2.16 with the damage done at one of its steps, its
  // health check as `check` has it; then the next start, whose check passes, and the way on.
  // `answer`: what the job must end with, the update then still installed.
  void damaged_during_update(const JobStep& step, const Target& target, Damage damage,
                             FakeHealthLauncher::Script check = FakeHealthLauncher::Script::Passed,
                             const char* answer = nullptr) {
    reset_home();
    {
      LauncherWorld world(shelf, 3, updates, home.data());
      ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
      ASSERT_EQ(world.install_offered(3), "");
      ASSERT_TRUE(world.stop());
    }
    {
      const fs::path where = target.where(root, build_folder(3));
      DamageBeforeRename layer(step.at, [&] { damage_file(where, damage, outside()); });
      LauncherWorld world(shelf, 4, updates, home.data());
      ASSERT_TRUE(world.start(layer, check));
      layer.armed = true;
      const StepProblem ended = world.install_offered(4);  // without an answer: whatever the damage made of it
      if (answer != nullptr) {
        EXPECT_EQ(ended, answer);
        EXPECT_EQ(world.installed_version(), "0.2.16");
      }
      (void)world.stop();
      ASSERT_TRUE(layer.done) << "the job never came to the step";
    }
    LauncherWorld world(shelf, 4, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
    // An update confirmed before the damage goes on first, as at every start.
    ASSERT_EQ(world.finish_confirmed(), "");
    way_on(world, nullptr);
    EXPECT_TRUE(world.stop());
  }

  zel::testing::TempHome home;
  fs::path updates = home.data() / "gg.corvane.launcher" / "updates";
  fs::path root = updates / "corvane-overlay";
  ReleaseShelf shelf;
};

// What the opening must not mend: a root another launcher holds open, or a link in the root's
// place. Both still give startupUnavailable and leave the root as it is.
TEST_F(RootDamage, ARootInUseOrALinkIsNotMended) {
  ASSERT_NO_FATAL_FAILURE(install_two_builds());
  {
    LauncherWorld first(shelf, 4, updates, home.data());
    ASSERT_TRUE(first.start(os::LinuxFileSystem::instance()));
    LauncherWorld second(shelf, 4, updates, home.data());
    EXPECT_FALSE(second.start(os::LinuxFileSystem::instance())) << "a second launcher opened the root";
    EXPECT_EQ(first.verify("0.2.16"), "");
    EXPECT_TRUE(first.stop());
  }
  fs::rename(root, outside());
  fs::create_directory_symlink(outside(), root);
  const std::string fence = zel::testing::read_file(outside() / "managed-root.v1.json");
  LauncherWorld world(shelf, 4, updates, home.data());
  EXPECT_FALSE(world.start(os::LinuxFileSystem::instance())) << "a root that is a link was opened";
  EXPECT_EQ(zel::testing::read_file(outside() / "managed-root.v1.json"), fence);
  EXPECT_TRUE(fs::is_symlink(root));
}

TEST_F(RootDamage, UserGoesOnAfterDamageWhileStopped) {
  for (const Target& target : kTargets) {
    for (Damage damage : kinds_for(target, target.sampled)) {
      SCOPED_TRACE(std::string(target.name) + ", " + damage_name(damage));
      // A case that fails leaves the others to run.
      EXPECT_NO_FATAL_FAILURE(damaged_at_rest(target, damage));
    }
  }
}


// An update from 0.2.15 to 0.2.16 whose root is damaged between two of its steps: as it
// records the attempt, as its new build moves into "versions" (its intent recorded, the pointer
// not yet moved) and as the pointer moves to it. Whatever the job then came to, the next start
// serves the user, who checks, repairs, launches and removes what is installed, and installs
// the update again.
TEST_F(RootDamage, UserGoesOnAfterDamageBetweenTheStepsOfAJob) {
  const bool sweep = full_sweep();
  for (std::size_t step = 0; step < std::size(kJobSteps); ++step) {
    for (const Target& target : kTargets) {
      if (target.folder || (!sweep && step != target.sampled_mid_job.step)) continue;
      for (Damage damage : kinds_for(target, target.sampled_mid_job.damage)) {
        SCOPED_TRACE(std::string(target.name) + ", " + damage_name(damage) + ", " + kJobSteps[step].name);
        EXPECT_NO_FATAL_FAILURE(damaged_during_update(kJobSteps[step], target, damage));
      }
    }
  }
}

// The build an update began from loses its release record as the pointer moves: there is nothing
// verified to go back to. Its health check passes, fails or cannot run; that build is never
// published again, the update stays installed, the job's answer says what became of it, and the
// next start serves the user.
TEST_F(RootDamage, UserGoesOnWhenAnUpdateHasNothingToGoBackTo) {
  const Target& record = *std::ranges::find(kTargets, Build::RecordDamaged, &Target::build);
  const JobStep& step = *std::ranges::find(kJobSteps, &at_pointer, &JobStep::at);
  const struct {
    FakeHealthLauncher::Script check;
    const char* answer;
  } kChecks[] = {
      {FakeHealthLauncher::Script::Passed, ""},
      // Started and failed: kept, as a build that failed its check.
      {FakeHealthLauncher::Script::OriginalFailed, "the job ended failed (repairRequired)"},
      // Could not run: the next start's job takes the check up again.
      {FakeHealthLauncher::Script::Deferred, "the job ended failed (unavailable)"},
      {FakeHealthLauncher::Script::CheckFailed, "the job ended failed (recoveryFailed)"},
  };
  for (const auto& check : kChecks) {
    for (Damage damage : {Damage::Garbage, Damage::Removed}) {
      SCOPED_TRACE(std::string(*check.answer ? check.answer : "installed") + ", " + damage_name(damage));
      EXPECT_NO_FATAL_FAILURE(damaged_during_update(step, record, damage, check.check, check.answer));
    }
  }
}

// A failing disk: one byte in the middle of one file reads back other than it was written,
// while the file keeps its stamp (size, times, inode). Only a read that covers that byte sees it.
class FailingDiskFile final : public zel::testing::FaultInjectingFileSystem {
 public:
  os::SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    auto n = FaultInjectingFileSystem::read(fd, buffer);
    if (n && offset >= 0) spoil(fd, buffer.first(*n), static_cast<std::uint64_t>(offset));
    return n;
  }
  os::SysResult<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    auto n = FaultInjectingFileSystem::pread(fd, buffer, offset);
    if (n) spoil(fd, buffer.first(*n), offset);
    return n;
  }

  // The file whose reads go wrong, known by its stamp: a new file that takes its inode number
  // after it is gone reads as written.
  void damage(const fs::path& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::lock_guard lock(mutex_);
    damaged_ = st;
  }

 private:
  void spoil(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset) const {
    if (!damaged(fd)) return;
    const auto middle = static_cast<std::uint64_t>(damaged_size()) / 2;
    if (middle >= offset && middle < offset + bytes.size()) bytes[middle - offset] ^= 0x20;
  }
  off_t damaged_size() const {
    std::lock_guard lock(mutex_);
    return damaged_ ? damaged_->st_size : 0;
  }
  bool damaged(int fd) const {
    struct stat st {};
    std::lock_guard lock(mutex_);
    return damaged_ && ::fstat(fd, &st) == 0 && st.st_ino == damaged_->st_ino && st.st_dev == damaged_->st_dev &&
           st.st_size == damaged_->st_size && st.st_mtim.tv_sec == damaged_->st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == damaged_->st_mtim.tv_nsec;
  }
  mutable std::mutex mutex_;
  std::optional<struct stat> damaged_;
};

// Check files and Repair read the executable whole each time the user asks: a file the disk
// gives back damaged, its stamp unchanged since the last check, is found, refused for a launch
// and rewritten by Repair.
TEST_F(RootDamage, CheckAndRepairFindAFileDamagedWithoutANewStamp) {
  reset_home();
  FailingDiskFile disk;
  LauncherWorld world(shelf, 3, updates, home.data());
  ASSERT_TRUE(world.start(disk));
  ASSERT_EQ(world.install_offered(3), "");
  ASSERT_EQ(world.verify("0.2.15"), "");
  ASSERT_EQ(world.launch(), "");

  struct stat st {};
  ASSERT_EQ(::stat((build_folder(3) / "corvane-overlay.exe").c_str(), &st), 0);
  ASSERT_NO_FATAL_FAILURE(disk.damage(build_folder(3) / "corvane-overlay.exe"));
  EXPECT_EQ(world.verify("0.2.15", "repairRequired"), "");
  EXPECT_NE(world.launch(), "") << "a damaged build was let through";
  EXPECT_EQ(world.repair(), "");
  struct stat repaired {};
  ASSERT_EQ(::stat((build_folder(3) / "corvane-overlay.exe").c_str(), &repaired), 0);
  EXPECT_NE(repaired.st_ino, st.st_ino) << "Repair rewrote nothing";
  EXPECT_EQ(world.verify("0.2.15"), "");
  EXPECT_EQ(world.launch(), "");
  EXPECT_TRUE(world.stop());
}

}  // namespace
}  // namespace zel::update
