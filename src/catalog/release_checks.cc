/*
 * Judges a release manifest field by field against what the caller expects and stops at the first
 * mismatch, so a verdict says nothing about the checks after it. The caller's own signature and
 * length checks arrive as flags and are combined here with the manifest's fields. The sequence and
 * version rules sit in a helper whose several refusals become one verdict. Nothing is kept between
 * calls.
 */
#include "catalog/release_checks.h"

#include <algorithm>
#include <compare>

#include "records/hex_text.h"
#include "records/record_rules.h"
#include "records/semver.h"

namespace zel::catalog {
namespace {

constexpr std::size_t kMaxProductIdBytes = 64;
constexpr std::size_t kMaxSignatureKeyIdBytes = 128;
// The first sequence refused: 9,007,199,254,740,991 is the largest that passes.
constexpr std::uint64_t kSequenceLimit = std::uint64_t{1} << 53;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool sequence_acceptable(const records::ReleaseManifest& manifest, const ReleaseExpectation& expected,
                         const std::optional<std::string>& must_exceed, bool exact_sequence) {
  const std::uint64_t sequence = manifest.release_sequence;
  // Zero is refused in both modes, so an exact match against a floor of 0 cannot succeed.
  if (sequence == 0 || sequence >= kSequenceLimit || expected.sequence_floor >= kSequenceLimit) return false;
  // With a floor of 7, the exact mode takes 7 alone and the other takes 8 and up.
  if (exact_sequence ? sequence != expected.sequence_floor : sequence <= expected.sequence_floor) return false;
  if (!records::check_version_string(manifest.version)) return false;
  if (must_exceed) {
    const auto order = records::compare_versions(manifest.version, *must_exceed);
    // An equal version is refused too, as is a pair that yields no order.
    if (!order || *order != std::strong_ordering::greater) return false;
  }
  return true;
}

}  // namespace

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePathBytes) return false;
  // A root, and the prefixes that begin with separators (\\server\share, \\?\), start here.
  if (is_separator(path.front())) return false;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;  // a drive
  bool first = true;
  std::size_t start = 0;
  // Runs one step past the last character, so that the end closes the final part as a separator
  // would: "a/.." gives "a" at i = 1 and ".." at i = 4, which refuses the path.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !is_separator(path[i])) continue;
    const std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    if (part == ".." || (first && part == ".")) return false;
    first = false;
  }
  return true;
}

ReleaseVerdict release_manifest_verdict(const records::ReleaseManifest& manifest, const ReleaseExpectation& expected,
                                        const std::optional<std::string>& must_exceed, bool exact_sequence) {
  const auto& artifact = manifest.artifact;
  if (!records::release_metadata_valid(manifest)) return ReleaseVerdict::InvalidMetadata;
  if (manifest.product_id.empty() || manifest.product_id.size() > kMaxProductIdBytes ||
      manifest.product_id != expected.product_id)
    return ReleaseVerdict::ProductMismatch;
  if (artifact.platform != expected.platform || artifact.architecture != expected.architecture)
    return ReleaseVerdict::PlatformMismatch;
  if (!is_plain_relative_path(artifact.relative_path)) return ReleaseVerdict::InvalidRelativePath;
  // Both digests must be well formed before they are compared, or two equal malformed ones, such
  // as two empty strings, would match.
  if (!records::is_sha256_hex(artifact.sha256) || !records::is_sha256_hex(expected.expected_sha256) ||
      artifact.sha256 != expected.expected_sha256)
    return ReleaseVerdict::DigestMismatch;
  if (artifact.byte_length == 0 || artifact.byte_length != expected.expected_byte_length || !expected.size_accepted)
    return ReleaseVerdict::LengthMismatch;
  if (!records::is_visible_ascii(manifest.signature_key_id, 1, kMaxSignatureKeyIdBytes) ||
      std::ranges::find(expected.allowed_signature_key_ids, manifest.signature_key_id) ==
          expected.allowed_signature_key_ids.end())
    return ReleaseVerdict::UnknownSignatureKey;
  if (!records::is_visible_ascii(manifest.detached_signature, 1, kMaxDetachedSignatureBytes) ||
      !expected.signature_accepted)
    return ReleaseVerdict::SignatureRejected;
  if (!sequence_acceptable(manifest, expected, must_exceed, exact_sequence)) return ReleaseVerdict::SequenceRejected;
  const auto launcher = records::compare_versions(expected.launcher_version, manifest.minimum_launcher_version);
  // Versions that yield no order count as too old.
  if (!launcher || *launcher == std::strong_ordering::less) return ReleaseVerdict::LauncherTooOld;
  return ReleaseVerdict::Accepted;
}

}  // namespace zel::catalog
