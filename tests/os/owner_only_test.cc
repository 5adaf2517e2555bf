/*
 * Checks the functions that test, repair and create files and folders for their owner alone, on
 * real files given various modes, owners and ACLs. A repair is judged by asking check_owner_only
 * again on the same descriptor. Creation is tried under a harsh umask and on names already taken.
 * The last test changes the user of a thread of its own to see how long a UserScope keeps its
 * answer. Steps that need root or POSIX ACLs are skipped where these cannot be had.
 */
#include "os/owner_only.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "os/file_access.h"
#include "os/user.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::os {
namespace {

namespace fs = std::filesystem;
using zel::testing::mode_of;
using zel::testing::TempHome;
using zel::testing::write_file;

class OwnerOnlyTest : public ::testing::Test {
 protected:
  UniqueFd open_path(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

  TempHome home;
  fs::path base = fs::canonical(home.data());
  FileSystem& files = LinuxFileSystem::instance();
};

TEST_F(OwnerOnlyTest, AcceptsOnlyTheFlavoursTypeAndMode) {
  struct Case {
    bool folder;
    mode_t mode;
    OwnerOnlyFlavour flavour;
    Answer expected;
  };
  // The mode must match exactly: 0400 is stricter than 0600 and still gets No for a file. The type
  // counts as well, so mode 0700 gets Yes for a folder as Folder but No for a plain file as
  // Folder.
  const Case cases[] = {
      {false, 0600, OwnerOnlyFlavour::File, Answer::Yes},       {false, 0644, OwnerOnlyFlavour::File, Answer::No},
      {false, 0400, OwnerOnlyFlavour::File, Answer::No},        {false, 0700, OwnerOnlyFlavour::File, Answer::No},
      {false, 0700, OwnerOnlyFlavour::Executable, Answer::Yes}, {false, 0600, OwnerOnlyFlavour::Executable, Answer::No},
      {true, 0700, OwnerOnlyFlavour::Folder, Answer::Yes},      {true, 0755, OwnerOnlyFlavour::Folder, Answer::No},
      {true, 0700, OwnerOnlyFlavour::File, Answer::No},         {false, 0700, OwnerOnlyFlavour::Folder, Answer::No},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    const fs::path path = base / std::to_string(i++);
    if (c.folder) {
      fs::create_directory(path);
      ::chmod(path.c_str(), c.mode);
    } else {
      write_file(path, "x", c.mode);
    }
    EXPECT_EQ(check_owner_only(files, open_path(path).get(), c.flavour), c.expected);
  }
}

TEST_F(OwnerOnlyTest, MakingOwnerOnlyRepairsTheModeButNotAnotherUsersFile) {
  write_file(base / "wide", "x", 0666);
  UniqueFd wide = open_path(base / "wide");
  ASSERT_TRUE(make_owner_only(files, wide.get(), OwnerOnlyFlavour::File));
  EXPECT_EQ(check_owner_only(files, wide.get(), OwnerOnlyFlavour::File), Answer::Yes);

  // Placed after the mode repair so that this first half runs for every user.
  if (!zel::testing::can_give_files_away()) GTEST_SKIP() << "needs root to hand a file to another user";
  write_file(base / "foreign", "x", 0600);
  UniqueFd foreign = open_path(base / "foreign");
  // A group of -1 leaves the group as it is. The mode stays 0600, so the owner alone makes the
  // answers below No.
  ASSERT_EQ(::fchown(foreign.get(), zel::testing::kOtherUid, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(check_owner_only(files, foreign.get(), OwnerOnlyFlavour::File), Answer::No);
  EXPECT_EQ(check_owned_by_current_user(files, foreign.get()), Answer::No);
  (void)make_owner_only(files, foreign.get(), OwnerOnlyFlavour::File);
  // The result of the repair is ignored because only this matters: it must not turn another user's
  // file into one that passes.
  EXPECT_EQ(check_owner_only(files, foreign.get(), OwnerOnlyFlavour::File), Answer::No);
}

// A POSIX ACL granting one more user read access, in the kernel's xattr form.
std::vector<std::uint8_t> acl_granting_another_user() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 4, zel::testing::kOtherUid}, {0x04, 0, 0xFFFFFFFF},
                           {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  // An entry is 2 + 2 + 4 = 8 bytes without padding, so the array can be copied as it lies. With
  // the 4 bytes of the version, the five entries make 44 bytes.
  std::vector<std::uint8_t> value(sizeof(version) + sizeof(entries));
  std::memcpy(value.data(), &version, sizeof(version));
  std::memcpy(value.data() + sizeof(version), entries, sizeof(entries));
  return value;
}

TEST_F(OwnerOnlyTest, AnAclMakesAFileOrFolderNotOwnerOnlyUntilRemoved) {
  const auto acl = acl_granting_another_user();
  struct Case {
    const char* attribute;
    OwnerOnlyFlavour flavour;
  };
  // Only folders can have a default ACL. It grants nothing on the folder itself but passes to what
  // is made inside, so it has to count too.
  const Case cases[] = {{"system.posix_acl_access", OwnerOnlyFlavour::File},
                        {"system.posix_acl_access", OwnerOnlyFlavour::Folder},
                        {"system.posix_acl_default", OwnerOnlyFlavour::Folder}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    const fs::path path = base / std::to_string(i++);
    if (c.flavour == OwnerOnlyFlavour::Folder) {
      fs::create_directory(path);
    } else {
      write_file(path, "x");
    }
    UniqueFd fd = open_path(path);
    ::fchmod(fd.get(), owner_only_mode(c.flavour));
    // Found without one first: what was found then does not hide the one given after.
    EXPECT_EQ(check_owner_only(files, fd.get(), c.flavour), Answer::Yes);
    if (::fsetxattr(fd.get(), c.attribute, acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no POSIX ACLs on this file system: " << std::strerror(errno);
    }
    // The kernel keeps the mode's group bits as the ACL mask; put them back to what we check.
    ::fchmod(fd.get(), owner_only_mode(c.flavour));
    // The mode is right again, so the ACL alone can make this No.
    EXPECT_EQ(check_owner_only(files, fd.get(), c.flavour), Answer::No);
    ASSERT_TRUE(make_owner_only(files, fd.get(), c.flavour));
    EXPECT_EQ(check_owner_only(files, fd.get(), c.flavour), Answer::Yes);
  }
}

TEST_F(OwnerOnlyTest, CreatesExactlyOwnerOnlyWhateverTheUmaskAndNeverOverAnExistingName) {
  UniqueFd folder = open_path(base);
  // This umask would cut a requested 0600 to 0400 and 0700 to 0500, so the exact modes below show
  // that creation does not depend on it. It applies to the whole process and is put back before
  // the first ASSERT, which could leave the test early.
  const mode_t old_umask = ::umask(0277);
  auto file = create_owner_only_file_at(files, folder.get(), "new", O_RDWR);
  auto sub = create_owner_only_folder_at(files, folder.get(), "sub");
  ::umask(old_umask);
  ASSERT_TRUE(file);
  ASSERT_TRUE(sub);
  EXPECT_EQ(mode_of(base / "new"), 0600u);
  EXPECT_EQ(mode_of(base / "sub"), 0700u);

  fs::create_symlink(base / "nowhere", base / "dangling");
  for (const char* name : {"new", "dangling", "sub"}) {
    SCOPED_TRACE(name);
    auto again = create_owner_only_file_at(files, folder.get(), name, O_RDWR);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);
  }
  // Creating through the dangling link would have made its target.
  EXPECT_FALSE(fs::exists(base / "nowhere"));
  auto sub_again = create_owner_only_folder_at(files, folder.get(), "sub");
  ASSERT_FALSE(sub_again);
  EXPECT_EQ(sub_again.error().code, EEXIST);
}

}  // namespace
// The owner checks of one operation ask for the user once (a UserScope, nested or not); once the
// outermost scope ends, the next check asks the system again, so that a thread whose user changed
// meanwhile is judged as the user it now is.
TEST_F(OwnerOnlyTest, AUserScopeKeepsItsUserOnlyUntilTheOutermostEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a thread's user";
  write_file(base / "mine", "x", 0600);
  // Opened while still root, since the other user may not open root's file of mode 0600.
  const UniqueFd fd = open_path(base / "mine");
  ASSERT_TRUE(fd);
  std::thread([&] {
    {
      // The first question inside this scope comes after the change of user and must still get 0,
      // so the user has to be taken when the scope starts. The inner scope has ended by then and
      // must not have dropped it.
      const UserScope outer;
      { const UserScope inner; }
      // This thread's effective user alone, by the system call itself (the C library's would
      // change every thread of the test); root stays its saved user.
      ASSERT_EQ(::syscall(SYS_setresuid, -1, zel::testing::kOtherUid, -1), 0);
      EXPECT_EQ(effective_uid(), 0u);
      EXPECT_EQ(check_owned_by_current_user(files, fd.get()), Answer::Yes);
    }
    EXPECT_EQ(effective_uid(), zel::testing::kOtherUid);
    // The file is root's, so the check that said Yes inside the scope must say No once the thread
    // is judged as the other user.
    EXPECT_EQ(check_owned_by_current_user(files, fd.get()), Answer::No);
    EXPECT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
  }).join();
}

}  // namespace zel::os
