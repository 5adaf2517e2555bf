/*
 * Reads, writes and checks three records of the update process: the install transaction, the
 * repair intent and the update journal. Reading yields a record that still has to pass its check
 * function, since the readers don't call them. The checks test fields against each other and
 * report the first field that fails. Of the writers, only update_journal_text validates before
 * writing; serialize_transaction and serialize_repair_intent enforce just a size limit.
 */
#include "records/transaction_records.h"

#include <algorithm>

#include "records/hex_text.h"
#include "records/record_rules.h"
#include "records/semver.h"

namespace zel::records {
namespace {

constexpr std::size_t kMaxJobIdBytes = 80;

bool is_job_id(std::string_view job) {
  return !job.empty() && job.size() <= kMaxJobIdBytes &&
         std::all_of(job.begin(), job.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// A version text of 1 to 64 bytes that is not the record's own version.
bool is_other_version(const std::optional<std::string>& candidate, std::string_view version) {
  // Compares the texts, not their precedence, so "1.0.0+a" counts as other than "1.0.0+b".
  return candidate && check_version_string(*candidate) && *candidate != version;
}

// Requires offer_priority to be set, since it is dereferenced below;
// update_journal_record_validate calls this only when both channel and priority are present.
RecordResult<void> journal_offer_check(const UpdateJournalRecord& r) {
  constexpr std::string_view kRecord = "update journal offer";
  const bool blocked = r.state == UpdateJournalState::Blocked;
  // An offer is either Available with no restart required or Blocked with one required; the flag
  // must agree with the state.
  if ((r.state != UpdateJournalState::Available && !blocked) || r.restart_required != blocked)
    return unexpected(not_acceptable(kRecord, "state"));
  // An offer has no download yet, so each trace of one, or of a rollback, is refused.
  if (r.downloaded_bytes != 0 || r.expected_bytes != 0 || r.hash_verified || r.signature_verified ||
      r.rollback_target_version)
    return unexpected(not_acceptable(kRecord, "download"));
  switch (*r.offer_priority) {
    case UpdatePriority::Critical:
      // A critical offer can be neither deferred nor withdrawn.
      if (r.deferred_until_seconds || r.deferral_used || r.offer_withdrawn)
        return unexpected(not_acceptable(kRecord, "deferral"));
      break;
    case UpdatePriority::Ordinary:
      // The deferral time and the used flag must come together or not at all. Withdrawal is
      // accepted only for an offer that is Available and has been deferred.
      if (r.deferred_until_seconds.has_value() != r.deferral_used ||
          (r.offer_withdrawn && (blocked || !r.deferral_used)))
        return unexpected(not_acceptable(kRecord, "deferral"));
      break;
  }
  switch (r.schema_version) {
    case 1:
      // Schema 1 has no baseline field, so it must name an accepted version other than the offered
      // one.
      if (r.offer_baseline || !is_other_version(r.last_accepted_version, r.version))
        return unexpected(not_acceptable(kRecord, "baseline"));
      return {};
    case 2:
      if (!r.offer_baseline) return unexpected(not_acceptable(kRecord, "baseline"));
      // Schema 2 states the baseline: Absent demands that no accepted version is given, any other
      // value demands one that differs from the offer.
      if (*r.offer_baseline == OfferBaseline::Absent ? r.last_accepted_version.has_value()
                                                     : !is_other_version(r.last_accepted_version, r.version))
        return unexpected(not_acceptable(kRecord, "baseline"));
      return {};
    default:
      return unexpected(not_acceptable(kRecord, "schemaVersion"));
  }
}

}  // namespace

RecordResult<Transaction> deserialize_transaction(std::string_view text) { return read_json_text<Transaction>(text); }

RecordResult<std::string> serialize_transaction(const Transaction& transaction) {
  return within_size_limit(write_json_text(transaction), kManagedInstallMaxBytes, "transaction");
}

RecordResult<void> transaction_check(const Transaction& t) {
  constexpr std::string_view kRecord = "transaction";
  if (t.schema_version < 1 || t.schema_version > 3) return unexpected(not_acceptable(kRecord, "schemaVersion"));
  if (!is_job_id(t.job)) return unexpected(not_acceptable(kRecord, "job"));
  // Purpose is present exactly in schema 3; a missing one in schema 3 fails just like one given in
  // schema 1 or 2.
  if (t.purpose.has_value() != (t.schema_version == 3)) return unexpected(not_acceptable(kRecord, "purpose"));
  if (t.schema_version == 1) {
    // Schema 1 has no attempts: the count stays 0 and there is no manifest digest. Later schemas
    // need both, with attempts counted from 1.
    if (t.manifest_sha256 || t.attempt != 0) return unexpected(not_acceptable(kRecord, "attempt"));
  } else if (t.attempt == 0 || !t.manifest_sha256 || !is_sha256_hex(*t.manifest_sha256)) {
    return unexpected(not_acceptable(kRecord, "attempt"));
  }
  // Must point to an earlier attempt: at attempt 3 only 1 and 2 pass. At attempt 0, as in schema
  // 1, no value passes.
  if (t.retained_from_attempt && (*t.retained_from_attempt == 0 || *t.retained_from_attempt >= t.attempt))
    return unexpected(not_acceptable(kRecord, "retainedFromAttempt"));
  if (auto candidate = installed_identity_check(t.candidate); !candidate) return candidate;
  // Only schema 3 gets here, as the others have no purpose. A recheck concerns the same
  // installation, so previous must equal the candidate, and the rule below that the candidate be
  // newer doesn't apply.
  if (t.purpose == InstallPurpose::Recheck) {
    if (t.previous.identity != t.candidate) return unexpected(not_acceptable(kRecord, "previous"));
    switch (t.phase) {
      case TransactionPhase::Pointer:
      case TransactionPhase::Qualified:
      case TransactionPhase::Uninstalling:
      case TransactionPhase::Uninstalled:
        break;
      case TransactionPhase::Staged:
      case TransactionPhase::Intent:
      case TransactionPhase::Directory:
      case TransactionPhase::RollbackPending:
      case TransactionPhase::RolledBack:
      case TransactionPhase::AbsenceRestored:
      case TransactionPhase::Abandoned:
        return unexpected(not_acceptable(kRecord, "phase"));
    }
    if (t.retained_from_attempt) return unexpected(not_acceptable(kRecord, "retainedFromAttempt"));
    return {};
  }
  // Without a previous identity there is nothing to compare the candidate with.
  if (!t.previous.identity) return {};
  const InstalledIdentity& previous = *t.previous.identity;
  if (auto valid = installed_identity_check(previous); !valid) return valid;
  // Both the sequence and the version must rise. Sequence 8 with 1.10.0 over 7 with 1.9.0 passes;
  // 1.9.0+b over 1.9.0 ranks equal and fails. An empty comparison result also differs from
  // greater, so it is refused.
  if (previous.release_sequence >= t.candidate.release_sequence ||
      compare_versions(t.candidate.version, previous.version) != std::strong_ordering::greater)
    return unexpected(not_acceptable(kRecord, "previous"));
  return {};
}

RecordResult<RepairIntent> deserialize_repair_intent(std::string_view text) {
  return read_json_text<RepairIntent>(text);
}

RecordResult<std::string> serialize_repair_intent(const RepairIntent& intent) {
  return within_size_limit(write_json_text(intent), kManagedRepairMaxBytes, "repair intent");
}

RecordResult<void> repair_intent_check(const RepairIntent& intent) {
  if (intent.schema_version != 1) return unexpected(not_acceptable("repair intent", "schemaVersion"));
  // Once completed, the two identities are no longer checked.
  if (intent.completed) return {};
  if (auto previous = installed_identity_check(intent.previous); !previous) return previous;
  return installed_identity_check(intent.replacement);
}

RecordResult<UpdateJournalRecord> deserialize_update_journal_record(std::string_view text) {
  return read_json_text<UpdateJournalRecord>(text);
}

RecordResult<std::string> serialize_update_journal_record(const UpdateJournalRecord& record) {
  return write_json_text(record);
}

RecordResult<void> update_journal_record_validate(const UpdateJournalRecord& r) {
  constexpr std::string_view kRecord = "update journal";
  if (r.product_id != kManagedProductId) return unexpected(not_acceptable(kRecord, "productId"));
  if (r.release_sequence == 0 || r.release_sequence > kMaxReleaseSequence)
    return unexpected(not_acceptable(kRecord, "releaseSequence"));
  if (!check_version_string(r.version)) return unexpected(not_acceptable(kRecord, "version"));
  // Holds in every state; the states with a finished download need equality further down.
  if (r.downloaded_bytes > r.expected_bytes) return unexpected(not_acceptable(kRecord, "downloadedBytes"));
  bool verified_download = false;
  bool rolling_back = false;
  switch (r.state) {
    case UpdateJournalState::RollbackPending:
    case UpdateJournalState::RolledBack:
      rolling_back = true;
      // A rollback state also needs the proof of a verified download that Ready and Installing
      // need.
      [[fallthrough]];
    case UpdateJournalState::Ready:
    case UpdateJournalState::Installing:
      verified_download = true;
      break;
    case UpdateJournalState::Idle:
    case UpdateJournalState::Checking:
    case UpdateJournalState::Available:
    case UpdateJournalState::Downloading:
    case UpdateJournalState::Verifying:
    case UpdateJournalState::Blocked:
    case UpdateJournalState::Failed:
      break;
  }
  if (verified_download &&
      (!r.hash_verified || !r.signature_verified || r.expected_bytes == 0 || r.downloaded_bytes != r.expected_bytes))
    return unexpected(not_acceptable(kRecord, "verification"));
  // The version to return to must be the last accepted one and not the version being rolled back.
  // A missing target differs from a present accepted version, so it fails as well.
  if (rolling_back && (!r.last_accepted_version || r.last_accepted_version != r.rollback_target_version ||
                       r.rollback_target_version == r.version))
    return unexpected(not_acceptable(kRecord, "rollbackTargetVersion"));
  // With just one of channel and priority set, the record goes on to the plain rules and is
  // refused there as a stray offer field.
  if (r.offer_channel && r.offer_priority) return journal_offer_check(r);
  // Schema 2 is therefore possible only for an offer.
  if (r.schema_version != 1) return unexpected(not_acceptable(kRecord, "schemaVersion"));
  if (r.offer_channel || r.offer_priority || r.offer_baseline || r.deferred_until_seconds || r.deferral_used ||
      r.offer_withdrawn || r.restart_required)
    return unexpected(not_acceptable(kRecord, "offer"));
  return {};
}

RecordResult<std::string> update_journal_text(const UpdateJournalRecord& record) {
  // Validates first so that no text is produced for a record that fails its check; the size limit
  // can only be tested on the finished text.
  if (auto valid = update_journal_record_validate(record); !valid) return unexpected(std::move(valid).error());
  return within_size_limit(serialize_update_journal_record(record), kUpdateJournalMaxBytes, "update journal");
}

}  // namespace zel::records
