/*
 * Runs local_app_data against a table of XDG_DATA_HOME and HOME values and compares the folder it
 * returns, or that it returns none.
 */
#include "os/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_home.h"

namespace zel::os {
namespace {

namespace fs = std::filesystem;
using zel::testing::TempHome;

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(LocalAppData, FollowsTheBaseDirectoryRules) {
  TempHome home;
  const fs::path root = fs::canonical(home.root());
  fs::create_directory_symlink(root / "data", root / "data-link");

  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  // A relative value counts as unset: "data" falls back to HOME, and a relative HOME leaves no
  // answer. Links are resolved in the part that exists and the missing rest is kept, so
  // data-link/not/yet becomes data/not/yet.
  const Case cases[] = {
      {"xdg wins", (root / "data").string(), (root / "home").string(), root / "data"},
      {"home fallback", std::nullopt, (root / "home").string(), root / "home" / ".local" / "share"},
      {"empty xdg ignored", "", (root / "home").string(), root / "home" / ".local" / "share"},
      {"relative xdg ignored", "data", (root / "home").string(), root / "home" / ".local" / "share"},
      {"links resolved once", (root / "data-link").string(), std::nullopt, root / "data"},
      {"missing tail kept", (root / "data-link" / "not" / "yet").string(), std::nullopt, root / "data" / "not" / "yet"},
      {"neither set", std::nullopt, std::nullopt, std::nullopt},
      {"relative home", std::nullopt, "home", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are written for each case, as the environment belongs to the whole process
    // and a value left from the case before could decide this one.
    set_or_unset("XDG_DATA_HOME", c.xdg_data_home);
    set_or_unset("HOME", c.home);
    auto data = local_app_data();
    ASSERT_EQ(data.has_value(), c.expected.has_value());
    if (data) {
      EXPECT_EQ(*data, *c.expected);
    }
  }
}

}  // namespace
}  // namespace zel::os
