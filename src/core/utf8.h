// Reading UTF-8 strictly: no overlong forms, no surrogates, nothing past U+10FFFF. Works on
// the caller's bytes in place (no copy), so it serves for secrets too. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

// The scalar value of the sequence at text[pos], with pos moved past it; none (pos unchanged)
// when the sequence there is ill-formed or pos is at the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// Bytes of a name or path as a user can read them on one line: valid UTF-8 as it is, each byte of
// an ill-formed sequence and each control character (U+0000 to U+001F, U+007F to U+009F) as
// "\xNN", and a backslash as "\\", so that different bytes never read alike.
std::string display_text(std::string_view bytes);

}  // namespace zel
