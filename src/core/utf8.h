// Whether bytes are well-formed UTF-8: no overlong forms, surrogates or values past
// U+10FFFF. A pure function; any thread.
#pragma once

#include <string_view>

namespace zel {

bool is_valid_utf8(std::string_view text);

}  // namespace zel
