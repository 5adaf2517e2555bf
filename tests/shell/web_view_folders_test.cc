// The web engine is handed its folders as paths and opens them again in its own processes for the
// whole run: it gets them only where no other user can swap a folder on the way.
#include "shell/web_view_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "os/file_system.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::shell {
namespace {

namespace fs = std::filesystem;

TEST(WebViewFoldersTest, GivenOnlyWhereNoOtherUserCanSwapAFolderOnTheWay) {
  struct Case {
    const char* what;
    const char* data;      // the data folder, below the test's root
    mode_t data_mode;
    mode_t parent_mode;    // of the folder that holds it
    bool foreign_parent;   // the holding folder is another user's (root only)
    bool given;
  };
  const Case cases[] = {
      {"the user's own folders", "own/data", 0700, 0700, false, true},
      {"a data folder others may write in", "open/data", 0777, 0700, false, false},
      {"a sticky data folder", "sticky/data", 01777, 0700, false, true},
      {"a folder above it others may write in", "wide/data", 0700, 0777, false, false},
      {"a sticky folder above it", "tmp-like/data", 0700, 01777, false, true},
      {"a folder above it of another user", "foreign/data", 0700, 0755, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign_parent && !zel::testing::can_give_files_away()) continue;
    zel::testing::TempHome home;
    const fs::path data = home.root() / c.data;
    fs::create_directories(data);
    ::chmod(data.c_str(), c.data_mode);
    ::chmod(data.parent_path().c_str(), c.parent_mode);
    if (c.foreign_parent) {
      ASSERT_EQ(::chown(data.parent_path().c_str(), zel::testing::kOtherUid, zel::testing::kOtherUid), 0);
    }
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);

    const auto folders = prepare_web_view_folders(os::LinuxFileSystem::instance());
    ASSERT_EQ(folders.has_value(), c.given);
    if (!folders) continue;
    EXPECT_EQ(folders->data, data / "gg.corvane.launcher" / "webview");
    EXPECT_EQ(folders->cache, data / "gg.corvane.launcher" / "webview-cache");
    EXPECT_EQ(zel::testing::mode_of(folders->data), 0700u);
    EXPECT_EQ(zel::testing::mode_of(folders->cache), 0700u);
  }
}

}  // namespace
}  // namespace zel::shell
