#include "update/recovery.h"

#include <errno.h>

#include <algorithm>

#include "catalog/file_checks.h"
#include "catalog/pinned_files.h"
#include "os/failure_watch.h"
#include "update/acceptance_checks.h"
#include "update/accepted_sequence.h"
#include "update/install_transaction.h"
#include "update/maintenance.h"
#include "update/payload_verification.h"
#include "update/release_manifest.h"
#include "update/staging.h"
#include "update/update_journal.h"

namespace zel::update {
namespace {

using records::Transaction;
using records::TransactionPhase;

// The outcome of a Result, or ok.
template <class R>
Outcome outcome_of(const R& result) {
  return result ? Outcome(InstallOutcome::Ok) : result.error();
}

bool release_agrees(const records::ReleaseManifest& release, const records::InstalledIdentity& c) {
  return release.product_id == c.product_id && release.version == c.version &&
         release.release_sequence == c.release_sequence && release.artifact.sha256 == c.sha256 &&
         release.artifact.byte_length == c.byte_length;
}

// C's version folder under "versions": its release, checked against C and still acceptable.
Result<records::ReleaseManifest, Outcome> candidate_release(const ManagedRootContext& context,
                                                                   const records::InstalledIdentity& candidate) {
  os::FileSystem& fs = context.store()->fs();
  auto directory = catalog::open_child_directory(fs, *context.versions(), version_directory_name(candidate), false);
  if (!directory) return refuse(InstallOutcome::Storage);
  auto release = release_json_read(fs, *directory);
  if (!release) return unexpected(release.error());
  ZEL_OUTCOME(installed_release_check(context, *release));
  if (!release_agrees(*release, candidate)) return refuse(InstallOutcome::Verification);
  return std::move(*release);
}

Outcome release_attempt(const ManagedRootContext& context, const Transaction& t,
                               const records::ReleaseManifest& release, const CallerRoot& caller) {
  auto ticket = ZEL_TRY_AS(journal_ticket_for_attempt(context.handle(), t.attempt), InstallOutcome::Verification);
  ZEL_TRY_AS(pending_install_intent_release(context.handle(), release, t.previous.identity, ticket, caller),
             InstallOutcome::Verification);
  return InstallOutcome::Ok;
}

// The job installs another release than the transaction's candidate.
bool superseded_by(const Transaction& t, const records::ReleaseManifest& manifest) {
  return !t.manifest_sha256 || release_manifest_sha256(manifest) != t.manifest_sha256;
}

Result<RecoveryOutcome, Outcome> close_abandoned(const ManagedRootContext& context, const Transaction& t,
                                                        const CallerRoot& caller) {
  auto current = current_install_resolve(context);
  if (!current) return unexpected(current.error());
  os::FileSystem& fs = context.store()->fs();
  auto exists = catalog::entry_exists(fs, context.versions()->fd(), version_directory_name(t.candidate));
  if (!exists) return refuse(InstallOutcome::Storage);
  auto directory = *exists ? catalog::open_child_directory(fs, *context.versions(), version_directory_name(t.candidate), false)
                           : catalog::open_child_directory(fs, *context.staging(), t.job, false);
  if (!directory) return refuse(InstallOutcome::Storage);
  auto release = release_json_read(fs, *directory);
  if (!release) return unexpected(release.error());
  ZEL_OUTCOME(installed_release_check(context, *release));
  if (release->release_sequence != t.candidate.release_sequence || release->artifact.sha256 != t.candidate.sha256 ||
      release->version != t.candidate.version)
    return refuse(InstallOutcome::Verification);
  ZEL_OUTCOME(release_attempt(context, t, *release, caller));
  return current_install_with_floor(context, false);
}

// Intent, directory or pointer: finish what the publication began.
Result<RecoveryOutcome, Outcome> complete_publication(const ManagedRootContext& context, Transaction t,
                                                             const std::optional<records::InstalledIdentity>& pointer,
                                                             const CallerRoot& caller,
                                                             const std::optional<JobInformation>& job,
                                                             const CurrentInstallRecord::State& record) {
  const ManagedRootStore& store = *context.store();
  os::FileSystem& fs = store.fs();
  const auto& c = t.candidate;
  const auto& prev = t.previous.identity;
  auto exists = catalog::entry_exists(fs, context.versions()->fd(), version_directory_name(c));
  if (!exists) return refuse(InstallOutcome::Storage);
  if (!*exists) {
    if (t.phase == TransactionPhase::Intent && pointer == prev) return current_install_with_floor(context, true);
    return refuse(InstallOutcome::Verification);
  }
  if (t.phase == TransactionPhase::Intent) ZEL_OUTCOME(version_directory_settle(context, c, t.job));
  auto loaded = installed_build_load(context, c);
  if (!loaded) return unexpected(loaded.error());
  ZEL_OUTCOME(installed_release_check(context, loaded->release));
  const records::ReleaseManifest release = loaded->release;
  ManagedRootGuard guard = managed_root_enter(context.handle());
  auto intent =
      ZEL_TRY_AS(pending_install_intent_load(context.handle(), guard, release, prev), InstallOutcome::Verification);
  if (journal_ticket_from_context(intent).attempt != t.attempt) return refuse(InstallOutcome::Verification);
  if (!context.source()) return refuse(InstallOutcome::Unavailable);
  auto bytes = catalog::read_file_in_directory(fs, loaded->directory, kExecutableName,
                                               context.source()->max_artifact_bytes);
  if (!bytes) return refuse(InstallOutcome::Storage);
  if (!*bytes) return refuse(InstallOutcome::Verification);
  auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
  const ByteReader reader = reader_over(**bytes);
  auto shared = std::make_shared<const records::ReleaseManifest>(release);
  ZEL_TRY_AS(verify_downloaded_artifact(*context.source(), shared, reader, release_expectation(floor), intent),
             InstallOutcome::Verification);

  if (pointer != c) {
    // The build it began from is replaced here and must stand whole until then. Once the pointer
    // names the candidate, that build is only what a failed check goes back to, and the check
    // judges whether it still can: damage to it must not keep the publication from finishing.
    ZEL_OUTCOME(outcome_of(installed_build_load_optional(context, prev)));
    auto current = current_install_resolve(context);
    if (!current) return unexpected(current.error());
    if ((*current ? std::optional((*current)->identity) : std::nullopt) != prev)
      return refuse(InstallOutcome::Verification);
    if (!job) return current_install_with_floor(context, true);
    InstallJobClaim& claim = job->claim;
    if (!claim.handle) return refuse(InstallOutcome::Conflict);
    ZEL_OUTCOME(install_admission_check(store.clock(), job->admission, release, *claim.handle));
    auto ticket = ZEL_TRY_AS(journal_ticket_for_attempt(context.handle(), t.attempt), InstallOutcome::Verification);
    ZEL_OUTCOME(journal_ticket_bind(claim, ticket));
    if (update_journal_admits(context.handle(), release, caller) != JournalAdmission::Admitted)
      return refuse(InstallOutcome::Verification);
    if (claim.record != context.shared_record() || claim.number != record.claim_counter ||
        record.user_run != UserRunState::Idle)
      return refuse(InstallOutcome::Conflict);
    const auto gate =
        publication_gate_of(store.clock(), CommitContext{claim.handle, job->admission, job->manifest}, true);
    ZEL_OUTCOME(current_pointer_write(store, c, pointer.has_value(), &gate));
  } else if (t.phase != TransactionPhase::Pointer) {
    // The pointer moved but the transaction never recorded it: the flush after that move may
    // have failed, and the move then stands only until a power cut. Written again, and flushed,
    // before the transaction builds on it.
    ZEL_OUTCOME(current_pointer_write(store, c, true));
  }
  auto verified = installed_build_load(context, c);
  if (!verified) return unexpected(verified.error());
  ZEL_OUTCOME(installed_release_check(context, verified->release));
  ZEL_OUTCOME(transaction_pointer(store, t));
  return current_install_with_floor(context, false);
}

}  // namespace

Result<RecoveryOutcome, Outcome> current_install_with_floor(const ManagedRootContext& context,
                                                                   bool unpublished) {
  auto current = current_install_resolve(context);
  if (!current) return unexpected(current.error());
  auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
  if (*current && floor < (*current)->identity.release_sequence) return refuse(InstallOutcome::Verification);
  RecoveryOutcome outcome;
  if (*current) outcome.identity = (*current)->identity;
  outcome.floor = floor;
  outcome.unpublished = unpublished;
  outcome.has_current = current->has_value();
  return outcome;
}

Result<RecoveryOutcome, Outcome> managed_install_recover(const ManagedRootContext& context,
                                                                const CallerRoot& caller,
                                                                const std::optional<JobInformation>& job) {
  auto record = context.record().lock().lock();
  if (!record) return refuse(InstallOutcome::Unavailable);
  auto publication = publication_lock_acquire(context.handle(), context.store());
  if (!publication) return unexpected(publication.error());
  ZEL_OUTCOME(install_root_verify(context));
  const ManagedRootStore& store = *context.store();
  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return unexpected(transaction.error());
  auto pointer = current_pointer_read(store);
  if (!*transaction) {
    if (!pointer) return unexpected(pointer.error());
    if (*pointer) return refuse(InstallOutcome::Verification);
    return current_install_with_floor(context, false);
  }
  Transaction t = **transaction;
  if (t.phase == TransactionPhase::Uninstalling || t.phase == TransactionPhase::Uninstalled) {
    ZEL_OUTCOME(uninstall_complete(context, t));
    return current_install_with_floor(context, false);
  }
  if (!pointer) return unexpected(pointer.error());
  const std::optional<records::InstalledIdentity> p = *pointer;
  const auto& c = t.candidate;
  const auto& prev = t.previous.identity;
  const bool recheck = t.purpose == records::InstallPurpose::Recheck;

  if ((t.phase == TransactionPhase::Pointer || (t.phase == TransactionPhase::Qualified && recheck)) &&
      context.official()) {
    auto loaded = installed_build_load(context, c);
    if (!loaded) return unexpected(loaded.error());
    bool still_accepted = false;
    if (installed_release_check(context, loaded->release) == InstallOutcome::Ok) {
      auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
      still_accepted = floor <= loaded->release.release_sequence;
    }
    if (!still_accepted) {
      ZEL_OUTCOME(published_install_check(context, t, job ? std::optional(job->manifest) : std::nullopt));
      return current_install_with_floor(context, false);
    }
  }
  if (recheck) {
    if (p != c) return refuse(InstallOutcome::Verification);
    auto loaded = installed_build_load(context, c);
    if (!loaded) return unexpected(loaded.error());
    ZEL_OUTCOME(installed_release_check(context, loaded->release));
    ZEL_OUTCOME(outcome_of(installed_build_intent_read(context, c, loaded->release)));
    return current_install_with_floor(context, false);
  }

  switch (t.phase) {
    case TransactionPhase::Staged:
      if (p != prev) return refuse(InstallOutcome::Verification);
      return current_install_with_floor(context, true);
    case TransactionPhase::RollbackPending:
      ZEL_OUTCOME(managed_install_rollback(context, t, caller));
      return current_install_with_floor(context, false);
    case TransactionPhase::RolledBack:
    case TransactionPhase::AbsenceRestored: {
      if (p != prev) return refuse(InstallOutcome::Verification);
      auto current = current_install_resolve(context);
      if (!current) return unexpected(current.error());
      ZEL_OUTCOME(rollback_confirm(context, t, caller));
      return current_install_with_floor(context, false);
    }
    case TransactionPhase::Qualified: {
      if (p != c) return refuse(InstallOutcome::Verification);
      ZEL_OUTCOME(outcome_of(installed_build_load(context, c)));
      return current_install_with_floor(context, false);
    }
    case TransactionPhase::Abandoned:
      if (p != prev) return refuse(InstallOutcome::Verification);
      return close_abandoned(context, t, caller);
    case TransactionPhase::Intent:
    case TransactionPhase::Directory:
    case TransactionPhase::Pointer:
      if (p != prev && p != c) return refuse(InstallOutcome::Verification);
      if (!p && prev) return refuse(InstallOutcome::Verification);
      if (t.phase != TransactionPhase::Pointer && p == prev && job && superseded_by(t, job->manifest)) {
        // Cut off before its pointer moved, for a release that is no longer the one being
        // installed: nothing will ever finish it, so it ends as abandoned (its intent released,
        // the floor as it is) and the job's own candidate can stage.
        ZEL_OUTCOME(transaction_abandoned(store, t));
        return close_abandoned(context, t, caller);
      }
      return complete_publication(context, t, p, caller, job, **record);
    case TransactionPhase::Uninstalling:
    case TransactionPhase::Uninstalled:
      break;
  }
  return refuse(InstallOutcome::Verification);
}

namespace {

Outcome attempt_abandon(const ManagedRootContext& context, bool staged_only) {
  const ManagedRootStore& store = *context.store();
  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return transaction.error();
  if (!*transaction) return InstallOutcome::Ok;
  Transaction t = **transaction;
  const bool cut_short = t.phase == TransactionPhase::Intent || t.phase == TransactionPhase::Directory;
  const bool unpublished = t.phase == TransactionPhase::Staged || (!staged_only && cut_short);
  if (!unpublished || t.purpose == records::InstallPurpose::Recheck) return InstallOutcome::Ok;
  auto pointer = current_pointer_read(store);
  if (!pointer) return pointer.error();
  if (*pointer != t.previous.identity) return InstallOutcome::Ok;
  // Held until the attempt is closed: no job takes it up meanwhile.
  auto job = take_install_lock(store, context.handle().root_path, InstallLock::Job);
  if (!job) return InstallOutcome::Conflict;
  if (const Outcome written = transaction_abandoned(store, t); written != InstallOutcome::Ok)
    return written;
  return transaction_intent_release(context, t);
}

}  // namespace

Outcome transaction_intent_release(const ManagedRootContext& context, const Transaction& t) {
  // Released as the transaction names the release, which matches only this attempt's own
  // intent: neither the candidate's release record nor the build it began from need still be
  // readable (its staging folder emptied, that build damaged).
  if (!t.manifest_sha256) return InstallOutcome::Verification;
  auto ticket = ZEL_TRY_AS(journal_ticket_for_attempt(context.handle(), t.attempt), InstallOutcome::Verification);
  ZEL_TRY_AS(pending_install_intent_release_recorded(context.handle(), t.candidate.release_sequence,
                                                     *t.manifest_sha256, t.previous.identity, ticket,
                                                     context_caller(context)),
             InstallOutcome::Verification);
  return InstallOutcome::Ok;
}

namespace {

// A look at a build that failed found it damaged: what it read disagreed with what it must be, or
// an entry was missing or of another kind. Any other error of a call on the way (out of
// descriptors, an I/O error, a permission the opening gives back) may pass and proves nothing.
bool found_damaged(const os::FailureWatch& watch) {
  return std::ranges::all_of(watch.failures(), [](os::Errno error) {
    return error.code == ENOENT || error.code == ENOTDIR || error.code == ELOOP || error.code == EISDIR ||
           error.code == ENXIO;
  });
}

// The build the attempt began from no longer verifies: nothing to go back to. The candidate the
// pointer names stays installed, provided it verifies itself, and its attempt ends as a
// qualification ends it (the floor stays on its release), so that the records agree on it again:
// the user can check it, remove it and install again. The caller tells the failed check.
Outcome candidate_kept(const ManagedRootContext& context, Transaction& t, const records::ReleaseManifest& release,
                       const CallerRoot& caller) {
  if (const Outcome loaded = outcome_of(installed_build_load(context, t.candidate)); loaded != InstallOutcome::Ok)
    return loaded;
  auto ticket = ZEL_TRY_AS(journal_ticket_for_attempt(context.handle(), t.attempt), InstallOutcome::Verification);
  if (const Outcome written = transaction_qualified(*context.store(), t); written != InstallOutcome::Ok)
    return written;
  // Cut off here, the opening completes it as for any qualified attempt.
  ZEL_TRY_AS(pending_install_intent_complete(context.handle(), release, t.previous.identity, ticket, caller),
             InstallOutcome::Verification);
  return InstallOutcome::Ok;
}

}  // namespace

Outcome unpublished_attempt_abandon(const ManagedRootContext& context) { return attempt_abandon(context, false); }

Outcome staged_attempt_abandon(const ManagedRootContext& context) { return attempt_abandon(context, true); }

Outcome qualified_attempt_complete(const ManagedRootContext& context) {
  const ManagedRootStore& store = *context.store();
  auto transaction = managed_install_transaction_read(store);
  if (!transaction || !*transaction) return InstallOutcome::Ok;
  const Transaction& t = **transaction;
  if (t.phase != TransactionPhase::Qualified || t.purpose == records::InstallPurpose::Recheck)
    return InstallOutcome::Ok;
  if (pending_install_intent_present(context.handle()) != IntentPresence::Present) return InstallOutcome::Ok;
  auto pointer = current_pointer_read(store);
  if (!pointer || *pointer != t.candidate) return InstallOutcome::Ok;
  auto loaded = installed_build_load(context, t.candidate);
  if (!loaded) return InstallOutcome::Ok;  // the build is judged, and repaired, as it stands
  if (installed_release_check(context, loaded->release) != InstallOutcome::Ok ||
      release_manifest_sha256(loaded->release) != t.manifest_sha256)
    return InstallOutcome::Ok;
  auto ticket = ZEL_TRY_AS(journal_ticket_for_attempt(context.handle(), t.attempt), InstallOutcome::Verification);
  // Completes only the intent of this very attempt, for this release and the build before it.
  ZEL_TRY_AS(pending_install_intent_complete(context.handle(), loaded->release, t.previous.identity, ticket,
                                             context_caller(context)),
             InstallOutcome::Verification);
  return InstallOutcome::Ok;
}

Outcome pending_rollback_finish(const ManagedRootContext& context) {
  auto transaction = managed_install_transaction_read(*context.store());
  if (!transaction) return transaction.error();
  if (!*transaction || (*transaction)->phase != TransactionPhase::RollbackPending) return InstallOutcome::Ok;
  Transaction t = **transaction;
  return managed_install_rollback(context, t, context_caller(context));
}

Outcome managed_install_rollback(const ManagedRootContext& context, Transaction& t, const CallerRoot& caller) {
  if (t.purpose == records::InstallPurpose::Recheck) return InstallOutcome::Verification;
  if (const Outcome verified = install_root_verify(context); verified != InstallOutcome::Ok) return verified;
  const ManagedRootStore& store = *context.store();
  auto pointer = current_pointer_read(store);
  if (!pointer) return pointer.error();
  const auto& c = t.candidate;
  const auto& prev = t.previous.identity;
  const std::optional<records::InstalledIdentity> p = *pointer;
  if (p != c && p != prev) return InstallOutcome::Verification;
  auto release = candidate_release(context, c);
  if (!release) return release.error();
  ManagedRootGuard guard = managed_root_enter(context.handle());
  auto intent =
      ZEL_TRY_AS(pending_install_intent_load(context.handle(), guard, *release, prev), InstallOutcome::Verification);
  if (journal_ticket_from_context(intent).attempt != t.attempt) return InstallOutcome::Verification;
  ZEL_TRY_AS(pending_install_intent_matches(intent, *release, intent.sequence), InstallOutcome::Verification);
  if (prev) {
    os::FailureWatch watch(store.fs());
    if (auto previous = installed_build_load(context, *prev, watch); !previous) {
      // A build that no longer verifies is never published again. A fault that may pass (no
      // source to check against yet, an error of the file layer) leaves the rollback pending,
      // to be tried again; only damage leaves nothing to go back to.
      if (previous.error() == InstallOutcome::Unavailable || p != c || !found_damaged(watch)) return previous.error();
      return candidate_kept(context, t, *release, caller);
    }
  }
  if (!prev) {
    if (p && !catalog::remove_current_pointer(store.fs(), store.root_directory())) return InstallOutcome::Storage;
    auto after = current_pointer_read(store);
    if (!after) return after.error();
    if (*after) return InstallOutcome::Verification;
  } else {
    if (p != prev) {
      if (const Outcome written = current_pointer_write(store, *prev, true); written != InstallOutcome::Ok)
        return written;
    }
    if (const Outcome loaded = outcome_of(installed_build_load(context, *prev)); loaded != InstallOutcome::Ok)
      return loaded;
    auto after = current_pointer_read(store);
    if (!after) return after.error();
    if (*after != prev) return InstallOutcome::Verification;
  }
  if (const Outcome written = !prev ? transaction_absence_restored(store, t) : transaction_rolled_back(store, t);
      written != InstallOutcome::Ok)
    return written;
  return release_attempt(context, t, *release, caller);
}

Outcome rollback_confirm(const ManagedRootContext& context, const Transaction& t, const CallerRoot& caller) {
  auto release = candidate_release(context, t.candidate);
  if (!release) return release.error() == InstallOutcome::Storage ? InstallOutcome::Storage
                                                                   : InstallOutcome::Verification;
  return release_attempt(context, t, *release, caller);
}

}  // namespace zel::update
