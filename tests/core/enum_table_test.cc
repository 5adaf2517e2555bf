/*
 * Checks a table of two words in both directions, at compile time and at run time: parse takes the
 * exact text only, and a different case, a trailing space or an empty text gives nullopt.
 */
#include "core/enum_table.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

enum class Colour { Red, DarkBlue };
inline constexpr EnumTable<Colour, 2> kColourWords{{{{Colour::Red, "red"}, {Colour::DarkBlue, "darkBlue"}}}};

static_assert(kColourWords.to_string(Colour::DarkBlue) == "darkBlue");
static_assert(kColourWords.parse("red") == Colour::Red);

TEST(EnumTable, ParseIsExactAndCaseSensitive) {
  EXPECT_EQ(kColourWords.parse("darkBlue"), Colour::DarkBlue);
  for (std::string_view bad : {"DarkBlue", "darkblue", "red ", "", "Red"})
    EXPECT_EQ(kColourWords.parse(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace zel
