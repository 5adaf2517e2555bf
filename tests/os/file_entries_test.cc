#include "os/file_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::os {
namespace {

namespace fs = std::filesystem;

class FileEntriesTest : public ::testing::Test {
 protected:
  zel::testing::TempHome home;
  fs::path base = fs::canonical(home.data());
  FileSystem& files = LinuxFileSystem::instance();
};

// A folder path is made as the desktop's folders lie, links on the way followed; what stands in
// the way as a file fails it, and nothing is made past it.
TEST_F(FileEntriesTest, MakesEachMissingFolderOfAPathThroughLinksAndStopsAtAFile) {
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / "linked");
  zel::testing::write_file(base / "file", "x");
  struct Case {
    fs::path path;
    std::optional<int> error;  // none: made
    fs::path made;             // where the folder then is
  };
  const Case cases[] = {
      {base / "a" / "b" / "c", std::nullopt, base / "a" / "b" / "c"},
      {base / "a" / "b", std::nullopt, base / "a" / "b"},
      {base / "linked" / "d", std::nullopt, base / "elsewhere" / "d"},
      {base / "file" / "e", ENOTDIR, {}},
      {base / "file", ENOTDIR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    const auto made = create_folder_path(files, c.path, 0700);
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().code, *c.error);
    } else {
      ASSERT_TRUE(made) << made.error().code;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.made)));
    }
  }
  EXPECT_FALSE(fs::exists(base / "file" / "e"));
}

// The update folders' lock: an exclusive try is refused while another description holds the
// folder shared, and taken once that one is closed.
TEST_F(FileEntriesTest, AnExclusiveTryFailsWhileTheFolderIsHeldShared) {
  const auto open = [this] { return UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
  UniqueFd stager = open();
  UniqueFd sweeper = open();
  ASSERT_TRUE(stager && sweeper);
  ASSERT_EQ(lock_whole_file(stager.get(), WholeFileLock::Shared, true), SysResult<bool>(true));
  EXPECT_EQ(lock_whole_file(sweeper.get(), WholeFileLock::Exclusive, false), SysResult<bool>(false));
  stager.reset();
  EXPECT_EQ(lock_whole_file(sweeper.get(), WholeFileLock::Exclusive, false), SysResult<bool>(true));
}

}  // namespace
}  // namespace zel::os
