/*
 * Decodes UTF-8 one code point at a time and applies the trim rule to the decoded scalar values,
 * so that a multi-byte space is seen whole.
 */
#include "records/unicode_text.h"

#include "core/utf8.h"

namespace zel::records {

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<char32_t> c = next_code_point(text, pos);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_trimmed(std::string_view text) {
  const std::optional<std::u32string> decoded = decode_utf8(text);
  if (!decoded) return false;
  // Empty text counts as trimmed, and testing for it first keeps front() and back() off an empty
  // string.
  return decoded->empty() || (!is_unicode_white_space(decoded->front()) && !is_unicode_white_space(decoded->back()));
}

}  // namespace zel::records
