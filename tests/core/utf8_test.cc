#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel {
namespace {

TEST(Utf8, AcceptsScalarValuesOnlyInTheirShortestForm) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                              // overlong "/"
      {"\xE0\x80\xAF", false},                          // overlong, three bytes
      {"\xED\xA0\x80", false},                          // a surrogate
      {"\xF4\x90\x80\x80", false},                      // past U+10FFFF
      {"\xC3", false},                                  // cut short
      {"a\x80", false},                                 // a lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, NextCodePointStepsOverOneScalarValue) {
  const std::string text = "a\xE2\x82\xAC\xFF";
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(text, pos), U'a');
  EXPECT_EQ(next_code_point(text, pos), U'\u20AC');
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(next_code_point(text, pos), std::nullopt);
  EXPECT_EQ(pos, 4u);
}

// Names from the disk shown to a person: text stays, what is not text or breaks the line is
// escaped, and no two names look alike.
TEST(Utf8, DisplayTextEscapesWhatIsNotPrintableText) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"two\nlines", "two\\x0alines"},
      {"tab\there\r", "tab\\x09here\\x0d"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"del\x7F", "del\\x7f"},
      {"c1\xC2\x85", "c1\\xc2\\x85"},
      {"bad\xFF\xC3", "bad\\xff\\xc3"},
      {"overlong\xC0\xAF", "overlong\\xc0\\xaf"},
      {"back\\slash", "back\\\\slash"},
      {"looks like \\xff", "looks like \\\\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_text(c.bytes), c.shown) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(display_text(c.bytes)));
  }
  EXPECT_NE(display_text("\xFF"), display_text("\\xff"));
}

}  // namespace
}  // namespace zel
