// One table per closed enumeration: the exact word of each value, both ways.
// Declare next to the enum:
//   inline constexpr zel::EnumTable<DotaStatus, 3> kDotaStatusWords{{{
//       {DotaStatus::NotRunning, "notRunning"}, {DotaStatus::Running, "running"}, ...}}};
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace zel {

template <class E, std::size_t N>
struct EnumTable {
  std::array<std::pair<E, std::string_view>, N> entries;

  constexpr std::string_view to_string(E value) const {
    for (const auto& [e, word] : entries)
      if (e == value) return word;
    return {};
  }

  constexpr std::optional<E> parse(std::string_view word) const {
    for (const auto& [e, w] : entries)
      if (w == word) return e;
    return std::nullopt;
  }

  static constexpr std::size_t size() { return N; }
  constexpr auto begin() const { return entries.begin(); }
  constexpr auto end() const { return entries.end(); }
};

}  // namespace zel
