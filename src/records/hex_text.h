// The hexadecimal text that digests take in records ("sha256": exactly 64 lower-case
// hexadecimal digits). Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace zel::records {

inline constexpr std::size_t kSha256HexDigits = 64;

// Exactly `digits` characters, each 0-9 or a-f.
bool is_lower_hex(std::string_view text, std::size_t digits);
inline bool is_sha256_hex(std::string_view text) { return is_lower_hex(text, kSha256HexDigits); }

}  // namespace zel::records
