// Text as UTF-16 code units, the form some stored records keep paths in. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::records {

// Well-formed UTF-16 (surrogates only in pairs) as UTF-8; none for a lone surrogate.
std::optional<std::string> utf8_from_utf16(std::span<const std::uint16_t> units);
// Well-formed UTF-8 as UTF-16 code units; none for ill-formed text.
std::optional<std::vector<std::uint16_t>> utf16_from_utf8(std::string_view text);

}  // namespace zel::records
