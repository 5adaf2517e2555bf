// Identifiers and text helpers that the workspace tests share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel::account_workspace {

inline constexpr std::string_view kTicket = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kRequestV7 = "01890a5d-ac96-774b-bcce-b302099a8057";

inline std::string str(std::string_view text) { return std::string(text); }

inline std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace zel::account_workspace
