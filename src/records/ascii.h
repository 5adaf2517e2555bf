// Character classes of the ASCII that record texts are built from, the same in every locale
// (unlike <cctype>). Pure functions.
#pragma once

namespace zel::records {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace zel::records
