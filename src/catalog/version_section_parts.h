// The two steps of reading version data whose cost must not grow with what a crafted file holds:
// finding a key given twice in a translation, and telling whether a section's name is the version
// section's. Each does a bounded amount of work per line or per section, which the key set counts.
// Pure values; a key set is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zel::catalog {

inline constexpr std::string_view kVersionSectionName = ".zel.version";

// The keys of one translation at a time, to find a key given twice: an open-addressing table
// over the text's own bytes, sized once for every line of the text, so a section of millions of
// lines costs one allocation and about one probe per line. A key is kept as its offset and size
// in the text; entries of earlier translations lie before the current one's first line and count
// as free, so starting a translation costs nothing.
class VersionKeySet {
 public:
  explicit VersionKeySet(std::string_view text);

  // Translations start in text order; first_line is the offset of the new one's first line.
  void start_translation(std::size_t first_line) { block_start_ = first_line; }

  // False when the key (a part of the text) was already given in the current translation.
  bool insert(std::string_view key);

  // The slots looked at by all insertions so far.
  std::uint64_t probes() const { return probes_; }

 private:
  struct Slot {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;  // 0: never used (keys are never empty)
  };
  std::string_view text_;
  std::vector<Slot> slots_;
  std::size_t block_start_ = 0;
  std::uint64_t probes_ = 0;
};

// Whether the name at this offset of a section name table is the version section's: its bytes,
// then a NUL or the table's end. Looks at no more than the name's length and one byte, so a table
// without NULs costs the same as a well-formed one.
bool is_version_section_name(std::string_view name_table, std::uint32_t at);

}  // namespace zel::catalog
