/*
 * Converts three stored records between JSON text and structs, and applies the rules that decide
 * whether a record may be used. Reading and checking are separate steps: a deserialize call can
 * succeed on a record that breaks the rules, so the matching check has to run before its values
 * are relied on. The acceptance record is the one whose text writer also checks: it is normalised,
 * checked, turned into a value and then written. No state is kept between calls.
 */
#include "records/install_state.h"

#include <algorithm>

#include "records/hex_text.h"
#include "records/parsed_value.h"
#include "records/record_rules.h"
#include "records/semver.h"
#include "records/utf16_text.h"

namespace zel::records {
namespace {

bool is_build_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// A path that starts at the root and names every step: no empty, "." or ".."
// component, so the text can only mean one place.
bool is_plain_absolute_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  // Each round tests one component before looking at whether it was the last. "/a//b" and "/a/"
  // both fail on an empty component, and "/" alone fails in the first round.
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is returned.
std::string_view last_component(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Runs as the last step of accepted_sequence_check and relies on it: schema version, product and
// the range of the greatest sequence are already settled, so they serve here as the values to
// compare with.
RecordResult<void> pending_intent_check(const AcceptedSequence& record, const PendingInstallIntent& pending) {
  constexpr std::string_view kRecord = "pending install intent";
  // The purpose is tied to the version both ways: schema 2 with a purpose fails just as schema 3
  // without one does.
  if (pending.purpose.has_value() != (record.schema_version >= 3))
    return unexpected(not_acceptable(kRecord, "purpose"));
  if (!is_sha256_hex(pending.manifest_sha256)) return unexpected(not_acceptable(kRecord, "manifestSha256"));
  if (record.schema_version == 1) {
    if (pending.attempt != 0) return unexpected(not_acceptable(kRecord, "attempt"));
  } else {
    // The intent has to belong to the latest attempt: with a last attempt of 5, an intent of
    // attempt 4 or 6 is refused. Zero is tested separately because two zeros would compare equal.
    if (pending.attempt == 0 || pending.attempt != record.last_attempt)
      return unexpected(not_acceptable(kRecord, "attempt"));
    // An empty optional is unequal to any string, so a record without a highest digest cannot
    // carry an intent from schema 2 on.
    if (record.highest_accepted_manifest_sha256 != pending.manifest_sha256)
      return unexpected(not_acceptable(kRecord, "manifestSha256"));
  }
  // A purpose left out compares unequal to Recheck, so intents of schema 1 and 2 follow the
  // install rule.
  const bool recheck = pending.purpose == InstallPurpose::Recheck;
  // An install may start from nothing, but a recheck needs an installed build.
  if (!pending.baseline.identity) {
    if (recheck) return unexpected(not_acceptable(kRecord, "baseline"));
    return {};
  }
  const InstalledIdentity& identity = *pending.baseline.identity;
  if (identity.product_id != record.product_id || !check_version_string(identity.version) ||
      !is_sha256_hex(identity.sha256) || identity.byte_length == 0)
    return unexpected(not_acceptable(kRecord, "baseline"));
  // With a greatest accepted sequence of 7, a recheck needs a baseline of exactly 7, while an
  // install needs 1 to 6, a release older than the accepted one.
  const bool sequence_fits =
      recheck ? identity.release_sequence == record.greatest_accepted_sequence
              : identity.release_sequence >= 1 && identity.release_sequence < record.greatest_accepted_sequence;
  if (!sequence_fits) return unexpected(not_acceptable(kRecord, "baseline releaseSequence"));
  return {};
}

}  // namespace

RecordResult<PersistedInstall> deserialize_persisted_install(std::string_view text) {
  return read_json_text<PersistedInstall>(text);
}

RecordResult<std::string> serialize_persisted_install(const PersistedInstall& install) {
  return within_size_limit(write_json_text(install), kInstallStateMaxBytes, "install state");
}

RecordResult<RememberedInstall> persisted_install_check(const PersistedInstall& install) {
  constexpr std::string_view kRecord = "persisted install";
  if (install.schema_version != 1) return unexpected(not_acceptable(kRecord, "schemaVersion"));
  if (install.product_key != kManagedProductId) return unexpected(not_acceptable(kRecord, "productKey"));
  const auto& units = install.canonical_path_utf16;
  // Zero is a valid UTF-16 code unit, so it has to be looked for explicitly.
  if (units.empty() || units.size() > kMaxPathUtf16Units ||
      std::find(units.begin(), units.end(), std::uint16_t{0}) != units.end())
    return unexpected(not_acceptable(kRecord, "canonicalPathUtf16"));
  // The conversion result is tested before it is read. "/opt/corvane-overlay.exe" passes; a slash
  // after it would leave an empty last component and fail.
  auto path = utf8_from_utf16(units);
  if (!path || !is_plain_absolute_path(*path) || last_component(*path) != kManagedExecutableName)
    return unexpected(not_acceptable(kRecord, "canonicalPathUtf16"));
  const std::string& version = install.build_version;
  // all_of is true for an empty range, so emptiness needs its own test.
  if (version.empty() || version.size() > 64 || !std::all_of(version.begin(), version.end(), is_build_version_char))
    return unexpected(not_acceptable(kRecord, "buildVersion"));
  return RememberedInstall{
      install.product_key, std::move(*path), {install.volume_serial_number, install.file_index}, install.build_version};
}

// accepted_sequence_text refuses this value until a sequence of at least 1 is set.
AcceptedSequence accepted_sequence_start() {
  AcceptedSequence start;
  start.schema_version = 3;
  start.product_id = kManagedProductId;
  return start;
}

RecordResult<AcceptedSequence> deserialize_accepted_sequence(std::string_view text) {
  return read_json_text<AcceptedSequence>(text);
}

RecordResult<void> accepted_sequence_check(const AcceptedSequence& record) {
  constexpr std::string_view kRecord = "accepted sequence";
  if (record.schema_version < 1 || record.schema_version > 4)
    return unexpected(not_acceptable(kRecord, "schemaVersion"));
  if (record.product_id != kManagedProductId) return unexpected(not_acceptable(kRecord, "productId"));
  if (record.greatest_accepted_sequence == 0 || record.greatest_accepted_sequence > kMaxReleaseSequence)
    return unexpected(not_acceptable(kRecord, "greatestAcceptedSequence"));
  // Schema 1 carries neither a digest nor an attempt count; a breach of either is reported under
  // the digest's name.
  if (record.schema_version == 1) {
    if (record.highest_accepted_manifest_sha256 || record.last_attempt != 0)
      return unexpected(not_acceptable(kRecord, "highestAcceptedManifestSha256"));
  } else if (record.highest_accepted_manifest_sha256) {
    // From schema 2 on, a highest digest needs a last attempt of at least 1.
    if (record.last_attempt == 0 || !is_sha256_hex(*record.highest_accepted_manifest_sha256))
      return unexpected(not_acceptable(kRecord, "highestAcceptedManifestSha256"));
  }
  // A retained launch digest and a pending intent exclude each other, so there is no intent left
  // to check on this early return. Schema 4 without the digest goes on to the same intent rules as
  // schema 3.
  if (record.retained_launch_sha256) {
    if (record.schema_version != 4 || record.pending || !is_sha256_hex(*record.retained_launch_sha256))
      return unexpected(not_acceptable(kRecord, "retainedLaunchSha256"));
    return {};
  }
  if (record.pending) return pending_intent_check(record, *record.pending);
  return {};
}

// Both changes belong together, because schema 3 requires a purpose on an intent: raising the
// version alone would make a schema 2 intent fail its check. Works on a copy, and a second pass
// changes nothing. Attempt and digest are not filled in, so a schema 1 intent with attempt 0 is
// still refused by the check afterwards.
AcceptedSequence accepted_sequence_normalized(AcceptedSequence record) {
  if (record.schema_version < 4) record.schema_version = 3;
  if (record.pending && !record.pending->purpose) record.pending->purpose = InstallPurpose::Install;
  return record;
}

RecordResult<JsonValue> accepted_sequence_to_value(const AcceptedSequence& record) {
  return write_json_value(accepted_sequence_normalized(record));
}

RecordResult<std::string> accepted_sequence_text(const AcceptedSequence& record) {
  // The check has to see the normalised form, since that is what gets written.
  const AcceptedSequence stored = accepted_sequence_normalized(record);
  if (auto valid = accepted_sequence_check(stored); !valid) return unexpected(std::move(valid).error());
  // Going through a value puts the keys in byte order; the repeated normalisation inside has no
  // further effect.
  auto value = accepted_sequence_to_value(stored);
  if (!value) return unexpected(std::move(value).error());
  JsonWriter writer;
  writer.value(*value);
  return within_size_limit(std::move(writer).take_text(), kAcceptedSequenceMaxBytes, "accepted sequence");
}

RecordResult<RootFence> deserialize_root_fence(std::string_view text) { return read_json_text<RootFence>(text); }

RecordResult<std::string> serialize_root_fence(const RootFence& fence) { return write_json_text(fence); }

RecordResult<void> root_fence_check(const RootFence& stored, const RootFence& held) {
  constexpr std::string_view kRecord = "root fence";
  if (stored.schema_version != 1) return unexpected(not_acceptable(kRecord, "schemaVersion"));
  if (stored.custody_abi != 1) return unexpected(not_acceptable(kRecord, "custodyAbi"));
  // Only the four identities of the held fence are read; its version fields play no part.
  if (stored.root != held.root || stored.marker != held.marker || stored.staging != held.staging ||
      stored.versions != held.versions)
    return unexpected(not_acceptable(kRecord, "identities"));
  // The identities are equal by now, so testing the held volumes covers the stored ones too. A
  // versions folder on another volume than the root is refused even when the stored fence agrees.
  const std::uint32_t volume = held.root.volume_serial_number;
  if (held.marker.volume_serial_number != volume || held.staging.volume_serial_number != volume ||
      held.versions.volume_serial_number != volume)
    return unexpected(not_acceptable(kRecord, "volume"));
  return {};
}

}  // namespace zel::records
