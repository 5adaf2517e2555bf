// The hash of the stored asset table's perfect-hash map, shared by the build-time generator
// and the lookup: one pass over the key gives the bucket that holds the displacement pair and
// the second value that the pair turns into the key's slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zel::shell {

struct AssetKeyHash {
  std::uint32_t bucket_hash;
  std::uint32_t slot_hash;
};

constexpr AssetKeyHash asset_key_hash(std::string_view key, std::uint32_t seed) {
  // Two FNV-1a streams over the key, the second started from a different basis.
  std::uint32_t a = 2166136261u ^ seed;
  std::uint32_t b = 0x811c9dc5u ^ (seed * 0x9e3779b9u) ^ 0x5bd1e995u;
  for (const char c : key) {
    const auto byte = static_cast<std::uint8_t>(c);
    a = (a ^ byte) * 16777619u;
    b = (b ^ byte) * 0x01000193u;
    b ^= b >> 13;
  }
  return {a ^ (a >> 16), b ^ (b >> 15)};
}

// The slot of a key whose bucket holds the displacement pair (d0, d1), in a table of n slots.
constexpr std::size_t asset_slot(const AssetKeyHash& hash, std::uint32_t d0, std::uint32_t d1, std::size_t n) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(hash.slot_hash) * d0 + d1) % n);
}

}  // namespace zel::shell
