/*
 * Reads UUID text into 16 bytes in written order and tests version and variant bits. The strict
 * reader takes one spelling and refuses the nil UUID; the lenient one picks a form by length,
 * strips its wrapping and hands the digits to a shared loop. The version tests work on the bytes
 * of either reader.
 */
#include "records/uuid_text.h"

#include <algorithm>

#include "records/hex_text.h"

namespace zel::records {
namespace {

constexpr std::size_t kTextSize = 36;

bool has_version(const Uuid& uuid, std::uint8_t version) {
  // The top two bits of byte 8 must be 10, so its first digit is 8, 9, a or b.
  const bool standard_variant = (uuid[8] & 0xC0) == 0x80;
  return (uuid[6] >> 4) == version && standard_variant;
}

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// 32 hexadecimal digits in either case, with hyphens only where `hyphens` says.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
  // The digits are OR-ed in, so the bytes must start at zero.
  Uuid uuid{};
  std::size_t nibble = 0;
  // The caller must pass 32 characters, or 36 with hyphens; more digits would run past the array.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const std::optional<std::uint8_t> digit = hex_digit(text[i]);
    if (!digit) return std::nullopt;
    uuid[nibble / 2] = static_cast<std::uint8_t>(uuid[nibble / 2] | (nibble % 2 == 0 ? *digit << 4 : *digit));
    ++nibble;
  }
  return uuid;
}

}  // namespace

std::optional<Uuid> uuid_parse_any_form(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // The accepted lengths 32, 36, 38 and 45 all differ, so at most one form is tried.
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == kTextSize) return parse_digits(text, true);
  if (text.size() == kTextSize + 2 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, kTextSize), true);
  if (text.size() == kTextSize + kUrnPrefix.size() && text.starts_with(kUrnPrefix))
    return parse_digits(text.substr(kUrnPrefix.size()), true);
  return std::nullopt;
}

std::optional<Uuid> canonical_uuid_parse(std::string_view text) {
  if (text.size() != kTextSize) return std::nullopt;
  Uuid uuid{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < kTextSize;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Each group has an even number of digits, so a byte's two digits never straddle a hyphen.
    if (!is_lower_hex(text.substr(i, 2), 2)) return std::nullopt;
    const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    uuid[byte++] = static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    i += 2;
  }
  if (std::all_of(uuid.begin(), uuid.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return uuid;
}

bool is_uuid_v4(const Uuid& uuid) { return has_version(uuid, 4); }
bool is_uuid_v7(const Uuid& uuid) { return has_version(uuid, 7); }

}  // namespace zel::records
