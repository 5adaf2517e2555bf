/*
 * Decodes UTF-8 one sequence at a time and builds both validation and display escaping on that one
 * decoder. The position moves only on success, so the validator can stop at the first failure,
 * while the escaper must step past a bad byte itself. Nothing is kept between calls.
 */
#include "core/utf8.h"

#include <cstdint>

namespace zel {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length;
  std::uint32_t code;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // C0 and C1 could only start overlong forms, so leads begin at C2. For C3 A9, code starts as 3
    // and ends as (3 << 6) | 0x29 = 0xE9.
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // pos is below size here, so the subtraction cannot wrap; a truncated sequence is refused before
  // the loop reads past the end.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[pos + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return static_cast<char32_t>(code);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!next_code_point(text, pos)) return false;
  return true;
}

std::string display_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size());
  const auto escape = [&](std::string_view raw) {
    for (const char c : raw) {
      const auto byte = static_cast<unsigned char>(c);
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    }
  };
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    const auto code = next_code_point(bytes, pos);
    if (!code) {
      // Only one byte is given up, so valid text after it survives: E2 41 becomes \xe2A.
      escape(bytes.substr(start, 1));
      pos = start + 1;
      continue;
    }
    const std::string_view raw = bytes.substr(start, pos - start);
    if (*code < 0x20 || (*code >= 0x7F && *code < 0xA0)) {
      // Escapes the encoded bytes, not the code point: U+0085 becomes \xc2\x85.
      escape(raw);
    } else if (*code == U'\\') {
      text += "\\\\";
    } else {
      text += raw;
    }
  }
  return text;
}

}  // namespace zel
