// Whether a release manifest is authentic and usable: the exact text its ECDSA P-256 signature
// covers, the check of that signature against the manifest key, which manifests this launcher
// supports, admission of a fetched manifest, the manifest digest that journals and transactions
// record, and the comparisons with the expected build and the catalog. Every failure is silent
// (none, false or refused). Pure functions apart from admission, which enters the managed root
// for the length of the call; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/embedded_catalog.h"
#include "records/release_records.h"

namespace zel::update {

class ManagedRootContext;

// The key release manifests are signed with: an uncompressed P-256 point and the 22-character
// id that manifests name it by. The product uses official_manifest_key(); tests pass their own.
struct ManifestKey {
  std::array<std::uint8_t, 65> point{};
  std::string key_id;
};

const ManifestKey& official_manifest_key();

// The header line "corvane-release-manifest-v2\n" or "-v3\n" and the compact JSON of every field
// but the manifest signature, in the fixed order; none for a manifest that breaks the schema
// rules or holds a value that cannot be written.
std::optional<std::string> release_manifest_signed_text(const records::ReleaseManifest& manifest);

// The key id, 128 upper-case hexadecimal digits r ‖ s with both in 1 to n - 1, and a good
// signature over the signed text.
bool release_manifest_verify_signature(const records::ReleaseManifest& manifest, const ManifestKey& key);

// Schema 3 of the managed product's stable channel for this platform that this launcher's
// version may install.
bool release_manifest_supported(const records::ReleaseManifest& manifest);

// Authentic and supported (schema 3), or authentic and the expected build (schema 2) while the
// root can be entered; none otherwise.
std::optional<records::ReleaseManifest> release_manifest_admit(const ManagedRootContext& context,
                                                               const records::ReleaseManifest& manifest);

// SHA-256 of the manifest's canonical text (1 to 65,536 bytes) in lower-case hexadecimal.
std::optional<std::string> release_manifest_sha256(const records::ReleaseManifest& manifest);

// Whether both manifests are authentic under the key and sign the same text: the same release,
// though a platform that signed it again gives it another signature (they are not
// deterministic) and so another digest.
bool release_manifest_same_signed(const records::ReleaseManifest& a, const records::ReleaseManifest& b,
                                  const ManifestKey& key);

// False only when the artifact digest (either case), the product and the version are exactly
// the official build's.
bool release_identity_differs(const catalog::OfficialBuild& official, const records::ReleaseManifest& manifest);

// Whether the catalog lists this product's build with this lower-case executable digest.
bool catalog_build_digest_matches(std::span<const catalog::CatalogProduct> products, std::string_view product_key,
                                  std::string_view build_version, std::string_view digest);

}  // namespace zel::update
