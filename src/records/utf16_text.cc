/*
 * Converts between UTF-16 code units and UTF-8 one scalar value at a time, and gives up at the
 * first ill-formed sequence instead of putting in a replacement character.
 */
#include "records/utf16_text.h"

#include "records/unicode_text.h"

namespace zel::records {
namespace {

// Expects a scalar value: nothing here refuses a surrogate, so the caller must. U+20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::optional<std::string> utf8_from_utf16(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    // A low surrogate belongs behind a high one, which consumes it below, so one met here is
    // unpaired.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
      continue;
    }
    append_utf8(out, unit);
  }
  return out;
}

std::optional<std::vector<std::uint16_t>> utf16_from_utf8(std::string_view text) {
  const auto decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  std::vector<std::uint16_t> units;
  units.reserve(decoded->size());
  for (const char32_t c : *decoded) {
    if (c < 0x10000) {
      units.push_back(static_cast<std::uint16_t>(c));
    } else {
      // Taking off 0x10000 leaves 20 bits, ten for each surrogate: U+1F600 leaves 0xF600, hence
      // D83D and DE00.
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return units;
}

}  // namespace zel::records
