/*
 * Turns a feed address, an artifact base address and a minisign key into a checked source, derives
 * an artifact's address from that source and a manifest, and proves artifact bytes against the
 * manifest. The address derivation doubles as the manifest check: byte verification and the
 * bounded reader both refuse a manifest that yields no address. The source carries the key and the
 * size limit through these steps. Nothing is fetched here; bytes come from the caller, whole or
 * through a reader.
 */
#include "update/release_source.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "config/maker_values.h"
#include "os/platform.h"
#include "storage/digest.h"
#include "update/minisign.h"

namespace zel::update {
namespace {

// Counts the whole path with its slashes: 260 bytes pass, 261 do not.
constexpr std::size_t kMaxRelativePathBytes = 260;

// Leaves out '%', ':', '\', '?' and '#', so a relative path cannot bring an escape, a scheme, a
// query or a fragment into address parsing.
bool name_byte_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Windows reserves these names whatever the extension and case, so the part before the first dot
// is compared in upper case: "com1.zip" has the stem "COM1" and is reserved, while "com0.zip" and
// "com10.zip" are not.
bool reserved_device_stem(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  if (stem.empty()) return false;
  std::ranges::transform(stem, stem.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool segment_valid(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // Windows drops trailing dots and spaces from file names, so "app." and "app" would end up as
  // the same file.
  if (segment.back() == ' ' || segment.back() == '.') return false;
  if (!std::ranges::all_of(segment, name_byte_allowed)) return false;
  return !reserved_device_stem(segment);
}

std::optional<ReleaseSource> build_official(std::string_view feed, std::string_view base) {
  return build_release_source(feed, base, std::string(config::maker::kArtifactPublicKey), kMaxArtifactBytes);
}

}  // namespace

// A query is not tested here; the callers in this file that forbid one test for it themselves.
bool release_url_acceptable(const WebUrl& url) {
  return url.scheme == "https" && !url.host.empty() && url.username.empty() && url.password.empty() &&
         !url.fragment.has_value();
}

std::optional<ReleaseSource> build_release_source(std::string_view feed, std::string_view base,
                                                  std::string public_key, std::uint64_t max_artifact_bytes) {
  auto feed_url = parse_web_url(feed);
  auto base_url = parse_web_url(base);
  if (!feed_url || !base_url) return std::nullopt;
  if (!release_url_acceptable(*feed_url) || !release_url_acceptable(*base_url)) return std::nullopt;
  if (feed_url->query || base_url->query) return std::nullopt;
  if (base_url->path.empty()) return std::nullopt;
  if (max_artifact_bytes < 1 || max_artifact_bytes > kMaxArtifactBytes) return std::nullopt;
  // Resolving a relative path replaces whatever follows the base's last slash: "app.zip" against
  // "/rel/" gives "/rel/app.zip", but against "/rel" it would give "/app.zip".
  if (!base_url->path_text().ends_with('/')) return std::nullopt;
  // Decoded only to prove the key readable; the source keeps the text, and
  // artifact_signature_valid decodes it again at each check.
  if (!decode_minisign_public_key(public_key)) return std::nullopt;
  return ReleaseSource{std::move(*feed_url), std::move(*base_url), std::move(public_key), max_artifact_bytes};
}

std::string_view official_release_public_key() { return config::maker::kArtifactPublicKey; }

// The second build parses the serialized form of the first, so a source is returned only when both
// addresses still pass every rule after a round trip through the serializer.
std::optional<ReleaseSource> official_release_source() {
  auto first = build_official(config::maker::kReleaseFeedUrl, config::maker::kReleaseArtifactBaseUrl);
  if (!first) return std::nullopt;
  return build_official(first->feed_url.serialize(), first->artifact_base_url.serialize());
}

// One pass without the round trip, under the same rules, so its addresses are as first parsed.
std::optional<ReleaseSource> official_release_source_for_recovery() {
  return build_official(config::maker::kReleaseFeedUrl, config::maker::kReleaseArtifactBaseUrl);
}

bool artifact_relative_path_valid(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePathBytes) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!segment_valid(segment)) return false;
    if (slash == std::string_view::npos) return true;
    // After a final slash start equals path.size(), which substr allows and answers with an empty
    // segment, so "a/" is refused; "a//b" and "/a" fail in the same way.
    start = slash + 1;
  }
}

std::optional<WebUrl> artifact_download_url(const ReleaseSource& source, const records::ReleaseManifest& manifest) {
  const records::ReleaseArtifact& artifact = manifest.artifact;
  if (manifest.product_id != kManagedProductId) return std::nullopt;
  if (artifact.platform != records::Platform::Host || artifact.architecture != records::Architecture::X86_64 ||
      manifest.channel != records::ReleaseChannel::Stable)
    return std::nullopt;
  // This bound also caps the memory read_verified_artifact reserves, as that function calls here
  // first.
  if (artifact.byte_length < 1 || artifact.byte_length > source.max_artifact_bytes) return std::nullopt;
  if (!artifact_relative_path_valid(artifact.relative_path)) return std::nullopt;
  auto url = parse_web_url(artifact.relative_path, &source.artifact_base_url);
  if (!url || !release_url_acceptable(*url)) return std::nullopt;
  if (origin_of(*url) != origin_of(source.artifact_base_url)) return std::nullopt;
  // The resolved address is tested again, not just the path it came from: same origin, and still
  // below the base path. Because build_release_source insists on a final slash, a base of "/rel/"
  // does not match "/release/app.zip".
  if (!url->path_text().starts_with(source.artifact_base_url.path_text())) return std::nullopt;
  if (url->query) return std::nullopt;
  return url;
}

