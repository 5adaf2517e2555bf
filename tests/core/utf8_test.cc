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

}  // namespace
}  // namespace zel
