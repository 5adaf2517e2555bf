// The records that let the install engine and the update runtime pick up where they
// were after a crash or a restart: the one journalled install, repair or uninstall
// transaction ("managed-install.v1.json"), a started repair of the installed executable
// ("managed-repair.v1.json") and the update journal ("update-journal.v1.json"). Readers
// check structure and widths; the `*_check`/`*_validate` functions are the rules a
// stored record must meet, and the text writers of the journal refuse a record that
// fails them, so an unacceptable journal is never stored. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/enumerations.h"
#include "records/installed_identity.h"
#include "records/json_record.h"

namespace zel::records {

inline constexpr std::string_view kManagedInstallFileName = "managed-install.v1.json";
inline constexpr std::size_t kManagedInstallMaxBytes = 16'384;
inline constexpr std::string_view kManagedRepairFileName = "managed-repair.v1.json";
inline constexpr std::size_t kManagedRepairMaxBytes = 8'192;
inline constexpr std::string_view kUpdateJournalFileName = "update-journal.v1.json";
inline constexpr std::size_t kUpdateJournalMaxBytes = 65'536;

struct Transaction {
  std::uint32_t schema_version = 0;
  TransactionPhase phase = TransactionPhase::Staged;
  InstalledIdentity candidate;  // the build the transaction installs or rechecks
  InstallBaseline previous;     // what was installed before it
  std::string job;              // the install job's id
  std::uint64_t attempt = 0;
  std::optional<std::string> manifest_sha256;
  std::optional<std::uint64_t> retained_from_attempt;  // whose version folder it reuses
  std::optional<InstallPurpose> purpose;
  friend bool operator==(const Transaction&, const Transaction&) = default;
};
constexpr auto json_layout(std::type_identity<Transaction>) {
  return record_layout<Transaction>("struct Transaction", field("schemaVersion", &Transaction::schema_version),
                                    field("phase", &Transaction::phase), field("candidate", &Transaction::candidate),
                                    field("previous", &Transaction::previous), field("job", &Transaction::job),
                                    defaulted_field("attempt", &Transaction::attempt),
                                    trailing_optional_field("manifestSha256", &Transaction::manifest_sha256),
                                    trailing_optional_field("retainedFromAttempt", &Transaction::retained_from_attempt),
                                    trailing_optional_field("purpose", &Transaction::purpose));
}

RecordResult<Transaction> deserialize_transaction(std::string_view text);
// Compact text; text above the file's size limit is refused.
RecordResult<std::string> serialize_transaction(const Transaction& transaction);
// Schema 1 to 3; a job id of 1 to 80 digits and hyphens; a purpose exactly under schema
// 3; an attempt and manifest digest from schema 2 on; a reused attempt older than this
// one; a candidate that meets the identity rule. A recheck rechecks the installed build
// itself, in a phase from "pointer" on; an install replaces an acceptable older build.
RecordResult<void> transaction_check(const Transaction& transaction);

struct RepairIntent {
  std::uint32_t schema_version = 0;
  InstalledIdentity previous;     // the installed build before the repair
  InstalledIdentity replacement;  // the build after it
  std::string manifest_sha256;
  bool completed = false;
  friend bool operator==(const RepairIntent&, const RepairIntent&) = default;
};
constexpr auto json_layout(std::type_identity<RepairIntent>) {
  return record_layout<RepairIntent>(
      "struct RepairIntent", field("schemaVersion", &RepairIntent::schema_version),
      field("previous", &RepairIntent::previous), field("replacement", &RepairIntent::replacement),
      field("manifestSha256", &RepairIntent::manifest_sha256), field("completed", &RepairIntent::completed));
}

RecordResult<RepairIntent> deserialize_repair_intent(std::string_view text);
// Compact text; text above the file's size limit is refused.
RecordResult<std::string> serialize_repair_intent(const RepairIntent& intent);
// Schema 1; an intent that is not completed names two builds that meet the identity
// rule. A completed intent is over, whatever it holds.
RecordResult<void> repair_intent_check(const RepairIntent& intent);

// The update state of the managed product as it is kept across restarts. It carries an
// offer when both `offer_channel` and `offer_priority` are present.
struct UpdateJournalRecord {
  std::uint32_t schema_version = 0;
  UpdateJournalState state = UpdateJournalState::Idle;
  std::string product_id;
  std::uint64_t release_sequence = 0;
  std::string version;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t expected_bytes = 0;
  bool hash_verified = false;
  bool signature_verified = false;
  std::optional<std::string> last_accepted_version;
  std::optional<std::string> rollback_target_version;
  std::optional<ReleaseChannel> offer_channel;
  std::optional<OfferBaseline> offer_baseline;  // null is refused: absent means left out
  std::optional<UpdatePriority> offer_priority;
  std::optional<std::uint64_t> deferred_until_seconds;  // Unix time
  bool deferral_used = false;
  bool offer_withdrawn = false;
  bool restart_required = false;
  friend bool operator==(const UpdateJournalRecord&, const UpdateJournalRecord&) = default;
};
constexpr auto json_layout(std::type_identity<UpdateJournalRecord>) {
  using R = UpdateJournalRecord;
  return record_layout<R>(
      "struct UpdateJournalRecord", field("schemaVersion", &R::schema_version), field("state", &R::state),
      field("productId", &R::product_id), field("releaseSequence", &R::release_sequence), field("version", &R::version),
      field("downloadedBytes", &R::downloaded_bytes), field("expectedBytes", &R::expected_bytes),
      field("hashVerified", &R::hash_verified), field("signatureVerified", &R::signature_verified),
      trailing_optional_field("lastAcceptedVersion", &R::last_accepted_version, WhenNone::WriteNull),
      trailing_optional_field("rollbackTargetVersion", &R::rollback_target_version, WhenNone::WriteNull),
      trailing_optional_field("offerChannel", &R::offer_channel),
      non_null_optional_field("offerBaseline", &R::offer_baseline),
      trailing_optional_field("offerPriority", &R::offer_priority),
      trailing_optional_field("deferredUntilSeconds", &R::deferred_until_seconds),
      flag_field("deferralUsed", &R::deferral_used), flag_field("offerWithdrawn", &R::offer_withdrawn),
      flag_field("restartRequired", &R::restart_required));
}

RecordResult<UpdateJournalRecord> deserialize_update_journal_record(std::string_view text);
// Compact text: the two version texts always (null when absent), the offer's keys only
// when present, the three flags only while set.
RecordResult<std::string> serialize_update_journal_record(const UpdateJournalRecord& record);
// The rules of a stored journal record (release, download progress and verification by
// state, rollback versions, and the offer with its deferral and baseline).
RecordResult<void> update_journal_record_validate(const UpdateJournalRecord& record);
// The journal file's text: only an acceptable record, within the size limit.
RecordResult<std::string> update_journal_text(const UpdateJournalRecord& record);

}  // namespace zel::records