// Derives the address anew from the manifest and compares serialized text, so a manifest without a
// valid address matches nothing.
bool artifact_url_matches(const ReleaseSource& source, const records::ReleaseManifest& manifest, const WebUrl& url) {
  if (!release_url_acceptable(url) || url.query) return false;
  auto expected = artifact_download_url(source, manifest);
  return expected && expected->serialize() == url.serialize();
}

Result<void, Outcome> verify_artifact_bytes(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                            std::span<const std::uint8_t> bytes) {
  if (!artifact_download_url(source, manifest)) return refuse(InstallOutcome::Verification, "address");
  // Tested before hashing, so bytes of the wrong length cost no digest. The overload repeats both
  // tests because it can be called on its own.
  if (bytes.size() != manifest.artifact.byte_length) return refuse(InstallOutcome::Verification, "size");
  return verify_artifact_bytes(source, manifest, bytes, storage::sha256_digest(bytes), std::nullopt);
}

// The digest is not recomputed here, so the caller must have taken it, and the prehash if there is
// one, from these same bytes. The word in the refusal names the first test that failed.
Result<void, Outcome> verify_artifact_bytes(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                            std::span<const std::uint8_t> bytes, const storage::Sha256Digest& sha256,
                                            const std::optional<storage::Blake2b512Digest>& prehash) {
  if (!artifact_download_url(source, manifest)) return refuse(InstallOutcome::Verification, "address");
  if (bytes.size() != manifest.artifact.byte_length) return refuse(InstallOutcome::Verification, "size");
  // Compared as text, so the manifest's digest must be spelled exactly as to_hex writes it;
  // release_identity_differs, by contrast, takes either case.
  if (storage::to_hex(sha256) != manifest.artifact.sha256) return refuse(InstallOutcome::Verification, "sha256");
  if (!artifact_signature_valid(source, manifest.detached_signature, bytes, prehash))
    return refuse(InstallOutcome::Verification, "signature");
  return {};
}

bool artifact_signature_valid(const ReleaseSource& source, std::string_view signature,
                              std::span<const std::uint8_t> bytes,
                              const std::optional<storage::Blake2b512Digest>& prehash) {
  auto decoded = decode_minisign_signature(signature);
  if (!decoded) return false;
  auto key = decode_minisign_public_key(source.public_key);
  if (!key) return false;
  return minisign_verify_hashed(*key, *decoded, bytes, prehash);
}

// The reader holds a view, so the bytes must outlive it. Its position lives in the closure and
// moves with each call; once everything is handed out it returns 0, which read_verified_artifact
// takes as the end.
ByteReader reader_over(std::span<const std::uint8_t> bytes) {
  return [bytes, offset = std::size_t{0}](std::span<std::uint8_t> buffer) mutable -> std::optional<std::size_t> {
    const std::size_t n = std::min(buffer.size(), bytes.size() - offset);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
    offset += n;
    return n;
  };
}

Result<Bytes, Outcome> read_verified_artifact(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                              const ByteReader& reader) {
  if (!artifact_download_url(source, manifest)) return refuse(InstallOutcome::Verification, "address");
  const std::uint64_t length = manifest.artifact.byte_length;
  // At the largest value, adding one below would wrap to 0 and nothing would be read.
  if (length == std::numeric_limits<std::uint64_t>::max()) return refuse(InstallOutcome::Verification, "size");
  // One byte more than declared is allowed in, so that a longer stream shows up instead of being
  // cut to fit: for a length of 10 the limit is 11, and an eleventh byte makes the check refuse
  // with "size".
  const std::size_t limit = static_cast<std::size_t>(length) + 1;
  // Each read lands in a block that is never cleared first; only what it returned joins the bytes.
  constexpr std::size_t kBlock = 1 << 20;
  const std::size_t block_size = std::min(kBlock, limit);
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(block_size);
  Bytes bytes;
  bytes.reserve(limit);
  while (bytes.size() < limit) {
    // Never 0 inside the loop, so a count of 0 can only mean that the data has ended. A short read
    // is no end; the loop asks again.
    const std::size_t want = std::min(block_size, limit - bytes.size());
    auto count = reader(std::span(block.get(), want));
    if (!count) return refuse(InstallOutcome::Verification, "read");
    if (*count == 0) break;
    // A reader reporting more than it had room for is held to want, which keeps the copy inside
    // the block.
    bytes.insert(bytes.end(), block.get(), block.get() + std::min(*count, want));
  }
  ZEL_TRY(verify_artifact_bytes(source, manifest, bytes));
  return bytes;
}

// Compares size and SHA-256 only: a result says the bytes are those the manifest names, while the
// minisign signature is not looked at. Missing bytes give none.
std::optional<CheckedArtifact> check_downloaded_artifact(const records::ReleaseManifest& manifest,
                                                         std::optional<Bytes> bytes) {
  if (!bytes) return std::nullopt;
  std::string digest = storage::to_hex(storage::sha256_digest(*bytes));
  if (bytes->size() != manifest.artifact.byte_length || digest != manifest.artifact.sha256) return std::nullopt;
  // Read before the return, where the braces are evaluated from left to right and the bytes have
  // been moved away by the time count is used.
  const std::uint64_t count = bytes->size();
  return CheckedArtifact{std::move(*bytes), std::move(digest), manifest, count};
}

}  // namespace zel::update
