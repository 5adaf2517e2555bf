/*
 * Judges builds and transactions by comparing the transaction on disk, the accepted-sequence
 * record and the digest of the release manifest. The record's greatest accepted sequence serves as
 * a floor, and a build at, above or below it gets a different test. The transaction and the record
 * are separate reads, so they fit together only while the caller's locks keep both still.
 * published_install_check works on a transaction passed in and hands over to
 * installed_build_intent_read while the floor is still at the published release.
 */
#include "update/acceptance_checks.h"

#include <algorithm>

#include "records/semver.h"
#include "update/accepted_sequence.h"
#include "update/install_files.h"
#include "update/install_locks.h"
#include "update/release_manifest.h"

namespace zel::update {
namespace {

using records::AcceptedSequence;
using records::Transaction;
using records::TransactionPhase;

// The accepted sequence read under "UpdateJournal", the lock released again.
std::optional<AcceptedSequence> read_record(const ManagedRootContext& context) {
  const ManagedRootStore& store = *context.store();
  // Empty means that the lock or the read failed, not that the file is missing:
  // accepted_sequence_read answers a missing file with the start record. Callers must refuse on
  // empty.
  auto lock = take_install_lock(store, context.handle().root_path, InstallLock::Journal);
  if (!lock) return std::nullopt;
  auto record = accepted_sequence_read(store, context.handle().root_path);
  if (!record) return std::nullopt;
  return std::move(*record);
}

bool in(TransactionPhase phase, std::initializer_list<TransactionPhase> phases) {
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

}  // namespace

// At the floor the build must be the accepted release and published by the transaction; above it
// nothing has accepted the build; below it a newer attempt must have left it standing. Without a
// transaction, publishes and started_from stay unset and the answer is Verification in all three
// cases.
Outcome current_install_acceptance_check(const ManagedRootContext& context,
                                                const records::InstalledIdentity& identity,
                                                const records::ReleaseManifest& release) {
  auto transaction = managed_install_transaction_read(*context.store());
  if (!transaction) return transaction.error();
  auto digest = release_manifest_sha256(release);
  if (!digest) return InstallOutcome::Verification;

  bool publishes = false;
  std::optional<std::string> started_from;
  if (const auto& t = *transaction) {
    publishes = t->candidate == identity && in(t->phase, {TransactionPhase::Pointer, TransactionPhase::Qualified}) &&
                (!t->manifest_sha256 || t->manifest_sha256 == digest);
    // The other direction: this build is the one the transaction began from, in a phase where
    // publishes cannot hold. Without a digest started_from stays empty, since names_accepted has
    // to compare it with the record.
    if (in(t->phase, {TransactionPhase::Staged, TransactionPhase::Intent, TransactionPhase::Directory,
                      TransactionPhase::RolledBack, TransactionPhase::Abandoned}) &&
        t->previous.identity == identity && t->purpose != records::InstallPurpose::Recheck && t->manifest_sha256)
      started_from = t->manifest_sha256;
  }

  auto record = read_record(context);
  if (!record) return InstallOutcome::Verification;
  const std::uint64_t floor = record->greatest_accepted_sequence;
  const std::uint64_t sequence = identity.release_sequence;
  auto ok_if = [](bool condition) { return condition ? InstallOutcome::Ok : InstallOutcome::Verification; };

  if (sequence == floor) {
    const bool digest_recorded = record->highest_accepted_manifest_sha256 == digest;
    // A record of schema version 1 may hold no digest to compare; a release of schema version 2
    // then passes on the transaction alone.
    const bool before_digests = !record->highest_accepted_manifest_sha256 && record->schema_version == 1 &&
                                release.schema_version == 2;
    return ok_if(publishes && (digest_recorded || before_digests));
  }
  if (sequence > floor) return InstallOutcome::Verification;

  const auto& t = *transaction;
  // Example: floor 12, this build 11, and a transaction in phase Directory from 11 to candidate 12
  // as attempt 5. It counts when the record holds the same digest and last_attempt is still 5;
  // once attempt 6 is recorded it no longer does.
  const bool names_accepted = started_from && t && t->candidate.release_sequence == floor &&
                              record->highest_accepted_manifest_sha256 == started_from &&
                              t->attempt == record->last_attempt;
  // A build below the floor launches only as one an attempt left in place (publishing it, or begun
  // from it as the transaction records; a record older than both names knows only the latter), not
  // a recheck's, and only while the record still names it.
  const bool names_attempts = record->pending || record->schema_version == 4;
  const bool left_in_place = names_accepted || (names_attempts && publishes);
  const bool recheck = record->pending && record->pending->purpose == records::InstallPurpose::Recheck;
  return ok_if(left_in_place && !recheck && kept_build_named(*record, identity, release.schema_version == 2));
}

Outcome published_install_check(const ManagedRootContext& context, const Transaction& transaction,
                                       const std::optional<records::ReleaseManifest>& newer) {
  if (!context.official()) return InstallOutcome::Verification;
  const bool published = transaction.phase == TransactionPhase::Pointer ||
                         (transaction.phase == TransactionPhase::Qualified &&
                          transaction.purpose == records::InstallPurpose::Recheck);
  if (!published) return InstallOutcome::Verification;
  auto pointer = current_pointer_read(*context.store());
  if (!pointer) return pointer.error();
  if (!*pointer || **pointer != transaction.candidate) return InstallOutcome::Verification;
  auto loaded = installed_build_load(context, transaction.candidate);
  if (!loaded) return loaded.error();
  const records::ReleaseManifest& release = loaded->release;
  // Without a newer manifest the test is inverted: a release that still passes gives no ground for
  // superseding it, so Ok here becomes a refusal.
  if (!newer && installed_release_check(context, release) == InstallOutcome::Ok) return InstallOutcome::Verification;
  auto digest = release_manifest_sha256(release);
  if (!digest || transaction.manifest_sha256 != digest) return InstallOutcome::Verification;
  if (transaction.previous.identity) {
    auto previous = installed_build_load(context, *transaction.previous.identity);
    if (!previous) return previous.error();
  }
  if (newer) {
    if (const Outcome checked = installed_release_check(context, *newer); checked != InstallOutcome::Ok)
      return checked;
    auto order = records::compare_versions(newer->version, release.version);
    if (release.release_sequence >= newer->release_sequence || order != std::strong_ordering::greater)
      return InstallOutcome::Verification;
  }
  auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
  // The record still stands at the published release, say 11 with newer at 12, so the newer one is
  // not accepted yet and the transaction must itself fit the record.
  if (floor == release.release_sequence) {
    auto intent = installed_build_intent_read(context, transaction.candidate, release);
    return intent ? Outcome(InstallOutcome::Ok) : intent.error();
  }
  if (!newer) return InstallOutcome::RepairRequired;
  auto guard = managed_root_enter(context.handle());
  // The published candidate is passed as the expected baseline, so the newer attempt must have
  // begun from exactly this build, with the floor at the newer sequence.
  auto pending = ZEL_TRY_AS(pending_install_intent_load(context.handle(), guard, *newer, transaction.candidate),
                            InstallOutcome::Verification);
  // Reads the record again under a new lock, which catches an intent that changed since the load.
  ZEL_TRY_AS(pending_install_intent_matches(pending, *newer, pending.sequence), InstallOutcome::Verification);
  if (pending.intent.purpose == records::InstallPurpose::Recheck) return InstallOutcome::Verification;
  // The intent must be the later attempt: 7 supersedes a transaction of attempt 6, another 6 does
  // not.
  return journal_ticket_from_context(pending).attempt > transaction.attempt ? InstallOutcome::Ok
                                                                             : InstallOutcome::Verification;
}

Result<InstalledBuildIntent, Outcome> installed_build_intent_read(const ManagedRootContext& context,
                                                                        const records::InstalledIdentity& identity,
                                                                        const records::ReleaseManifest& release) {
  auto transaction = managed_install_transaction_read(*context.store());
  if (!transaction) return unexpected(transaction.error());
  if (!*transaction) return refuse(InstallOutcome::RepairRequired);
  const Transaction& t = **transaction;
  auto digest = release_manifest_sha256(release);
  if (!digest) return refuse(InstallOutcome::Verification);
  if (t.candidate != identity || t.manifest_sha256 != digest ||
      !in(t.phase, {TransactionPhase::Intent, TransactionPhase::Directory, TransactionPhase::Pointer,
                    TransactionPhase::Qualified}))
    return refuse(InstallOutcome::RepairRequired);
  auto record = read_record(context);
  if (!record || record->greatest_accepted_sequence != identity.release_sequence ||
      record->greatest_accepted_sequence != release.release_sequence ||
      record->highest_accepted_manifest_sha256 != digest)
    return refuse(InstallOutcome::RepairRequired);
  // With no intent left the attempt has been settled, which fits a Qualified transaction only.
  if (!record->pending) {
    if (t.phase == TransactionPhase::Qualified) return InstalledBuildIntent(AcceptedBuild{});
    return refuse(InstallOutcome::RepairRequired);
  }
  const records::PendingInstallIntent& intent = *record->pending;
  const bool recheck = intent.purpose == records::InstallPurpose::Recheck;
  // install_attempt_begin records a recheck with the build itself as baseline, so a recheck from
  // another build is refused.
  if (intent.manifest_sha256 != *digest || (recheck && intent.baseline.identity != identity))
    return refuse(InstallOutcome::RepairRequired);
  // Either both are the same attempt, or a recheck began after the transaction finished:
  // transaction 4 in phase Qualified with recheck 5 pending belongs, an ordinary intent 5 does
  // not.
  const bool belongs = (intent.attempt == t.attempt && intent.purpose == t.purpose &&
                        intent.baseline.identity == t.previous.identity) ||
                       (recheck && t.phase == TransactionPhase::Qualified && intent.attempt > t.attempt);
  if (!belongs) return refuse(InstallOutcome::RepairRequired);
  // The build it began from need not verify: it is only what a failed check would go back to,
  // and the rollback judges that when it comes.
  return InstalledBuildIntent(PendingBuild{identity, intent.baseline.identity, recheck});
}

}  // namespace zel::update
