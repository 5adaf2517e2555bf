#include "os/file_access.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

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
  fs::path base = fs::canonical(home.data());
  FileSystem& files = LinuxFileSystem::instance();
};

TEST_F(FileAccessTest, OpensRealFoldersAndRefusesLinksAndNonFoldersOnTheWay) {
  EXPECT_TRUE(open_folder(files, base / "real" / "sub"));
  EXPECT_TRUE(open_folder(files, base / "real" / ".." / "real"));

  struct Case {
    fs::path path;
    std::vector<int> errors;
  };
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
  EXPECT_FALSE(fs::exists(base / "real" / "new"));
}

}  // namespace
}  // namespace zel::os
