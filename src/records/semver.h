// Version texts: Semantic Versioning 2.0.0 exactly, 1 to 64 bytes, nothing before or
// after (no "v", no blanks), numbers without leading zeros. Order: major, minor and patch
// numerically, then the pre-release by its precedence rules; build metadata takes no
// part, so versions that differ only there are equal. Pure functions; any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "records/record_error.h"

namespace zel::records {

inline constexpr std::size_t kMaxVersionBytes = 64;

// The parts of a version text, as views into it. Numbers stay text: without leading
// zeros, a longer digit string is the larger number, so any size compares correctly.
struct SemanticVersion {
  std::string_view major;
  std::string_view minor;
  std::string_view patch;
  std::string_view pre_release;  // without its "-"; empty when there is none
  std::string_view build;        // without its "+"; empty when there is none
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

// An owned copy of the text if it is a version text.
std::optional<std::string> validated_version_string(std::string_view text);
RecordResult<void> check_version_string(std::string_view text);
// First against second; none when either is not a version text.
std::optional<std::strong_ordering> compare_versions(std::string_view first, std::string_view second);

}  // namespace zel::records
