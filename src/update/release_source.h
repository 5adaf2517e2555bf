// Where releases of the managed product come from and how their artifacts are checked: the
// release source (feed address, download base, the minisign key that signs artifacts, a size
// limit), the one rule that turns a manifest into its artifact's download address, and the
// checks that accept an artifact's bytes. The product uses the built-in source; tests and the
// demo build pass their own to build_release_source. Nothing here touches the network or the
// disk. Pure functions; sources are immutable values, copied by each holder; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/release_records.h"
#include "storage/digest.h"
#include "update/install_outcome.h"
#include "update/web_url.h"

namespace zel::update {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxArtifactBytes = 134'217'728;
inline constexpr std::string_view kManagedProductId = "corvane-overlay";

struct ReleaseSource {
  WebUrl feed_url;
  WebUrl artifact_base_url;  // its path ends with "/"
  std::string public_key;    // Base64 of a minisign public key file
  std::uint64_t max_artifact_bytes = 0;
};

// https, a host, no user name or password, no fragment (a query is the caller's concern).
bool release_url_acceptable(const WebUrl& url);

// Both addresses absolute and acceptable without a query, the base's path ending in "/", a
// limit of 1 to 128 MiB and a key that decodes.
std::optional<ReleaseSource> build_release_source(std::string_view feed, std::string_view base,
                                                  std::string public_key, std::uint64_t max_artifact_bytes);

// The key the maker signs its downloads with, the managed product's and the launcher's own
// (Base64 of a minisign public key file).
std::string_view official_release_public_key();

// The managed product's built-in source, built once and then once more from its own serialised
// addresses, so that what is kept is already in its final form.
std::optional<ReleaseSource> official_release_source();
// The same built once, for the recovery command.
std::optional<ReleaseSource> official_release_source_for_recovery();

// The artifact's path below the download base: 1 to 260 bytes of "/"-separated names, each of
// ASCII letters, digits, "-", "." and "_", none empty, "." or "..", none ending in "." or a
// space, and none whose stem (up to its first ".") is a reserved device name.
bool artifact_relative_path_valid(std::string_view path);

// The manifest's artifact address under the source, or none when the manifest is not the
// managed product's stable release for this platform, its length is out of range, its path is
// not valid or the address would leave the download base.
std::optional<WebUrl> artifact_download_url(const ReleaseSource& source, const records::ReleaseManifest& manifest);

// Whether url is exactly the manifest's artifact address.
bool artifact_url_matches(const ReleaseSource& source, const records::ReleaseManifest& manifest, const WebUrl& url);

// Accepts only bytes of an addressable artifact with the manifest's length, its lower-case
// SHA-256 and a good minisign signature under the source's key; a refusal names the check
// ("address", "size", "sha256", "signature").
Result<void, Outcome> verify_artifact_bytes(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                            std::span<const std::uint8_t> bytes);
// The same checks with the bytes' digests made already (as they arrived): their SHA-256 and, for a
// prehashed signature, the BLAKE2b-512 it signs (made here from the bytes when absent).
Result<void, Outcome> verify_artifact_bytes(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                            std::span<const std::uint8_t> bytes, const storage::Sha256Digest& sha256,
                                            const std::optional<storage::Blake2b512Digest>& prehash);

// Whether the bytes carry a good minisign signature (the Base64 of a signature file) under the
// source's key; `prehash`, when given, is the bytes' BLAKE2b-512.
bool artifact_signature_valid(const ReleaseSource& source, std::string_view signature,
                              std::span<const std::uint8_t> bytes,
                              const std::optional<storage::Blake2b512Digest>& prehash = std::nullopt);

// Fills the buffer from the start; the count read (0 at the end), or none on a read error.
using ByteReader = std::function<std::optional<std::size_t>(std::span<std::uint8_t> buffer)>;

// A reader over bytes in memory, which must outlive it.
ByteReader reader_over(std::span<const std::uint8_t> bytes);

// Reads at most byteLength + 1 bytes and answers them when verify_artifact_bytes accepts them.
Result<Bytes, Outcome> read_verified_artifact(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                              const ByteReader& reader);

// Bytes whose length and lower-case SHA-256 are the manifest's; the signature is not checked.
struct CheckedArtifact {
  Bytes bytes;
  std::string sha256;
  records::ReleaseManifest manifest;
  std::uint64_t byte_count = 0;
};
std::optional<CheckedArtifact> check_downloaded_artifact(const records::ReleaseManifest& manifest,
                                                         std::optional<Bytes> bytes);

}  // namespace zel::update
