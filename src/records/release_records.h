// The release manifest of the managed product and the records it holds: the artifact to
// download, the build metadata and the release notes. The same text arrives in the
// release feed and is kept as "release.json" beside every installed version; its exact
// written bytes are what the manifest digest and the signed text are taken over.
// `deserialize_release_manifest` checks structure and widths only; `parse_release_manifest`
// is how every manifest from outside is taken in. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/enumerations.h"
#include "records/json_record.h"

namespace zel::records {

inline constexpr std::size_t kMaxManifestBytes = 65'536;

struct ReleaseArtifact {
  std::string relative_path;  // below the download address of the release source
  std::uint64_t byte_length = 0;
  std::string sha256;
  Platform platform = Platform::Host;
  Architecture architecture = Architecture::X86_64;
  friend bool operator==(const ReleaseArtifact&, const ReleaseArtifact&) = default;
};
constexpr auto json_layout(std::type_identity<ReleaseArtifact>) {
  return record_layout<ReleaseArtifact>(
      "struct ReleaseArtifact", field("relativePath", &ReleaseArtifact::relative_path),
      field("byteLength", &ReleaseArtifact::byte_length), field("sha256", &ReleaseArtifact::sha256),
      field("platform", &ReleaseArtifact::platform), field("architecture", &ReleaseArtifact::architecture));
}

// Build metadata of a release.
struct ManagedRelease {
  std::uint32_t custody_abi = 0;
  std::string build_profile;
  std::string overlay_git_sha;
  friend bool operator==(const ManagedRelease&, const ManagedRelease&) = default;
};
constexpr auto json_layout(std::type_identity<ManagedRelease>) {
  return record_layout<ManagedRelease>("struct ManagedRelease", field("custodyAbi", &ManagedRelease::custody_abi),
                                       field("buildProfile", &ManagedRelease::build_profile),
                                       field("overlayGitSha", &ManagedRelease::overlay_git_sha));
}

// Release notes, one element per line.
struct ReleaseNotes {
  std::vector<std::string> ru;
  std::vector<std::string> en;
  friend bool operator==(const ReleaseNotes&, const ReleaseNotes&) = default;
};
constexpr auto json_layout(std::type_identity<ReleaseNotes>) {
  return record_layout<ReleaseNotes>("struct ReleaseNotes", field("ru", &ReleaseNotes::ru),
                                     field("en", &ReleaseNotes::en));
}

// Equal manifests describe the same release: every field takes part, the signatures
// and the order of the notes lines included.
struct ReleaseManifest {
  std::uint32_t schema_version = 0;
  std::string product_id;
  std::uint64_t release_sequence = 0;
  std::string version;
  ReleaseChannel channel = ReleaseChannel::Stable;
  UpdatePriority update_priority = UpdatePriority::Ordinary;
  std::string minimum_launcher_version;  // the lowest launcher version that may install it
  std::optional<ManagedRelease> managed_release;
  std::optional<ReleaseNotes> release_notes;
  ReleaseArtifact artifact;
  std::string signature_key_id;
  std::string detached_signature;  // over the artifact's bytes
  std::string manifest_signature;  // over the manifest's signed text
  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};
constexpr auto json_layout(std::type_identity<ReleaseManifest>) {
  return record_layout<ReleaseManifest>(
      "struct ReleaseManifest", field("schemaVersion", &ReleaseManifest::schema_version),
      field("productId", &ReleaseManifest::product_id), field("releaseSequence", &ReleaseManifest::release_sequence),
      field("version", &ReleaseManifest::version), field("channel", &ReleaseManifest::channel),
      field("updatePriority", &ReleaseManifest::update_priority),
      field("minimumLauncherVersion", &ReleaseManifest::minimum_launcher_version),
      non_null_optional_field("managedRelease", &ReleaseManifest::managed_release),
      non_null_optional_field("releaseNotes", &ReleaseManifest::release_notes),
      field("artifact", &ReleaseManifest::artifact), field("signatureKeyId", &ReleaseManifest::signature_key_id),
      field("detachedSignature", &ReleaseManifest::detached_signature),
      field("manifestSignature", &ReleaseManifest::manifest_signature));
}

RecordResult<ReleaseManifest> deserialize_release_manifest(std::string_view text);
// Compact text, keys in declaration order, the build metadata and notes only when
// present. Fails only for a platform or architecture that has no name.
RecordResult<std::string> serialize_release_manifest(const ReleaseManifest& manifest);
RecordResult<std::string> serialize_release_artifact(const ReleaseArtifact& artifact);
RecordResult<std::string> serialize_managed_release(const ManagedRelease& release);
RecordResult<std::string> serialize_release_notes(const ReleaseNotes& notes);

// The schema rules. Schema 3: build metadata {custody revision 1, "commercial-candidate",
// a 40-digit lower-case source revision} and notes of 1 to 8 lines per language, each
// line non-empty, without white space at either end, at most 300 characters and free of
// control characters. Schema 2: neither. Any other schema: invalid.
bool release_metadata_valid(const ReleaseManifest& manifest);

// Takes in a manifest text from the feed or from "release.json": 1 to 65,536 bytes of
// exactly one manifest (white space around it allowed) that meets the schema rules,
// with a release sequence below 2^53, version texts for `version` and
// `minimumLauncherVersion`, and a key id and manifest signature of 1 to 128 visible
// ASCII characters each. Anything else: none (why is of no use to any caller).
std::optional<ReleaseManifest> parse_release_manifest(std::string_view text);

}  // namespace zel::records
