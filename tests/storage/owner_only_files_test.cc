/*
 * Runs the owner-only checks, the apply call and the create calls against the real file system,
 * inside the fixture's fresh folder. Checks answer Yes, No or Error, so a path that can't be
 * judged stays distinct from one with the wrong mode. Results are confirmed by a second route
 * where possible: a check after an apply, the mode bits, or the file's content.
 */
#include "storage/owner_only_files.h"

#include <gtest/gtest.h>

#include "storage/storage_test.h"
#include "support/test_files.h"

namespace zel::storage {
namespace {

namespace fs = std::filesystem;
using zel::testing::mode_of;
using zel::testing::read_file;
using zel::testing::write_file;

using OwnerOnlyFilesTest = StorageTest;

TEST_F(OwnerOnlyFilesTest, CheckingByPathNeverFollowsALink) {
  write_file(dir / "good", "x");
  fs::create_symlink(dir / "good", dir / "link");
  EXPECT_EQ(path_has_owner_only_dacl(real_fs, dir / "good", OwnerOnlyFlavour::File), Answer::Yes);
  // The target itself just answered Yes, so Error here can only come from the link.
  EXPECT_EQ(path_has_owner_only_dacl(real_fs, dir / "link", OwnerOnlyFlavour::File), Answer::Error);
  EXPECT_EQ(path_has_owner_only_dacl(real_fs, dir / "missing", OwnerOnlyFlavour::File), Answer::Error);
}

TEST_F(OwnerOnlyFilesTest, ApplyThenCheckMakesAnExistingFileOrFolderOwnerOnly) {
  write_file(dir / "file", "x", 0664);
  // The mode given by create_directory depends on the umask; the chmod after it fixes 0775, so the
  // first check must answer No.
  fs::create_directory(dir / "folder");
  ::chmod((dir / "folder").c_str(), 0775);
  const std::pair<fs::path, OwnerOnlyFlavour> cases[] = {{dir / "file", OwnerOnlyFlavour::File},
                                                         {dir / "folder", OwnerOnlyFlavour::Folder}};
  for (const auto& [path, flavour] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path_has_owner_only_dacl(real_fs, path, flavour), Answer::No);
    ASSERT_TRUE(apply_owner_only_dacl(real_fs, path, flavour));
    EXPECT_EQ(path_has_owner_only_dacl(real_fs, path, flavour), Answer::Yes);
  }
  // A folder is never given a file's mode, nor a file a folder's.
  auto mismatched = apply_owner_only_dacl(real_fs, dir / "folder", OwnerOnlyFlavour::File);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), StorageError::WrongType);
  // Still 0700 from the loop above: the refused call left the mode alone.
  EXPECT_EQ(mode_of(dir / "folder"), 0700u);
}

TEST_F(OwnerOnlyFilesTest, CreatesOnlyNewNames) {
  auto file = create_owner_only_file_with_owner(real_fs, dir / "new");
  ASSERT_TRUE(file);
  EXPECT_EQ(handle_owned_by_current_user(real_fs, file->get()), Answer::Yes);
  EXPECT_EQ(handle_has_owner_only_dacl(real_fs, file->get(), OwnerOnlyFlavour::File), Answer::Yes);
  ASSERT_TRUE(create_owner_only_directory(real_fs, dir / "sub"));
  EXPECT_EQ(mode_of(dir / "sub"), 0700u);

  // The link's target doesn't exist, so a create that followed the link would make "nowhere".
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(create_owner_only_file(real_fs, dir / "new"));
  EXPECT_FALSE(create_owner_only_file(real_fs, dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_FALSE(create_owner_only_directory(real_fs, dir / "sub"));
  // The parent is absent, and creating a folder doesn't create its parents.
  EXPECT_FALSE(create_owner_only_directory(real_fs, dir / "missing" / "sub"));
}

TEST_F(OwnerOnlyFilesTest, APathWithANulByteFailsEveryOperation) {
  write_file(dir / "a", "x");
  // The length 4 keeps the NUL and the "b". Cut at the NUL, the path would name the existing file
  // "a", and an operation could wrongly succeed on it.
  const fs::path bad = dir.string() + std::string("/a\0b", 4);
  EXPECT_EQ(path_has_owner_only_dacl(real_fs, bad, OwnerOnlyFlavour::File), Answer::Error);
  EXPECT_FALSE(apply_owner_only_dacl(real_fs, bad, OwnerOnlyFlavour::File));
  EXPECT_FALSE(create_owner_only_file(real_fs, bad));
  EXPECT_FALSE(create_owner_only_directory(real_fs, bad));
  EXPECT_EQ(read_file(dir / "a"), "x");
}

}  // namespace
}  // namespace zel::storage
