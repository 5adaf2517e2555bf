/*
 * Checks strict UTF-8 decoding, the Unicode white space test with the trimming check built on such
 * text, and conversion to and from UTF-16. Malformed input gives no result instead of a
 * replacement character.
 */
#include "records/unicode_text.h"

#include <gtest/gtest.h>

#include "records/utf16_text.h"

namespace zel::records {
namespace {

TEST(UnicodeText, DecodesOnlyWellFormedUtf8) {
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"), std::u32string(U"a\u00E9\u2028\U0001F600"));
  // In order: overlong forms of two and three bytes, an encoded surrogate, a value above U+10FFFF,
  // a cut sequence, a lone continuation byte and a wrong second byte.
  for (const std::string_view bad :
       {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80", "\xE2\x28\xA1"}) {
    EXPECT_FALSE(decode_utf8(bad).has_value()) << testing::PrintToString(bad);
  }
}

TEST(UnicodeText, WhiteSpaceIsTheUnicodeProperty) {
  for (const char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                           U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
  for (const char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\u0000'})
    EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
  // The literal is split because the hex escape would otherwise swallow the letter a.
  EXPECT_FALSE(is_trimmed("\xE3\x80\x80" "a"));
  EXPECT_FALSE(is_trimmed("a "));
  EXPECT_FALSE(is_trimmed("a\xFF"));
  EXPECT_TRUE(is_trimmed("a b"));
  EXPECT_TRUE(is_trimmed(""));
}

TEST(UnicodeText, Utf16RoundTripsAndRefusesLoneSurrogates) {
  const std::string text = "/h\xC3\xA9/\xF0\x9F\x98\x80";
  const auto units = utf16_from_utf8(text);
  ASSERT_TRUE(units.has_value());
  // For U+1F600, subtracting 0x10000 leaves 0xF600: 0xD800 + 0x3D and 0xDC00 + 0x200.
  EXPECT_EQ(*units, (std::vector<std::uint16_t>{'/', 'h', 0xE9, '/', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf8_from_utf16(*units), text);
  EXPECT_FALSE(utf8_from_utf16(std::vector<std::uint16_t>{'a', 0xD83D}).has_value());
  EXPECT_FALSE(utf8_from_utf16(std::vector<std::uint16_t>{0xDE00, 'a'}).has_value());
  EXPECT_FALSE(utf16_from_utf8("\xFF").has_value());
}

}  // namespace
}  // namespace zel::records
