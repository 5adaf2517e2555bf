/*
 * Reads, writes and judges release manifests. The serialize and deserialize functions hand over to
 * the header's layouts, while parse_release_manifest bounds the size, reads the structure, then
 * applies the schema rules and field checks, giving nothing as soon as one fails. Signatures are
 * not verified here, so acceptance speaks of form, not of origin.
 */
#include "records/release_records.h"

#include <algorithm>

#include "records/hex_text.h"
#include "records/record_rules.h"
#include "records/semver.h"
#include "records/unicode_text.h"

namespace zel::records {
namespace {

constexpr std::size_t kMaxNotesLines = 8;
constexpr std::size_t kMaxNotesLineCharacters = 300;
constexpr std::size_t kMaxSignatureFieldBytes = 128;

// Meant for decoded characters: as a raw byte, the 0x90 in the UTF-8 form of U+0410 (D0 90) would
// count as a control.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool notes_line_valid(std::string_view line) {
  const auto characters = decode_utf8(line);
  // The limit counts code points, not bytes, so 300 Cyrillic letters pass although they take 600
  // bytes. A line that does not decode is refused before its characters are looked at.
  return characters && !characters->empty() && characters->size() <= kMaxNotesLineCharacters && is_trimmed(line) &&
         std::none_of(characters->begin(), characters->end(), is_control);
}

bool notes_valid(const std::vector<std::string>& lines) {
  return !lines.empty() && lines.size() <= kMaxNotesLines && std::all_of(lines.begin(), lines.end(), notes_line_valid);
}

}  // namespace

RecordResult<ReleaseManifest> deserialize_release_manifest(std::string_view text) {
  return read_json_text<ReleaseManifest>(text);
}

RecordResult<std::string> serialize_release_manifest(const ReleaseManifest& manifest) {
  return write_json_text(manifest);
}

RecordResult<std::string> serialize_release_artifact(const ReleaseArtifact& artifact) {
  return write_json_text(artifact);
}

RecordResult<std::string> serialize_managed_release(const ManagedRelease& release) { return write_json_text(release); }

RecordResult<std::string> serialize_release_notes(const ReleaseNotes& notes) { return write_json_text(notes); }

bool release_metadata_valid(const ReleaseManifest& manifest) {
  switch (manifest.schema_version) {
    case 2:
      return !manifest.managed_release && !manifest.release_notes;
    case 3: {
      // Must come before the dereferences below; one of the two alone is not enough.
      if (!manifest.managed_release || !manifest.release_notes) return false;
      const ManagedRelease& release = *manifest.managed_release;
      return release.custody_abi == 1 && release.build_profile == "commercial-candidate" &&
             is_lower_hex(release.overlay_git_sha, 40) && notes_valid(manifest.release_notes->ru) &&
             notes_valid(manifest.release_notes->en);
    }
    default:
      return false;
  }
}

std::optional<ReleaseManifest> parse_release_manifest(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parsing work.
  if (text.empty() || text.size() > kMaxManifestBytes) return std::nullopt;
  auto manifest = deserialize_release_manifest(text);
  // The failed read has to be tested first, since every later term dereferences manifest.
  if (!manifest || !release_metadata_valid(*manifest) || manifest->release_sequence > kMaxReleaseSequence ||
      !check_version_string(manifest->version) || !check_version_string(manifest->minimum_launcher_version) ||
      !is_visible_ascii(manifest->signature_key_id, 1, kMaxSignatureFieldBytes) ||
      !is_visible_ascii(manifest->manifest_signature, 1, kMaxSignatureFieldBytes))
    return std::nullopt;
  return std::move(*manifest);
}

}  // namespace zel::records
