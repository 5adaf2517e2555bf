/*
 * Checks how a path is split into folder and name, and how folders are opened or created in a real
 * directory tree when links, files, foreign owners or loose modes stand in the way. The fixture
 * lays out a real folder, a link to it and a plain file before each of its tests. Most calls go to
 * the Linux file system; the flush test puts a logging, fault-injecting one in its place. The
 * tests then look at the disk itself, so a refusal must also leave nothing behind.
 */
#include "os/file_access.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/owner_only.h"
#include "support/fault_file_system.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::os {
namespace {

namespace fs = std::filesystem;
using zel::testing::mode_of;
using zel::testing::TempHome;
using zel::testing::write_file;

struct SplitCase {
  std::string path;
  std::optional<std::pair<std::string, std::string>> expected;
};

TEST(SplitFinalName, TakesTheLastComponentAndRefusesPathsWithoutOne) {
  // Trailing slashes do not count, so "a/b//" gives "a" and "b", and a doubled leading slash
  // becomes the root, so "//x" gives "/" and "x". A bare name has an empty folder. A last
  // component of "." or ".." is refused like a path with no name at all.
  const SplitCase cases[] = {
      {"/a/b", {{"/a", "b"}}},      {"/a", {{"/", "a"}}},   {"a", {{"", "a"}}},
      {"a/b//", {{"a", "b"}}},      {"//x", {{"/", "x"}}},  {"", std::nullopt},
      {"/", std::nullopt},          {"//", std::nullopt},   {"a/..", std::nullopt},
      {"/a/.", std::nullopt},       {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto split = split_final_name(c.path);
    ASSERT_EQ(split.has_value(), c.expected.has_value());
    if (split) {
      EXPECT_EQ(split->folder, c.expected->first);
      EXPECT_EQ(split->name, c.expected->second);
    }
  }
}

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base / "real" / "sub");
    fs::create_directory_symlink(base / "real", base / "link");
    write_file(base / "file", "x");
  }
  TempHome home;
  // Must stay below home, since members are initialized in order of declaration. The path is
  // canonical because links on the way are refused: a temporary folder reached through one would
  // fail the tests for the wrong reason.
  fs::path base = fs::canonical(home.data());
  FileSystem& files = LinuxFileSystem::instance();
};

TEST_F(FileAccessTest, OpensRealFoldersAndRefusesLinksAndNonFoldersOnTheWay) {
  EXPECT_TRUE(open_folder(files, base / "real" / "sub"));
  // A ".." is accepted here, unlike in open_own_folder, which must answer EINVAL to it.
  EXPECT_TRUE(open_folder(files, base / "real" / ".." / "real"));

  struct Case {
    fs::path path;
    // Any one of these will do: Linux reports a link it may not follow as ELOOP, or as ENOTDIR
    // when a directory was asked for too.
    std::vector<int> errors;
  };
  // The length of 6 keeps the NUL and the "x" in the last path. Cut at the NUL it would read
  // "/tmp", a folder that can be opened, so it has to be refused as a whole.
  const Case cases[] = {
      {base / "link", {ELOOP, ENOTDIR}},
      {base / "link" / "sub", {ELOOP, ENOTDIR}},
      {base / "file" / "sub", {ENOTDIR}},
      {base / "missing" / "sub", {ENOENT}},
      {fs::path(std::string("/tmp\0x", 6)), {EINVAL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto folder = open_folder(files, c.path);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(std::ranges::find(c.errors, folder.error().code) != c.errors.end()) << folder.error().code;
  }
}

TEST_F(FileAccessTest, CreatesMissingFoldersButNotThroughALink) {
  auto made = open_or_create_folder(files, base / "new" / "deeper", 0700);
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(base / "new" / "deeper"));
  EXPECT_EQ(mode_of(base / "new" / "deeper"), 0700u);

  EXPECT_FALSE(open_or_create_folder(files, base / "link" / "new", 0700));
  // The link leads to real, so a call that followed it would have left its folder here.
  EXPECT_FALSE(fs::exists(base / "real" / "new"));
}

// Records, in order, which folder each new folder was made in and which folders were flushed,
// each folder named by its inode.
class FolderLog : public zel::testing::FaultInjectingFileSystem {
 public:
  SysResult<void> mkdirat(int dir_fd, const char* name, mode_t mode) override {
    // Logged after the call and only when it succeeded, so the list holds what took effect, in
    // order, and an injected failure adds nothing.
    auto made = FaultInjectingFileSystem::mkdirat(dir_fd, name, mode);
    if (made) events.push_back("made in " + inode_of(dir_fd));
    return made;
  }
  SysResult<void> fsync(int fd) override {
    auto synced = FaultInjectingFileSystem::fsync(fd);
    if (synced) events.push_back("synced " + inode_of(fd));
    return synced;
  }
  std::vector<std::string> events;

 private:
  static std::string inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? std::to_string(st.st_ino) : "?";
  }
};

