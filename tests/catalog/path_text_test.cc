/*
 * Checks the rules for names and paths as plain text, without touching the file system.
 * is_valid_file_name judges one component, is_valid_pinned_path applies such rules along a whole
 * path, except within a given base, and is_valid_final_path is the looser check that also takes
 * the root. Lengths are counted in UTF-16 units, not bytes, so the tests at the limits use
 * characters that take two units. same_path and is_parent_of compare paths component by component.
 */
#include "catalog/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zel::catalog {
namespace {

// Four bytes of UTF-8, two UTF-16 units.
const std::string kAstral = "\xF0\x9F\x98\x80";

std::string repeat(const std::string& part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(FileName, KeepsTheStoredFormatsRules) {
  // Reserved names are refused in either case and with an extension. The last entry has 127 * 2 +
  // 2 = 256 units, one above the limit. Strings with a zero byte need their length given, or they
  // would end at it.
  const std::string invalid[] = {
      "con.txt", "Nul", "lpt3.log", "a.", "a ", "a:b", "", ".", "..", "aux", "Aux.txt", "com7", "LPT9.x", "PRN",
      "a\"b", "a*b", "a/b", "a<b", "a>b", "a?b", "a\\b", "a|b", std::string("a\x01", 2), std::string("a\0b", 3),
      "\xC3\x28",  // not UTF-8
      std::string(256, 'a'), repeat(kAstral, 127) + "ab",
  };
  for (const auto& name : invalid) EXPECT_FALSE(is_valid_file_name(name)) << name;

  // Near misses of the reserved names pass, among them the numbers 0 and 10. The last entry has
  // 127 * 2 + 1 = 255 units, which is allowed although it takes 509 bytes.
  const std::string valid[] = {
      "CON1", "console", "COM10", "COM0", "nul1", "LPT0", "LPT10", "con_", ".hidden", "a\x7F", "caf\xC3\xA9",
      "managed-root.v1.json", std::string(255, 'a'), repeat(kAstral, 127) + "a",
  };
  for (const auto& name : valid) EXPECT_TRUE(is_valid_file_name(name)) << name;
}

TEST(PinnedPath, IsAbsoluteWithValidComponentsAndBounded) {
  const std::string invalid[] = {"", "/", "a/b", "/a/", "/a//b", "/a/./b", "/a/../b", "/a/con/b", "/a/b:c"};
  for (const auto& path : invalid) EXPECT_FALSE(is_valid_pinned_path(path)) << path;
  EXPECT_TRUE(is_valid_pinned_path("/a"));
  EXPECT_TRUE(is_valid_pinned_path("/data/gg.corvane.launcher/updates"));

  // Components of 255 units, the last one shorter, to exactly the length asked.
  auto path_of_units = [](std::size_t units) {
    std::string path;
    while (units - path.size() > 256) path += "/" + std::string(255, 'x');
    // For 32,700 units the loop adds 127 components of 256 units with their separator, 32,512 in
    // all, and this line adds the remaining 188: a separator and 187 letters. A remainder of 1
    // would leave an empty component, so such lengths cannot be asked for.
    return path + "/" + std::string(units - path.size() - 1, 'x');
  };
  const std::string longest = path_of_units(32'700);
  EXPECT_TRUE(is_valid_pinned_path(longest));
  EXPECT_FALSE(is_valid_pinned_path(path_of_units(32'701)));
  // Two units per character above U+FFFF: the first component swapped for one of 255 units
  // written with such characters keeps the total.
  const std::string astral_component = "/" + repeat(kAstral, 127) + "x";
  const std::string rest = longest.substr(256);
  // The new first component has 1 + 254 + 1 = 256 units but 510 bytes, so the path stays at 32,700
  // units while its byte count goes beyond that. One more letter exceeds the total only, as the
  // last component is still short.
  EXPECT_TRUE(is_valid_pinned_path(astral_component + rest));
  EXPECT_FALSE(is_valid_pinned_path(astral_component + rest + "x"));
}

TEST(PinnedPath, KeepsTheNameRulesFromTheLaunchersOwnFirstFolderDown) {
  struct Case {
    std::string base;
    std::string path;
    bool valid;
  };
  // The base has to be a proper prefix by whole components, and only what follows it is held to
  // the name rules. With \"/\" as base nothing is exempt, so the \"aux\" below it is refused.
  const Case cases[] = {
      {"/home/aux", "/home/aux/.local/share/Corvane/updates", true},
      {"/srv/a:b/data", "/srv/a:b/data/Corvane", true},
      {"/home/con.txt/x ", "/home/con.txt/x /Corvane", true},
      {"/", "/home/aux/.local/share/Corvane/updates", false},
      {"/srv/a:b", "/srv/a:b/Corvane/aux", false},       // the launcher's own names keep the rules
      {"/srv/a:b", "/srv/a:b/Corvane:x", false},
      {"/home/aux", "/home/aux", false},                 // nothing of the launcher's own
      {"/home/aux", "/home/aux/", false},
      {"/home/aux", "/home/auxiliary/Corvane", false},   // not below the base
      {"/home/aux", "/home/aux//Corvane", false},
      {"/home/aux/", "/home/aux/Corvane", false},        // a base with a trailing separator
      {"/home/../aux", "/home/../aux/Corvane", false},
      {"home/aux", "home/aux/Corvane", false},
      {"", "/home/Corvane", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_pinned_path(c.path, c.base), c.valid) << c.base << " " << c.path;
}

TEST(FinalPath, TakesTheRootButNoEmptyOrDotComponents) {
  // The root passes here, whereas is_valid_pinned_path refuses it.
  for (const std::string path : {"/", "/a", "/a/b c/d.e"}) EXPECT_TRUE(is_valid_final_path(path)) << path;
  for (const std::string& path :
       {std::string(), std::string("a"), std::string("/a/"), std::string("//a"), std::string("/a/./b"),
        std::string("/a/../b"), std::string("/a\0b", 4), std::string("/\xFF")}) {
    EXPECT_FALSE(is_valid_final_path(path)) << path;
  }
}

TEST(PathComparison, GoesByComponents) {
  EXPECT_TRUE(same_path("/a/b", "/a//b/"));
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
  EXPECT_TRUE(is_parent_of("/a/b", "/a/b/c"));
  EXPECT_TRUE(is_parent_of("/", "/a"));
  // Only the direct parent counts; a folder two levels up is not one.
  EXPECT_FALSE(is_parent_of("/a/b", "/a/b/c/d"));
  EXPECT_FALSE(is_parent_of("/a/b", "/a/bc"));
}

}  // namespace
}  // namespace zel::catalog
