/*
 * Splits a version text into views, checks each part against the grammar, and ranks two such
 * texts. Parsing comes before comparing, because the comparison relies on what the parser has
 * established: numbers without leading zeros and no empty identifiers. The views point into the
 * caller's text, which must outlive a parsed version; validated_version_string returns an owned
 * copy instead.
 */
#include "records/semver.h"

#include <algorithm>

#include "records/ascii.h"

namespace zel::records {
namespace {

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty text as well, so callers rule that out separately.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// 0, or digits that do not start with 0.
bool is_number(std::string_view s) { return !s.empty() && all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Dot-separated identifiers, none empty; pre-release numbers may not have leading zeros.
bool are_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot. For "a." the second round starts at the end of
    // the text, which substr allows, and finds an empty identifier.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    // "01" is refused in a pre-release, while "0a" passes because it is not purely digits. Build
    // metadata may hold "001".
    if (pre_release && all_digits(id) && !is_number(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Needs digits without leading zeros. "9" against "10" is decided by length, 1 < 2; "19" against
// "21" have equal length, so byte order gives the numeric order without any conversion that could
// overflow.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks above the same version with one.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  std::size_t i = 0, j = 0;
  while (true) {
    // For the last identifier find gives npos, which min turns into the end of the text.
    const std::size_t a_end = std::min(a.find('.', i), a.size());
    const std::size_t b_end = std::min(b.find('.', j), b.size());
    const std::string_view x = a.substr(i, a_end - i);
    const std::string_view y = b.substr(j, b_end - j);
    const bool x_number = all_digits(x);
    const bool y_number = all_digits(y);
    std::strong_ordering order = std::strong_ordering::equal;
    if (x_number && y_number) {
      order = compare_numbers(x, y);
    } else if (x_number != y_number) {
      // A numeric identifier ranks below one with a letter or dash: "1" < "alpha".
      order = x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = x.compare(y) <=> 0;  // ASCII order
    }
    if (order != 0) return order;
    const bool a_done = a_end == a.size();
    const bool b_done = b_end == b.size();
    // Reached when all identifiers so far are equal. For "alpha" against "alpha.1", a is done and
    // b is not, so false <=> true gives less; if both are done the result is equal.
    if (a_done || b_done) return b_done <=> a_done;  // more identifiers rank higher
    i = a_end + 1;
    j = b_end + 1;
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
  SemanticVersion version;
  std::string_view rest = text;
  // The build part must be cut off first, since it may itself contain a dash: in "1.0.0+a-b" there
  // is no pre-release. A "+" with nothing after it fails as an empty identifier list.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    if (!are_identifiers(version.build, /*pre_release=*/false)) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  // Cut before looking for the number dots, because a pre-release may contain dots too. Only the
  // first dash separates; later ones belong to the identifiers.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = rest.substr(dash + 1);
    if (!are_identifiers(version.pre_release, /*pre_release=*/true)) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  const std::size_t first_dot = rest.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const std::size_t second_dot = rest.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  version.major = rest.substr(0, first_dot);
  version.minor = rest.substr(first_dot + 1, second_dot - first_dot - 1);
  version.patch = rest.substr(second_dot + 1);
  if (!is_number(version.major) || !is_number(version.minor) || !is_number(version.patch)) return std::nullopt;
  return version;
}

std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = compare_numbers(a.major, b.major); order != 0) return order;
  if (auto order = compare_numbers(a.minor, b.minor); order != 0) return order;
  if (auto order = compare_numbers(a.patch, b.patch); order != 0) return order;
  return compare_pre_release(a.pre_release, b.pre_release);
}

std::optional<std::string> validated_version_string(std::string_view text) {
  if (!parse_semantic_version(text)) return std::nullopt;
  return std::string(text);
}

RecordResult<void> check_version_string(std::string_view text) {
  if (!parse_semantic_version(text))
    return unexpected(RecordError{RecordErrorKind::InvalidValue, "invalid value: string, expected a semantic version"});
  return {};
}

std::optional<std::strong_ordering> compare_versions(std::string_view first, std::string_view second) {
  const auto a = parse_semantic_version(first);
  const auto b = parse_semantic_version(second);
  if (!a || !b) return std::nullopt;
  return compare(*a, *b);
}

}  // namespace zel::records
