// Text rules counted in Unicode scalar values rather than bytes: decoding UTF-8 and the
// white-space set of the standard trim. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel::records {

// The scalar values of well-formed UTF-8 text; none for anything else.
std::optional<std::u32string> decode_utf8(std::string_view text);

// White space in the Unicode sense (the White_Space property), the set a standard trim
// removes.
bool is_unicode_white_space(char32_t c);

// Whether trimming Unicode white space from both ends would leave the text unchanged.
// Text that is not well-formed UTF-8 is not.
bool is_trimmed(std::string_view text);

}  // namespace zel::records
