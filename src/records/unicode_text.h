// Unicode text as records measure and check it: scalar values decoded from UTF-8, the
// White_Space property, and the UTF-16 code units that some stored records keep paths
// in. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::records {

// The scalar values of well-formed UTF-8 text; none for anything else (overlong forms,
// surrogates, values above U+10FFFF, cut sequences).
std::optional<std::u32string> decode_utf8(std::string_view text);

// The Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c);

// Whether removing leading and trailing White_Space characters would change the text.
bool has_outer_white_space(std::u32string_view text);

// Well-formed UTF-16 (surrogates only in pairs) as UTF-8; none for a lone surrogate.
std::optional<std::string> utf8_from_utf16(std::span<const std::uint16_t> units);
// Well-formed UTF-8 as UTF-16 code units; none for ill-formed text.
std::optional<std::vector<std::uint16_t>> utf16_from_utf8(std::string_view text);

}  // namespace zel::records