std::string inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "?";
}

// A power loss must not keep a file while losing a folder made on the way to it: each new folder's
// entry is flushed in its parent before anything goes below it.
TEST_F(FileAccessTest, EveryNewFolderIsFlushedIntoItsParentBeforeAnythingGoesBelowIt) {
  FolderLog log;
  ASSERT_TRUE(open_or_create_folder(log, base / "a" / "b" / "c", 0700));
  // Three missing folders give three pairs of events. Nothing is flushed for c itself, as its
  // entry lies in b. The paths are turned into inodes only now, when the folders exist.
  EXPECT_EQ(log.events, (std::vector<std::string>{
                            "made in " + inode_of(base), "synced " + inode_of(base),
                            "made in " + inode_of(base / "a"), "synced " + inode_of(base / "a"),
                            "made in " + inode_of(base / "a" / "b"), "synced " + inode_of(base / "a" / "b")}));

  FolderLog owner_only;
  auto parent = open_folder(owner_only, base / "a");
  ASSERT_TRUE(parent);
  ASSERT_TRUE(create_owner_only_folder_at(owner_only, parent->get(), "private"));
  EXPECT_EQ(owner_only.events,
            (std::vector<std::string>{"made in " + inode_of(base / "a"), "synced " + inode_of(base / "a")}));

  // A failed flush fails the open and is not tried again: a clean second flush would prove
  // nothing. The folder was made all the same; the next open finds it.
  FolderLog failing;
  failing.fail(zel::testing::FsOp::Sync, EIO, 1);
  auto opened = open_or_create_folder(failing, base / "d", 0700);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, EIO);
  EXPECT_EQ(failing.calls(zel::testing::FsOp::Sync), 1u);
  EXPECT_TRUE(fs::is_directory(base / "d"));
  EXPECT_TRUE(open_or_create_folder(failing, base / "d", 0700));
  failing.fail(zel::testing::FsOp::Sync, EIO, 2);
  auto made = create_owner_only_folder_at(failing, parent->get(), "other");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, EIO);
}

