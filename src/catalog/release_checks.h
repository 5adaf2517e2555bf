// The verdict on a release manifest against what the caller expects of it: the product, the
// platform, the artifact's path, digest and length, the signatures, the release sequence and the
// launcher version the release needs. Every check runs; the first that fails in a fixed order
// decides. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/enumerations.h"
#include "records/release_records.h"

namespace zel::catalog {

// What a manifest is judged against, filled by the caller.
struct ReleaseExpectation {
  std::string product_id;
  std::string launcher_version;  // of the running launcher
  std::string expected_sha256;   // of the artifact as the caller computed it, lower-case hexadecimal
  std::vector<std::string> allowed_signature_key_ids;
  std::uint64_t sequence_floor = 0;  // the sequence the manifest must exceed (or, exactly, equal)
  std::uint64_t expected_byte_length = 0;
  records::Platform platform = records::Platform::Host;
  records::Architecture architecture = records::Architecture::X86_64;
  bool signature_accepted = false;  // the caller's own check of the artifact's signature
  bool size_accepted = false;       // the caller's own check of the artifact's length
};

// The verdict codes; callers map them to their own errors. The numbers are stable and do not
// follow the order in which the checks decide (see release_manifest_verdict).
enum class ReleaseVerdict : std::uint8_t {
  InvalidMetadata = 0,
  ProductMismatch = 1,
  PlatformMismatch = 2,
  DigestMismatch = 3,
  LengthMismatch = 4,
  UnknownSignatureKey = 5,
  SignatureRejected = 6,
  SequenceRejected = 7,
  InvalidRelativePath = 8,
  LauncherTooOld = 9,
  Accepted = 10,
};

inline constexpr std::size_t kMaxRelativePathBytes = 260;
inline constexpr std::size_t kMaxDetachedSignatureBytes = 16'384;

// Whether the artifact's path is 1 to 260 bytes of plain names below the download address: split
// at "/" and "\", it has no drive or other prefix, no root, no "." first part and no ".." part.
// Empty parts, and "." parts after the first, are ignored.
bool is_plain_relative_path(std::string_view path);

// Decides in this order: metadata, product, platform, relative path, digest, length, signature
// key, detached signature, sequence (greater than the floor, or equal to it when
// exact_sequence; a version above must_exceed when given), launcher version.
ReleaseVerdict release_manifest_verdict(const records::ReleaseManifest& manifest, const ReleaseExpectation& expected,
                                        const std::optional<std::string>& must_exceed, bool exact_sequence);

}  // namespace zel::catalog
