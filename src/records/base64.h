// Standard Base64 (the RFC 4648 alphabet with "=" padding), strict both ways: the only
// text accepted is the one the encoder would produce for the same bytes (no line
// breaks, no white space, no missing or extra padding, no stray bits in the last
// character). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::records {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace zel::records
