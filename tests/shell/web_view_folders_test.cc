// The web engine is handed its folders as paths and opens them again in its own helper processes
// for the whole run: the paths go through descriptors the launcher holds and its helpers inherit,
// so a folder renamed on the way during the run (in a data folder others may write in) cannot
// hand the engine another folder.
#include "shell/web_view_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "os/file_system.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::shell {
namespace {

namespace fs = std::filesystem;

TEST(WebViewFoldersTest, TheEnginesPathsKeepNamingTheHeldFoldersAfterASwap) {
  struct Case {
    const char* what;
    mode_t data_mode;
  };
  const Case cases[] = {
      {"the user's own data folder", 0700},
      {"a data folder others may write in", 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zel::testing::TempHome home;
    ::chmod(home.data().c_str(), c.data_mode);
    const auto folders = prepare_web_view_folders(os::LinuxFileSystem::instance());
    ASSERT_TRUE(folders.has_value());
    const fs::path application = home.data() / "gg.corvane.launcher";
    for (const auto& [path, held, name] : {std::tuple{&folders->data, &folders->data_folder, "webview"},
                                           std::tuple{&folders->cache, &folders->cache_folder, "webview-cache"}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(*path, "/proc/self/fd/" + std::to_string(held->get()));
      EXPECT_EQ(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC, 0) << "the engine's helpers must inherit it";
      EXPECT_EQ(zel::testing::mode_of(application / name), 0700u);
    }

    // Someone renames the application's folder away and puts one of theirs in its place.
    fs::rename(application, home.data() / "moved");
    fs::create_directories(application / "webview");
    fs::create_directories(application / "webview-cache");
    std::ofstream(folders->data / "localstorage") << "ours";
    std::ofstream(folders->cache / "hsts") << "ours";
    EXPECT_EQ(zel::testing::read_file(home.data() / "moved" / "webview" / "localstorage"), "ours");
    EXPECT_EQ(zel::testing::read_file(home.data() / "moved" / "webview-cache" / "hsts"), "ours");
    EXPECT_FALSE(fs::exists(application / "webview" / "localstorage"));
    EXPECT_FALSE(fs::exists(application / "webview-cache" / "hsts"));
  }
}

}  // namespace
}  // namespace zel::shell
