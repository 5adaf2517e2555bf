/*
 * Detects a repeated key by linear probing in a hash table, and matches a name at an offset of a
 * name table.
 */
#include "catalog/version_section_parts.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace zel::catalog {

// With at most one key per line the table stays under three quarters full, so probing ends: 6
// lines give 6 * 4 / 3 + 2 = 10, rounded up to 16 slots.
VersionKeySet::VersionKeySet(std::string_view text)
    : text_(text),
      slots_(std::bit_ceil(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) * 4 / 3 + 2)) {}

bool VersionKeySet::insert(std::string_view key) {
  const auto offset = static_cast<std::uint32_t>(key.data() - text_.data());
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
    ++probes_;
    Slot& slot = slots_[i];
    // Entries of the current block are never freed, so the first free slot proves the key new.
    if (slot.size == 0 || slot.offset < block_start_) {
      slot = {offset, static_cast<std::uint32_t>(key.size())};
      return true;
    }
    if (text_.substr(slot.offset, slot.size) == key) return false;
  }
}

bool is_version_section_name(std::string_view name_table, std::uint32_t at) {
  if (at >= name_table.size()) return false;
  const std::string_view rest = name_table.substr(at);
  return rest.starts_with(kVersionSectionName) &&
         (rest.size() == kVersionSectionName.size() || rest[kVersionSectionName.size()] == '\0');
}

}  // namespace zel::catalog
