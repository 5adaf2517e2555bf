// The fixture of the tests of damage the launcher did not cause: a temporary home whose managed
// root the launcher's install side works on (LauncherWorld), the releases 0.2.15 (sequence 3)
// and 0.2.16 (sequence 4), the kinds of damage a disk, a cleaner or the user leaves on an entry,
// and the user's oracle: Check files tells the truth, Reinstall mends the build from its
// release, a launch is let through for a build that verifies, Remove app goes through, Install
// works after it, the accepted floor never goes down, and nothing outside the root changes.
//
// The tests run as a user other than root when started as root: a mode taken away then counts as
// it does for a user, and root's powers are taken back only to make a device node.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/root_table.h"
#include "recovery/product_recovery.h"
#include "support/fault_file_system.h"
#include "support/same_user_reader.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "update_runtime/launcher_world.h"

namespace zel::update {

namespace damage_fs = std::filesystem;

enum class Damage {
  Emptied,
  Truncated,
  Garbage,
  Flipped,
  Removed,
  Fifo,
  Socket,
  Device,
  DanglingLink,
  SelfLink,
  LinkToOutsideFile,
  LinkToOutsideFolder,
  HardLinkToOutsideFile,
  Folder,
  NoAccess,
};

inline constexpr Damage kAllDamage[] = {
    Damage::Emptied,   Damage::Truncated,    Damage::Garbage,           Damage::Flipped,
    Damage::Removed,   Damage::Fifo,         Damage::Socket,            Damage::Device,
    Damage::DanglingLink, Damage::SelfLink, Damage::LinkToOutsideFile, Damage::LinkToOutsideFolder,
    Damage::HardLinkToOutsideFile, Damage::Folder, Damage::NoAccess,
};

inline const char* damage_name(Damage damage) {
  switch (damage) {
    case Damage::Emptied: return "emptied";
    case Damage::Truncated: return "cut short";
    case Damage::Garbage: return "garbage";
    case Damage::Flipped: return "one byte flipped";
    case Damage::Removed: return "removed";
    case Damage::Fifo: return "a FIFO in its place";
    case Damage::Socket: return "a socket in its place";
    case Damage::Device: return "a device node in its place";
    case Damage::DanglingLink: return "a dangling link in its place";
    case Damage::SelfLink: return "a link to itself in its place";
    case Damage::LinkToOutsideFile: return "a link to an outside file in its place";
    case Damage::LinkToOutsideFolder: return "a link to an outside folder in its place";
    case Damage::HardLinkToOutsideFile: return "a second name of an outside file in its place";
    case Damage::Folder: return "a folder in its place";
    case Damage::NoAccess: return "mode 000";
  }
  return "?";
}

// The launcher's user: another than root when the tests start as root, with root kept as the
// saved user so that a device node can be made. Process-wide: set before any world starts.
class LauncherUser {
 public:
  LauncherUser() {
    if (::geteuid() != 0) return;
    dropped_ = ::setresgid(zel::testing::kOtherUid, zel::testing::kOtherUid, 0) == 0 &&
               ::setresuid(zel::testing::kOtherUid, zel::testing::kOtherUid, 0) == 0;
  }
  ~LauncherUser() {
    if (!dropped_) return;
    (void)::setresuid(0, 0, 0);
    (void)::setresgid(0, 0, 0);
  }
  LauncherUser(const LauncherUser&) = delete;
  LauncherUser& operator=(const LauncherUser&) = delete;

  // Runs `make` as root, when root is to be had; false otherwise.
  bool as_root(const std::function<bool()>& make) const {
    if (!dropped_ || ::seteuid(0) != 0) return false;
    const bool made = make();
    return ::seteuid(zel::testing::kOtherUid) == 0 && made;
  }

 private:
  bool dropped_ = false;
};

// A file outside the root with the bytes a damaged entry held (so that reading through a link to
// it would look right), and a folder with a file in it, each with a mode of its own: after the way
// on they must be as they were.
struct Outside {
  damage_fs::path file;
  damage_fs::path folder;
  std::string bytes;
  mode_t file_mode = 0644;
  mode_t folder_mode = 0755;

