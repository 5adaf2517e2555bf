/*
 * Judges and compares names and paths purely as text, with no file system call and no shared
 * state. The pinned-path check measures the whole path, holds its base to the looser final-path
 * rules and puts each component below the base through the file-name rules. The two comparisons
 * split both paths first and drop empty components, so they accept doubled or trailing separators
 * that the validators refuse.
 */
#include "catalog/path_text.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/utf8.h"

namespace zel::catalog {

namespace {

constexpr std::u32string_view kForbidden = U"\"*/:<>?\\|";

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds ASCII letters only and compares whole stems: "com1" becomes "COM1" and is reserved, while
// "COM0" and "COM10" are not.
bool is_reserved_stem(std::string_view stem) {
  std::string upper(stem);
  std::ranges::transform(upper, upper.begin(), ascii_upper);
  if (upper.size() == 3) return upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL";
  if (upper.size() == 4) {
    const std::string_view prefix = std::string_view(upper).substr(0, 3);
    return (prefix == "COM" || prefix == "LPT") && upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

// The components of an absolute path, without empty ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The loop header has no step: decoding moves i past the character.
    auto code = next_code_point(text, i);
    if (!code) return std::nullopt;
    units += *code > 0xFFFF ? 2 : 1;
  }
  return units;
}

bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  std::size_t units = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto code = next_code_point(name, i);
    if (!code || *code < 0x20 || kForbidden.find(*code) != std::u32string_view::npos) return false;
    units += *code > 0xFFFF ? 2 : 1;
  }
  if (units > kMaxFileNameUnits) return false;
  // Without a dot, find gives npos and the whole name is the stem. "aux.txt" is refused for its
  // stem "aux"; ".aux" has an empty stem and passes.
  return !is_reserved_stem(name.substr(0, name.find('.')));
}

bool is_valid_pinned_path(std::string_view path, std::string_view given_base) {
  if (!path.starts_with('/')) return false;
  auto units = utf16_length(path);
  if (!units || *units > kMaxPinnedPathUnits) return false;
  if (given_base != "/") {
    // The size test must come before the index, which would otherwise reach past the path. The
    // separator test keeps "/home/ab" from counting as below "/home/a".
    if (!is_valid_final_path(given_base) || !path.starts_with(given_base) || path.size() <= given_base.size() ||
        path[given_base.size()] != '/') {
      return false;
    }
  }
  std::size_t pos = given_base == "/" ? 1 : given_base.size() + 1;
  for (;;) {
    // npos is the largest size, so min turns "no more separators" into the path's end. For "/a/"
    // the last round starts at the end, and the empty name fails.
    const std::size_t end = std::min(path.find('/', pos), path.size());
    if (!is_valid_file_name(path.substr(pos, end - pos))) return false;
    if (end == path.size()) return true;
    pos = end + 1;
  }
}

bool is_valid_final_path(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  auto units = utf16_length(path);
  if (!units || *units > kMaxFinalPathUnits) return false;
  // Must precede the loop, which would refuse the root for its empty component.
  if (path == "/") return true;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    pos = end + 1;
  }
}

std::string join_path(std::string_view path, std::string_view name) {
  std::string joined(path);
  // Keeps a root parent from doubling the separator: "/" and "a" give "/a".
  if (!joined.ends_with('/')) joined += '/';
  joined.append(name);
  return joined;
}

bool same_path(std::string_view a, std::string_view b) {
  return a.starts_with('/') && b.starts_with('/') && components(a) == components(b);
}

bool is_parent_of(std::string_view parent, std::string_view child) {
  if (!parent.starts_with('/') || !child.starts_with('/')) return false;
  const auto outer = components(parent);
  const auto inner = components(child);
  // The size test also keeps std::equal within inner. "/" has no components, so it is the parent
  // of "/a" but not of "/a/b".
  return inner.size() == outer.size() + 1 && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<std::string_view> utf8_text(std::span<const std::uint8_t> bytes) {
  // The view borrows the caller's bytes, so they must outlive the result.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace zel::catalog
