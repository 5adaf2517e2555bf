/*
 * Reads the version details a build carries in a section of its ELF file and checks them against
 * an expected version string. check_version_resource runs the whole path: read_version_section
 * finds the section through the file's headers, parse_version_text turns its bytes into a
 * VersionInfo, and check_version_info compares that with the version and the managed product's
 * constants. Parsing is strict: a malformed header, range or line gives no result instead of a
 * partial one. Sizes and offsets from the file are checked against its length before a buffer is
 * made for them.
 */
#include "catalog/version_section.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

#include "catalog/elf_layout.h"
#include "catalog/version_section_parts.h"
#include "core/utf8.h"
#include "records/install_state.h"
#include "records/record_rules.h"

namespace zel::catalog {

namespace {

// from_chars stops at the first character that is no digit of the base, so "12x" is refused by the
// end check, and "65536" by the range error.
std::optional<std::uint16_t> parse_u16(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True for an empty text too; parse_u16 is what refuses an empty part, as in "1..3".
bool all_digits(std::string_view text, bool hex) {
  return std::ranges::all_of(text, [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

// "a.b.c.d" when Count is 4, "a.b.c" when Count is 3: decimal numbers of at most 16 bits.
template <std::size_t Count>
std::optional<std::array<std::uint16_t, Count>> parse_dotted(std::string_view text) {
  std::array<std::uint16_t, Count> parts{};
  for (std::size_t i = 0; i < Count; ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == Count;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (!all_digits(part, false)) return std::nullopt;
    auto value = parse_u16(part, 10);
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_key(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// One "key=value" line. An empty key can only mean the end of the text, since is_key refuses it on
// a real line.
struct Line {
  std::string_view key;
  std::string_view value;
};

// Fills all of `out` or fails: short reads go on from where they stopped, EINTR is tried again,
// and an end of file before the last byte is a failure, as when the file shrank after its fstat.
bool pread_exact(os::FileSystem& fs, int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = fs.pread(fd, out.subspan(done), offset + done);
    if (!n && n.error().code == EINTR) continue;
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

// The bytes of [offset, offset + size) of the file, when they lie inside it.
std::optional<std::vector<std::uint8_t>> read_range(os::FileSystem& fs, int fd, std::uint64_t file_size,
                                                    std::uint64_t offset, std::uint64_t size) {
  // Subtracting keeps the test from wrapping: with a file of 100 bytes, offset 16 and size 2^64 -
  // 8 would add up to 8 and seem to fit, while here the size is held against 84.
  if (offset > file_size || size > file_size - offset) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!pread_exact(fs, fd, bytes, offset)) return std::nullopt;
  return bytes;
}

}  // namespace

// Needs `lines` to be empty or to end in a newline, as parse_version_text leaves it; otherwise
// `end` would be npos and `pos` would wrap to 0. The view returned points into `lines`.
std::optional<std::string_view> VersionTranslation::value(std::string_view key) const {
  const std::string_view text = lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The '=' right after the key makes the match whole: "FileVersion" does not find a line that
    // begins "FileVersionX=".
    if (line.size() > key.size() && line[key.size()] == '=' && line.starts_with(key)) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<VersionInfo> parse_version_text(std::string_view text) {
  if (text.size() > kMaxVersionSectionBytes) return std::nullopt;
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  // With the last byte a newline, each search for a line's end below succeeds. An empty text is
  // refused here too.
  if (!text.ends_with('\n')) return std::nullopt;
  // One pass over the lines; nothing is kept per line but the key set of the current
  // translation, so time and memory grow with the text and no faster.
  std::size_t pos = 0;
  // Takes the line at `pos` and moves past it. The split is at the first '=', so "Comment=a=b" has
  // the value "a=b", and a value may be empty.
  auto next_line = [&]() -> std::optional<Line> {
    if (pos == text.size()) return Line{};
    const std::size_t end = text.find('\n', pos);
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || !is_key(line.substr(0, equals))) return std::nullopt;
    return Line{line.substr(0, equals), line.substr(equals + 1)};
  };
  auto fixed = [&](std::string_view key) -> std::optional<std::string_view> {
    auto line = next_line();
    if (!line || line->key != key) return std::nullopt;
    return line->value;
  };
  // Each call consumes a line, so these three must stand first in the text and in this order.
  const auto file_version_text = fixed("FixedFileVersion");
  const auto product_version_text = fixed("FixedProductVersion");
  const auto file_type = fixed("FileType");
  if (!file_version_text || !product_version_text || !file_type) return std::nullopt;
  VersionInfo info;
  auto file_version = parse_dotted<4>(*file_version_text);
  auto product_version = parse_dotted<4>(*product_version_text);
  if (!file_version || !product_version) return std::nullopt;
  info.file_version = *file_version;
  info.product_version = *product_version;
  if (*file_type == "app") {
    info.file_type = VersionFileType::Application;
  } else if (*file_type == "dll") {
    info.file_type = VersionFileType::Library;
  } else {
    return std::nullopt;
  }

  VersionKeySet keys(text);
  std::size_t block_start = 0;
  // Gives the last translation its lines, from `block_start` up to `end`; does nothing before the
  // first translation.
  auto close_block = [&](std::size_t end) {
    if (!info.translations.empty()) info.translations.back().lines = text.substr(block_start, end - block_start);
  };
  while (pos < text.size()) {
    const std::size_t line_start = pos;
    const auto line = next_line();
    if (!line) return std::nullopt;
    if (line->key == "Translation") {
      const std::string_view v = line->value;
      // "0409-04b0" passes and gives 0x0409 and 0x04b0. Four hex digits always fit 16 bits, so the
      // parse_u16 results below can be dereferenced unchecked.
      if (v.size() != 9 || v[4] != '-' || !all_digits(v.substr(0, 4), true) || !all_digits(v.substr(5), true)) {
        return std::nullopt;
      }
      if (info.translations.size() == kMaxTranslations) return std::nullopt;
      // Must come before push_back, or the finished block would go to the new translation. Ending
      // at `line_start` keeps the new "Translation" line out of it.
      close_block(line_start);
      info.translations.push_back({*parse_u16(v.substr(0, 4), 16), *parse_u16(v.substr(5), 16), {}});
      block_start = pos;
      keys.start_translation(block_start);
      continue;
    }
    // A value before the first translation belongs to none.
    if (info.translations.empty()) return std::nullopt;
    if (!keys.insert(line->key)) return std::nullopt;
  }
  // check_version_info checks the text values once per translation, so with none it would have
  // nothing to compare.
  if (info.translations.empty()) return std::nullopt;
  close_block(text.size());
  return info;
}

std::optional<VersionInfo> read_version_section(os::FileSystem& fs, int fd) {
  const auto st = fs.fstat(fd);
  // Only a regular file's st_size is a length the ranges below can be checked against.
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st->st_size);
  auto header = read_range(fs, fd, file_size, 0, elf::kHeaderSize);
  if (!header || !elf::is_x86_64_header(*header)) return std::nullopt;

  const auto table_offset = elf::read_le<std::uint64_t>(*header, elf::kSectionHeadersOffset);
  const auto entry_size = elf::read_le<std::uint16_t>(*header, elf::kSectionHeaderSizeOffset);
  const auto count = elf::read_le<std::uint16_t>(*header, elf::kSectionHeaderCountOffset);
  const auto names_index = elf::read_le<std::uint16_t>(*header, elf::kSectionNamesIndexOffset);
  // Extended numbering (a count of 0 or an escaped names index) is for files with tens of
  // thousands of sections, which no build of the overlay has.
  if (entry_size != elf::kSectionHeaderSize || count == 0 || names_index >= count) return std::nullopt;
  auto table = read_range(fs, fd, file_size, table_offset, std::uint64_t{count} * entry_size);
  if (!table) return std::nullopt;

  struct Section {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
  };
  // `i` must be below `count`. The offsets 0, 4, 24 and 32 are those of the name, type, file
  // offset and size in a 64-bit ELF section header.
  auto section = [&](std::size_t i) {
    const std::size_t at = i * entry_size;
    return Section{elf::read_le<std::uint32_t>(*table, at), elf::read_le<std::uint32_t>(*table, at + 4),
                   elf::read_le<std::uint64_t>(*table, at + 24), elf::read_le<std::uint64_t>(*table, at + 32)};
  };
  const Section names_section = section(names_index);
  // A NOBITS section takes no bytes in the file, so its offset and size describe nothing to read.
  // The size limit comes before read_range allocates.
  if (names_section.type == elf::kSectionNoBits || names_section.size > kMaxVersionSectionBytes) return std::nullopt;
  auto names = read_range(fs, fd, file_size, names_section.offset, names_section.size);
  if (!names) return std::nullopt;
  const std::string_view name_table(reinterpret_cast<const char*>(names->data()), names->size());
  std::optional<Section> found;
  for (std::size_t i = 0; i < count; ++i) {
    const Section candidate = section(i);
    if (!is_version_section_name(name_table, candidate.name)) continue;
    if (found) return std::nullopt;  // two sections of the name: neither is trusted
    found = candidate;
  }
  if (!found || found->type == elf::kSectionNoBits || found->size > kMaxVersionSectionBytes) return std::nullopt;
  auto content = read_range(fs, fd, file_size, found->offset, found->size);
  if (!content) return std::nullopt;
  return parse_version_text(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
}

bool check_version_info(const VersionInfo& info, std::string_view version) {
  auto numbers = parse_dotted<3>(version);
  if (!numbers) return false;
  const std::array<std::uint16_t, 4> expected = {(*numbers)[0], (*numbers)[1], (*numbers)[2], 0};
  if (info.file_version != expected || info.product_version != expected) return false;
  if (info.file_type != VersionFileType::Application) return false;
  const std::pair<std::string_view, std::string_view> required[] = {
      {"FileVersion", version},
      {"ProductVersion", version},
      {"BuildVersion", version},
      {"ProductName", records::kManagedProductName},
      {"OriginalFilename", records::kManagedExecutableName},
  };
  for (const auto& translation : info.translations) {
    for (const auto& [key, value] : required) {
      // A missing key compares unequal to any value, so it fails like a wrong one. The version is
      // compared as text here: "1.2.03" does not match "1.2.3", though their numbers do.
      if (translation.value(key) != value) return false;
    }
    // Unlike the required keys, this one may be absent; if present, it must match.
    auto product_id = translation.value("ProductId");
    if (product_id && *product_id != records::kManagedProductId) return false;
  }
  return true;
}

// False covers an unreadable file, a missing or malformed section and a mismatch alike; the caller
// cannot tell them apart.
bool check_version_resource(os::FileSystem& fs, int fd, std::string_view version) {
  auto info = read_version_section(fs, fd);
  return info && check_version_info(*info, version);
}

}  // namespace zel::catalog