  // Empty when both are as they were, else what changed.
  std::string changed() const {
    std::string problem;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "the outside file is gone";
    if ((st.st_mode & 07777) != file_mode) problem += "the outside file's mode changed; ";
    if (zel::testing::read_file(file) != bytes) problem += "the outside file's bytes changed; ";
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return problem + "the outside folder is gone";
    if ((st.st_mode & 07777) != folder_mode) problem += "the outside folder's mode changed; ";
    if (zel::testing::read_file(folder / "kept.txt") != "kept") problem += "the outside folder's file changed; ";
    return problem;
  }
};

class RootDamageTest : public ::testing::Test {
 protected:
  RootDamageTest() {
    shelf.add(zel::testing::read_file(damage_fs::path(ZEL_CATALOG_FIXTURES) / "program"), 3, "0.2.15");
    shelf.add(zel::testing::read_file(damage_fs::path(ZEL_UPDATE_FIXTURES) / "program_next"), 4, "0.2.16");
  }

  void SetUp() override {
    if (::geteuid() == 0) {
      ASSERT_TRUE(zel::testing::give_tree_to(home.root(), zel::testing::kOtherUid));
    }
    user.emplace();
  }

  // A permission the test took away must not keep the temporary home from going.
  void TearDown() override {
    give_back_access();
    user.reset();
  }

  void give_back_access() {
    std::error_code error;
    if (!damage_fs::exists(home.root(), error)) return;
    for (auto it = damage_fs::recursive_directory_iterator(home.root(),
                                                           damage_fs::directory_options::skip_permission_denied, error);
         it != damage_fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_symlink(error)) ::chmod(it->path().c_str(), it->is_directory(error) ? 0700 : 0600);
    }
    ::chmod(home.root().c_str(), 0700);
  }

  void reset_home() {
    give_back_access();
    damage_fs::remove_all(home.data());
    damage_fs::remove_all(outside_root());
    damage_fs::create_directories(home.data() / "Corvane");
    ::chmod((home.data() / "Corvane").c_str(), 0700);
  }

  damage_fs::path outside_root() const { return home.root() / "outside"; }

  damage_fs::path build_folder(std::uint64_t sequence) const {
    return root / "versions" / (std::to_string(sequence) + "-" + shelf.at(sequence).manifest.artifact.sha256);
  }

  // The outside file (holding `bytes`) and folder, made afresh; a second entry's own in the
  // folder `tag` of the outside, where two entries are damaged together.
  Outside make_outside(std::string bytes, std::string_view tag = {}) {
    const damage_fs::path base = tag.empty() ? outside_root() : outside_root() / tag;
    Outside outside{base / "file", base / "folder", std::move(bytes)};
    damage_fs::remove_all(base);
    damage_fs::create_directories(outside.folder);
    zel::testing::write_file(outside.file, outside.bytes, outside.file_mode);
    zel::testing::write_file(outside.folder / "kept.txt", "kept", 0644);
    ::chmod(outside.folder.c_str(), outside.folder_mode);
    return outside;
  }

  // 0.2.15 installed and then updated to 0.2.16 by a launcher that ended normally.
  void install_two_builds() {
    reset_home();
    install_first_build();
    LauncherWorld next(shelf, 4, updates, home.data());
    ASSERT_TRUE(next.start(os::LinuxFileSystem::instance()));
    ASSERT_EQ(next.install_offered(4), "");
    ASSERT_TRUE(next.stop());
  }

