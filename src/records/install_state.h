// The stored records that say where the managed product is and what the install engine
// has accepted: the catalog's remembered install ("install-state.v1.json"), the
// acceptance record with its pending install intent ("accepted-sequence.v1.json") and
// the fence of the managed root ("managed-root.v1.json"). Readers check structure and
// widths; the `*_check` functions apply the rules a stored record must meet before it
// is used. The file owners (catalog, install engine, managed root) do the locking and
// the bounded, atomic file access. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/enumerations.h"
#include "records/installed_identity.h"
#include "records/json_record.h"
#include "records/json_value.h"

namespace zel::records {

inline constexpr std::string_view kInstallStateFileName = "install-state.v1.json";
inline constexpr std::size_t kInstallStateMaxBytes = 16'384;
inline constexpr std::string_view kAcceptedSequenceFileName = "accepted-sequence.v1.json";
inline constexpr std::size_t kAcceptedSequenceMaxBytes = 1'024;
inline constexpr std::string_view kRootFenceFileName = "managed-root.v1.json";
inline constexpr std::size_t kRootFenceMaxBytes = 4'096;
// Two more records of the managed root: the overlay settings' backups and the install's
// diagnostics.
inline constexpr std::string_view kSettingsBackupsFileName = "overlay-config-backups.v1.json";
inline constexpr std::string_view kDiagnosticsFileName = "install-diagnostics.v1.json";

// The file name the remembered executable path must end in.
inline constexpr std::string_view kManagedExecutableName = "corvane-overlay.exe";
// Longest remembered path, in UTF-16 code units of its text.
inline constexpr std::size_t kMaxPathUtf16Units = 32'767;

// The catalog's remembered install. The path is kept as the UTF-16 code units of its
// text, one integer each, without a terminator.
struct PersistedInstall {
  std::uint32_t schema_version = 0;
  std::string product_key;
  std::vector<std::uint16_t> canonical_path_utf16;
  std::uint32_t volume_serial_number = 0;
  std::uint64_t file_index = 0;
  std::string build_version;
  friend bool operator==(const PersistedInstall&, const PersistedInstall&) = default;
};
constexpr auto json_layout(std::type_identity<PersistedInstall>) {
  return record_layout<PersistedInstall>(
      "struct PersistedInstall", field("schemaVersion", &PersistedInstall::schema_version),
      field("productKey", &PersistedInstall::product_key),
      field("canonicalPathUtf16", &PersistedInstall::canonical_path_utf16),
      field("volumeSerialNumber", &PersistedInstall::volume_serial_number),
      field("fileIndex", &PersistedInstall::file_index), field("buildVersion", &PersistedInstall::build_version));
}

// A remembered install that passed its rules, with the path as UTF-8 text.
struct RememberedInstall {
  std::string product_key;
  std::string executable_path;
  NativeFileIdentity file_identity;
  std::string build_version;
  friend bool operator==(const RememberedInstall&, const RememberedInstall&) = default;
};

RecordResult<PersistedInstall> deserialize_persisted_install(std::string_view text);
// Compact text in declaration order; text above the file's size limit is refused.
RecordResult<std::string> serialize_persisted_install(const PersistedInstall& install);
// Schema 1, the managed product, 1 to 32,767 non-zero code units forming an absolute
// path (leading "/", no empty, "." or ".." component, valid text) whose last component
// is exactly "corvane-overlay.exe", and a build version of 1 to 64 ASCII letters,
// digits, ".", "-" and "_". The file identity is compared with the live file by the
// catalog, not here.
RecordResult<RememberedInstall> persisted_install_check(const PersistedInstall& install);

// An accepted install that has not been completed yet.
struct PendingInstallIntent {
  std::string manifest_sha256;
  InstallBaseline baseline;  // what was installed when the intent was accepted
  std::uint64_t attempt = 0;
  std::optional<InstallPurpose> purpose;
  friend bool operator==(const PendingInstallIntent&, const PendingInstallIntent&) = default;
};
constexpr auto json_layout(std::type_identity<PendingInstallIntent>) {
  return record_layout<PendingInstallIntent>(
      "struct PendingInstallIntent", field("manifestSha256", &PendingInstallIntent::manifest_sha256),
      field("baseline", &PendingInstallIntent::baseline), defaulted_field("attempt", &PendingInstallIntent::attempt),
      trailing_optional_field("purpose", &PendingInstallIntent::purpose));
}

// The install engine's acceptance record.
struct AcceptedSequence {
  std::uint32_t schema_version = 0;
  std::string product_id;
  std::uint64_t greatest_accepted_sequence = 0;
  std::optional<std::string> highest_accepted_manifest_sha256;
  std::optional<std::string> retained_launch_sha256;
  std::uint64_t last_attempt = 0;
  std::optional<PendingInstallIntent> pending;
  friend bool operator==(const AcceptedSequence&, const AcceptedSequence&) = default;
};
constexpr auto json_layout(std::type_identity<AcceptedSequence>) {
  return record_layout<AcceptedSequence>(
      "struct AcceptedSequence", field("schemaVersion", &AcceptedSequence::schema_version),
      field("productId", &AcceptedSequence::product_id),
      field("greatestAcceptedSequence", &AcceptedSequence::greatest_accepted_sequence),
      trailing_optional_field("highestAcceptedManifestSha256", &AcceptedSequence::highest_accepted_manifest_sha256),
      trailing_optional_field("retainedLaunchSha256", &AcceptedSequence::retained_launch_sha256),
      defaulted_field("lastAttempt", &AcceptedSequence::last_attempt),
      trailing_optional_field("pending", &AcceptedSequence::pending));
}

// What a missing "accepted-sequence.v1.json" stands for: nothing accepted yet. It is not
// held to the acceptance rules (its greatest sequence is 0).
AcceptedSequence accepted_sequence_start();

RecordResult<AcceptedSequence> deserialize_accepted_sequence(std::string_view text);
// The acceptance rules of a stored record; one that fails is unavailable as a whole.
RecordResult<void> accepted_sequence_check(const AcceptedSequence& record);
// The record as it is stored: schema versions below 4 become 3, and a pending intent
// without a purpose becomes an install.
AcceptedSequence accepted_sequence_normalized(AcceptedSequence record);
// The normalised record as a parsed value (its keys in byte order at every level).
RecordResult<JsonValue> accepted_sequence_to_value(const AcceptedSequence& record);
// The file's text: the normalised record must pass the acceptance rules, so nothing is
// written that the reader would refuse; text above the size limit is refused too.
RecordResult<std::string> accepted_sequence_text(const AcceptedSequence& record);

// The managed root's fence: the identities of the root folder, its marker file
// "managed-root.v1.lock" and its "staging" and "versions" folders.
struct RootFence {
  std::uint32_t schema_version = 0;
  std::uint32_t custody_abi = 0;
  NativeFileIdentity root;
  NativeFileIdentity marker;
  NativeFileIdentity staging;
  NativeFileIdentity versions;
  friend bool operator==(const RootFence&, const RootFence&) = default;
};
constexpr auto json_layout(std::type_identity<RootFence>) {
  return record_layout<RootFence>("struct RootFence", field("schemaVersion", &RootFence::schema_version),
                                  field("custodyAbi", &RootFence::custody_abi), field("root", &RootFence::root),
                                  field("marker", &RootFence::marker), field("staging", &RootFence::staging),
                                  field("versions", &RootFence::versions));
}

RecordResult<RootFence> deserialize_root_fence(std::string_view text);
RecordResult<std::string> serialize_root_fence(const RootFence& fence);
// A stored fence is accepted for a root whose held folders and marker have the
// identities in `held`: schema 1, custody revision 1, every identity equal to the held
// one, and all four on the root's volume.
RecordResult<void> root_fence_check(const RootFence& stored, const RootFence& held);

}  // namespace zel::records