// The launcher's own folders below a data folder that others may write in, as a desktop may leave
// it: the base is taken as it is, and from the launcher's first folder down nothing that another
// user made, or may change, is used.
TEST_F(FileAccessTest, TheLaunchersOwnFoldersAreRefusedWhenAnotherUserOwnsThemAndNarrowedWhenOthersMayWrite) {
  struct Layer {
    std::string below;  // relative to the base
    mode_t mode;
    bool foreign = false;
  };
  struct Case {
    const char* what;
    // Outermost first, since each layer is made with create_directory, which needs its parent. The
    // last one is where a refused call must have made nothing.
    std::vector<Layer> layout;
    MissingFolder missing;
    int error;  // 0: opened
    mode_t base_mode = 0755;
    bool base_foreign = false;
  };
  const std::string kBelow = "Corvane/Launcher/catalog";
  // The rows with Fail also show the order of the steps: a foreign Corvane gives EPERM, not the
  // ENOENT of the missing Launcher below it, and a Corvane of mode 0775 is narrowed although the
  // call then ends in ENOENT. A base of mode 0777 owned by another user passes, because the checks
  // start at the first folder below it.
  const Case cases[] = {
      {"nothing there yet", {}, MissingFolder::Create, 0},
      {"nothing there, and nothing made", {}, MissingFolder::Fail, ENOENT},
      {"the overlay's folder open to reading", {{"Corvane", 0755}}, MissingFolder::Create, 0},
      {"a base that everyone may write in, of another user", {}, MissingFolder::Create, 0, 0777, true},
      {"a first folder of another user", {{"Corvane", 0755, true}}, MissingFolder::Create, EPERM, 0777},
      {"a first folder of another user, only read", {{"Corvane", 0755, true}}, MissingFolder::Fail, EPERM, 0777},
      {"a deeper folder of another user", {{"Corvane", 0700}, {"Corvane/Launcher", 0700, true}},
       MissingFolder::Create, EPERM},
      {"the folder itself of another user",
       {{"Corvane", 0700}, {"Corvane/Launcher", 0700}, {"Corvane/Launcher/catalog", 0700, true}},
       MissingFolder::Create, EPERM},
      {"a first folder of the user's that others may write in", {{"Corvane", 0777}}, MissingFolder::Create, 0},
      {"a first folder of the user's that its group may write in", {{"Corvane", 0775}}, MissingFolder::Fail, ENOENT},
      {"a deeper folder of the user's that others may write in", {{"Corvane", 0700}, {"Corvane/Launcher", 0703}},
       MissingFolder::Create, 0},
      {"another user's folder in a folder of the user's that others may write in",
       {{"Corvane", 0777}, {"Corvane/Launcher", 0700, true}}, MissingFolder::Create, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool foreign = c.base_foreign || std::ranges::any_of(c.layout, &Layer::foreign);
    // Passes over this case alone; GTEST_SKIP would end the whole test.
    if (foreign && !zel::testing::can_give_files_away()) continue;
    const fs::path root = base / "cases" / c.what;
    fs::create_directories(root);
    for (const Layer& layer : c.layout) {
      fs::create_directory(root / layer.below);
      // Set by chmod because the umask would take bits such as group write from a mode given at
      // creation.
      ASSERT_EQ(::chmod((root / layer.below).c_str(), layer.mode), 0);
      if (layer.foreign) {
        ASSERT_EQ(::chown((root / layer.below).c_str(), zel::testing::kOtherUid, zel::testing::kOtherUid), 0);
      }
    }
    ASSERT_EQ(::chmod(root.c_str(), c.base_mode), 0);
    if (c.base_foreign) {
      ASSERT_EQ(::chown(root.c_str(), zel::testing::kOtherUid, zel::testing::kOtherUid), 0);
    }

    auto opened = open_own_folder(files, root, kBelow, c.missing);
    // Whatever the outcome, a folder of the user's on the way is left open to nobody's writing.
    for (const Layer& layer : c.layout) {
      if (layer.foreign) continue;
      // The mask is 0022. Layers laid out as 0777, 0775 and 0703 have bits in it (0022, 0020 and
      // 0002) and must have lost them, even when a deeper folder was refused.
      EXPECT_EQ(mode_of(root / layer.below) & (S_IWGRP | S_IWOTH), 0u) << layer.below;
    }
    if (c.error == 0) {
      ASSERT_TRUE(opened) << opened.error().code;
      struct stat held {}, there {};
      ASSERT_EQ(::fstat(opened->get(), &held), 0);
      ASSERT_EQ(::stat((root / kBelow).c_str(), &there), 0);
      EXPECT_EQ(held.st_ino, there.st_ino);
      // No case that opens has catalog in its layout, so this is the mode the call itself made it
      // with.
      EXPECT_EQ(mode_of(root / kBelow), 0700u);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, c.error);
      // Nothing is made in a refused folder.
      if (!c.layout.empty()) EXPECT_TRUE(fs::is_empty(root / c.layout.back().below));
      else EXPECT_TRUE(fs::is_empty(root));
    }
  }
}

TEST_F(FileAccessTest, TheLaunchersOwnFoldersAreNeverReachedThroughALinkOrAnOddName) {
  // The link's target is the user's own and has mode 0700, so the link alone can be the reason for
  // the refusal.
  fs::create_directory(base / "mine");
  ::chmod((base / "mine").c_str(), 0700);
  fs::create_directory_symlink(base / "mine", base / "Corvane");
  struct Case {
    std::string below;
    std::vector<int> errors;
  };
  // Names are refused by their form, so "a/../b" fails although it stays below the base, and
  // "a\0b" is not shortened to "a".
  const Case cases[] = {
      {"Corvane/Launcher", {ELOOP, ENOTDIR}}, {"", {EINVAL}},      {"/Corvane", {EINVAL}},
      {"a/../b", {EINVAL}},                   {"a/./b", {EINVAL}}, {std::string("a\0b", 3), {EINVAL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    auto opened = open_own_folder(files, base, c.below, MissingFolder::Create);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::ranges::find(c.errors, opened.error().code) != c.errors.end()) << opened.error().code;
  }
  // Following the link with MissingFolder::Create would have made Launcher in here.
  EXPECT_TRUE(fs::is_empty(base / "mine"));
}

}  // namespace
}  // namespace zel::os
