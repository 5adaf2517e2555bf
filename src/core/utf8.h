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

// Bytes from outside (a file's name, a path) as text to show a person, always valid UTF-8 and on
// one line: text as it is, a backslash doubled, and each byte of a control character (C0, DEL,
// C1) or of a sequence that is not UTF-8 as "\xHH" (lower-case hex). Distinct bytes give distinct
// texts.
std::string display_text(std::string_view bytes);

}  // namespace zel