  // 0.2.15 installed by a launcher that ended normally.
  void install_first_build() {
    LauncherWorld world(shelf, 3, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
    ASSERT_EQ(world.install_offered(3), "");
    ASSERT_TRUE(world.stop());
  }

  // The build's release record still holds the release it was installed from.
  bool release_record_stands(std::uint64_t sequence) const {
    const damage_fs::path path = build_folder(sequence) / "release.json";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    return records::parse_release_manifest(zel::testing::read_file(path)) == shelf.at(sequence).manifest;
  }

  // The build's files as they are on disk: its release record and its executable, a file of one
  // name holding exactly the release's bytes. The truth Check files must tell.
  bool build_intact(std::uint64_t sequence) const {
    const damage_fs::path exe = build_folder(sequence) / "corvane-overlay.exe";
    struct stat st {};
    return release_record_stands(sequence) && ::lstat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_nlink == 1 && zel::testing::read_file(exe) == shelf.at(sequence).bytes;
  }

  std::uint64_t floor_on_disk() const {
    auto record = records::deserialize_accepted_sequence(zel::testing::read_file(root / "accepted-sequence.v1.json"));
    return record ? record->greatest_accepted_sequence : 0;
  }

  // "Remove app": the build and its records go, nothing is installed any more, and no folder of
  // a build of ours is left in "versions".
  StepProblem remove_app(LauncherWorld& world) const {
    records::RecoveryAction action;
    action.kind = records::RecoveryActionKind::Uninstall;
    const auto answer = recovery::managed_product_recover_action(world.runtime(), action);
    if (!answer) return "Remove app answered " + recovery::recovery_error_serialize(answer.error());
    if (answer->status != "uninstalled") return "Remove app answered " + answer->status;
    if (world.installed_version()) return "the build is still shown after Remove app";
    std::error_code error;
    for (const auto& entry : damage_fs::directory_iterator(root / "versions", error))
      if (catalog::version_folder_sequence(entry.path().filename().string()))
        return "Remove app answered uninstalled and left " + entry.path().filename().string();
    return {};
  }

  // The user's way on from what the launcher shows: the installed build, if any, is checked (the
  // answer must be the truth about its files), repaired, checked again, launched and removed; the
  // floor has not gone down; the update is installed, checked, launched and removed, and
  // installed once more for the next start. A build whose release record is gone while the feed
  // serves another release cannot be repaired: Repair says so, and the user removes it.
  void way_on(LauncherWorld& world) {
    // The page reads the product, and a read that found the root changed wakes the task, which
    // opens it again (and takes up an update that waits, whose job the page shows to its end);
    // the page's next read shows what the root now holds. The user's first command meets the root
    // as it is and may open it again itself: what it finds installed is the build it answers for,
    // and when it finds none, the page says so.
    (void)world.installed_version();
    EXPECT_EQ(world.finish_confirmed(), "");
    std::optional<records::RecoveryResponse> answer;
    if (world.installed_version()) {
      answer = world.check_files();
      if (!answer || !answer->version) {
        EXPECT_EQ(world.installed_version(), std::nullopt) << "Check files refused for a build still shown";
      }
    }
    if (answer && answer->version) {
      const std::optional<std::string> version = answer->version;
      EXPECT_EQ(world.installed_version(), version);
      const std::uint64_t sequence = *version == "0.2.16" ? 4 : 3;
      const bool verified = answer->status == "verified";
      if (!verified) {
        EXPECT_EQ(answer->status, "repairRequired");
      }
      EXPECT_EQ(verified, build_intact(sequence)) << "Check files did not tell the truth about " << *version;
      if (!verified && sequence == 3 && !release_record_stands(3)) {
        EXPECT_NE(world.launch(), "") << "a build that needs repair was launched";
      } else {
        EXPECT_EQ(world.repair(), "");
        EXPECT_EQ(world.verify(*version), "");
        // An update confirmed in this session still waits for the next start, and no launch
        // goes before it.
        if (!update_waits(world)) {
          EXPECT_EQ(world.launch(), "");
        }
      }
      EXPECT_EQ(remove_app(world), "");
    }
    EXPECT_GE(floor_on_disk(), 4u) << "the floor went down";
    EXPECT_EQ(world.install_offered(4), "");
    EXPECT_EQ(world.verify("0.2.16"), "");
    EXPECT_EQ(world.launch(), "");
    EXPECT_EQ(remove_app(world), "");
    EXPECT_EQ(world.install_offered(4), "");
  }

  // The start after damage done while the launcher was stopped serves the user, who goes on.
  void user_goes_on_at_the_next_start() {
    LauncherWorld world(shelf, 4, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
    ASSERT_TRUE(world.runtime().task_pass());  // the start's look at the feed
    way_on(world);
    EXPECT_TRUE(world.stop()) << "the exit was not clean";
  }

  static bool update_waits(LauncherWorld& world) {
    const auto status = world.runtime().status();
    return status && status->status == UpdateStatusKind::RestartRequired;
  }

  // The start after the way on is an ordinary one.
  void next_start_is_ordinary() {
    LauncherWorld again(shelf, 4, updates, home.data());
    ASSERT_TRUE(again.start(os::LinuxFileSystem::instance())) << "the start after the way on was startupUnavailable";
    EXPECT_EQ(again.verify("0.2.16"), "");
    EXPECT_TRUE(again.stop());
  }

  // Damages the entry at `path` (a folder when `folder`). Empty when done; otherwise why the
  // damage does not apply there (nothing to cut, flip, remove or take the mode of, or no root to
  // make a device node with).
  std::string damage(const damage_fs::path& path, Damage kind, bool folder, const Outside& outside) const {
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    const auto replace = [&] {
      std::error_code error;
      damage_fs::remove_all(path, error);
    };
    switch (kind) {
      case Damage::Emptied:
        if (folder) {
          if (!exists) damage_fs::create_directory(path);
          for (const auto& entry : damage_fs::directory_iterator(path)) damage_fs::remove_all(entry.path());
          ::chmod(path.c_str(), 0700);
        } else {
          zel::testing::write_file(path, "", exists ? st.st_mode & 07777 : 0600);
        }
        return {};
      case Damage::Truncated:
      case Damage::Flipped: {
        if (folder || !exists || !S_ISREG(st.st_mode) || st.st_size == 0) return "nothing to change";
        if (kind == Damage::Truncated) {
          damage_fs::resize_file(path, static_cast<std::uintmax_t>(st.st_size) / 2);
          return {};
        }
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(st.st_size / 2);
        const char c = static_cast<char>(file.get());
        file.seekp(st.st_size / 2);
        file.put(static_cast<char>(c ^ 0x04));
        return {};
      }
      case Damage::Garbage:
        // Over the file itself, as a failing disk does; a folder gives way to a file.
        if (!exists || !S_ISREG(st.st_mode)) replace();
        zel::testing::write_file(path, "\x89garbage\x01\x02 not a record", exists ? st.st_mode & 07777 : 0600);
        return {};
      case Damage::Removed:
        if (!exists) return "nothing to remove";
        replace();
        return {};
      case Damage::Fifo:
        replace();
        return ::mkfifo(path.c_str(), 0600) == 0 ? "" : "no FIFO could be made";
      case Damage::Socket:
        replace();
        return ::mknod(path.c_str(), S_IFSOCK | 0600, 0) == 0 ? "" : "no socket could be made";
      case Damage::Device:
        if (!user || !user->as_root([&] { return true; })) return "a device node needs root";
        replace();
        return user->as_root([&] { return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; })
                   ? ""
                   : "no device node could be made";
      case Damage::DanglingLink:
        replace();
        damage_fs::create_symlink("nowhere", path);
        return {};
      case Damage::SelfLink:
        replace();
        damage_fs::create_symlink(path.filename(), path);
        return {};
      case Damage::LinkToOutsideFile:
        replace();
        damage_fs::create_symlink(outside.file, path);
        return {};
      case Damage::LinkToOutsideFolder:
        replace();
        damage_fs::create_directory_symlink(outside.folder, path);
        return {};
      case Damage::HardLinkToOutsideFile:
        replace();
        damage_fs::create_hard_link(outside.file, path);
        return {};
      case Damage::Folder:
        replace();
        damage_fs::create_directory(path);
        ::chmod(path.c_str(), 0700);
        return {};
      case Damage::NoAccess:
        if (!exists || S_ISLNK(st.st_mode)) return "nothing to take the mode of";
        ::chmod(path.c_str(), 0);
        return {};
    }
    return "unknown damage";
  }

  // What an entry holds before the damage, for the outside file that a link or a second name
  // leads to in its place.
  static std::string bytes_at(const damage_fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "outside";
    return zel::testing::read_file(path);
  }

  zel::testing::TempHome home;
  damage_fs::path updates = home.data() / "gg.corvane.launcher" / "updates";
  damage_fs::path root = updates / "corvane-overlay";
  ReleaseShelf shelf;
  std::optional<LauncherUser> user;
};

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

// The steps of an update job between which the launcher can stop, each known by the name its
// next rename takes.
struct JobStep {
  const char* name;
  bool (*at)(std::string_view);
};

// The name a build's folder takes in "versions": "<sequence>-<sha256>".
inline bool onto_version_folder(std::string_view name) {
  const std::size_t hyphen = name.find('-');
  return hyphen != std::string_view::npos && name.size() == hyphen + 1 + 64;
}
inline bool onto_pointer(std::string_view name) { return name == "current.json"; }
inline bool onto_transaction(std::string_view name) { return name == "managed-install.v1.json"; }

inline constexpr JobStep kJobSteps[] = {
    {"as the attempt is first recorded", onto_transaction},
    {"as the build moves into versions", onto_version_folder},
    {"as the pointer moves to it", onto_pointer},
};

}  // namespace zel::update
