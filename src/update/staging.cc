/*
 * Takes a verified release from memory to the installed build in three calls:
 * managed_install_stage writes it to a job folder, managed_install_prepare_publication moves that
 * folder into "versions", and managed_install_publish writes the current pointer. The locks are
 * released between the calls, except the job lock, so each call reads the transaction again and
 * refuses one that no longer fits. The transaction's phase goes from Staged through Intent and
 * Directory to Pointer. The claim, the journal ticket and the job name tie the calls to one
 * attempt. Two cleanups remove the folders that the records no longer need.
 */
#include "update/staging.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <vector>

#include "catalog/file_checks.h"
#include "catalog/pinned_files.h"
#include "catalog/root_table.h"
#include "records/record_rules.h"
#include "update/acceptance_checks.h"
#include "update/accepted_sequence.h"
#include "update/install_transaction.h"
#include "update/release_manifest.h"
#include "update/update_journal.h"

namespace zel::update {
namespace {

using records::Transaction;
using records::TransactionPhase;

// Asked again around the slow and the lasting steps, so a job whose handle no longer passes ends
// before the next of them.
Outcome handle_check(const InstallJobClaim& claim) { return install_job_handle_check(claim.handle.get()); }

// The claim was made on this context's record and is the latest; the user run state is not unknown (and
// idle when asked); the context has its release source.
Outcome claim_check(const ManagedRootContext& context, const InstallJobClaim& claim,
                           const CurrentInstallRecord::State& record, bool require_idle) {
  // A claim numbered 4 is refused once the counter stands at 5, so a later claim shuts out an
  // earlier one that is still under way.
  if (claim.record != context.shared_record() || claim.number != record.claim_counter ||
      record.user_run == UserRunState::Unknown || !context.source())
    return InstallOutcome::Conflict;
  // Staging passes false, as it leaves the current build alone; preparing and publishing pass
  // true.
  if (require_idle && record.user_run != UserRunState::Idle) return InstallOutcome::Conflict;
  return InstallOutcome::Ok;
}

// The job's ticket matches the intent recorded for this manifest and baseline.
Outcome intent_check(const ManagedRootContext& context, const ManagedRootGuard& guard,
                            const records::ReleaseManifest& manifest, const Baseline& baseline,
                            const JournalTicket& ticket) {
  auto loaded = ZEL_TRY_AS(pending_install_intent_load(context.handle(), guard, manifest, baseline),
                           InstallOutcome::Verification);
  ZEL_TRY_AS(pending_install_intent_matches(loaded, manifest, loaded.sequence), InstallOutcome::Verification);
  // Release and baseline cannot tell two attempts at the same install apart. The ticket carries
  // the attempt number, so one from an earlier attempt fails here.
  if (!same_ticket(journal_ticket_from_context(loaded), ticket)) return InstallOutcome::Verification;
  return InstallOutcome::Ok;
}

// None for a clock set before 1970: a negative count cast to the unsigned type would become a huge
// number. The value goes into the job name.
std::optional<unsigned __int128> unix_nanoseconds(const Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The last member names the executable by volume and file index, not by content.
// managed_install_stage also passes an empty one to look for an existing folder, which relies on
// the folder name not depending on it.
records::InstalledIdentity identity_of(const records::ReleaseManifest& manifest, const os::FileIdentity& file) {
  return {manifest.product_id,           manifest.version, manifest.release_sequence, manifest.artifact.sha256,
          manifest.artifact.byte_length, {file.volume_serial, file.file_index}};
}

}  // namespace

// A claim keeps the first ticket it is given. Binding the same one again passes, so the call in
// managed_install_prepare_publication serves as a comparison with what staging bound; a different
// ticket is refused.
Outcome journal_ticket_bind(InstallJobClaim& claim, const JournalTicket& ticket) {
  if (claim.ticket.set(ticket)) return InstallOutcome::Ok;
  const JournalTicket* bound = claim.ticket.get();
  if (bound == nullptr) return InstallOutcome::Conflict;
  return same_ticket(*bound, ticket) ? InstallOutcome::Ok : InstallOutcome::Verification;
}

// Raises the accepted floor to the candidate's release and records a new pending intent in a
// single write, then gives the candidate the ticket of that attempt. The refusals all come before
// the write, so a refused candidate leaves the record as it was.
Result<void, Outcome> install_attempt_accept(const ManagedRootHandle& handle, VerifiedCandidate& candidate,
                                             const CallerRoot& caller) {
  auto store = same_root_check(handle, caller);
  if (!store) return refuse(InstallOutcome::Verification, "another root");
  if (candidate.pending_ticket && !journal_store_same_root(*candidate.pending_ticket, handle))
    return refuse(InstallOutcome::Verification, "the intent is another root's");
  // Held from the read below to the write, so the floor and the attempt counter advance from the
  // very values that were checked.
  auto lock = take_install_lock(*store, handle.root_path, InstallLock::Journal);
  if (!lock) return refuse(InstallOutcome::Verification, "UpdateJournal not taken");
  auto record = ZEL_TRY_AS(accepted_sequence_read(*store, handle.root_path), InstallOutcome::Verification);
  if (candidate.ticket.is_set()) return refuse(InstallOutcome::Verification, "the candidate was accepted before");
  const records::ReleaseManifest& manifest = *candidate.manifest;
  if (candidate.resumed && record.pending && record.pending->purpose == records::InstallPurpose::Recheck)
    return refuse(InstallOutcome::Verification, "a recheck is under way");
  auto digest = release_manifest_sha256(manifest);
  if (!digest || manifest.product_id != kManagedProductId) return refuse(InstallOutcome::Verification, "not the product's release");
  if (!candidate.resumed) {
    // With the floor at 41 a fresh candidate needs 42 or more. Release 41 itself can come back
    // only as a resumed candidate, through the other branch.
    if (manifest.release_sequence <= record.greatest_accepted_sequence)
      return refuse(InstallOutcome::Verification, "at or below the floor");
  } else {
    // The number alone is not enough: the digest must match too, or a different manifest with the
    // same sequence could take the accepted one's place.
    if (manifest.release_sequence != record.greatest_accepted_sequence ||
        record.highest_accepted_manifest_sha256 != digest)
      return refuse(InstallOutcome::Verification, "not the accepted release");
    // Resuming has two valid forms: the record and the candidate name the same pending attempt, or
    // neither has one. A pending intent on one side only, or attempt 7 against attempt 8, is
    // refused.
    const bool continues_intent = record.pending && candidate.pending_ticket &&
                                  candidate.pending_ticket->attempt == record.pending->attempt &&
                                  journal_store_same_root(*candidate.pending_ticket, handle);
    const bool nothing_pending = !record.pending && !candidate.pending_ticket;
    if (!continues_intent && !nothing_pending) return refuse(InstallOutcome::Verification, "not the recorded intent");
  }
  // Tested before the increment below, since an unsigned counter at its maximum would wrap to 0
  // and attempt numbers would repeat.
  if (manifest.release_sequence > records::kMaxReleaseSequence ||
      record.last_attempt == std::numeric_limits<std::uint64_t>::max())
    return refuse(InstallOutcome::Verification, "a counter at its maximum");
  records::AcceptedSequence next = record;
  // Only a schema 3 manifest changes the record's schema. An older manifest accepted later leaves
  // it as it stands and does not lower it again.
  if (manifest.schema_version == 3) next.schema_version = 4;
  next.retained_launch_sha256.reset();
  next.greatest_accepted_sequence = manifest.release_sequence;
  next.highest_accepted_manifest_sha256 = *digest;
  // Counts up for a resumed candidate as well, which makes the ticket of the broken-off attempt
  // stale. From a last attempt of 7, the intent and the new ticket both get 8.
  ++next.last_attempt;
  next.pending = records::PendingInstallIntent{*digest, {candidate.baseline}, next.last_attempt,
                                               records::InstallPurpose::Install};
  ZEL_TRY(accepted_sequence_write(*store, handle.root_path, next));
  // Comes after the write, so a ticket handed out here stands for an intent that has been
  // recorded.
  return candidate_bind_ticket(candidate,
                               JournalTicket{handle.root_path, handle.store, next.last_attempt, handle.generation});
}

// Works in a fixed order: check the root, the baseline and the old transaction, deal with a
// version folder that is already there, accept the attempt, then begin the new transaction. A
// folder left by this attempt is taken over and starts at Directory; otherwise a new job folder is
// written and starts at Staged.
Result<StagedRelease, Outcome> managed_install_stage(const ManagedRootContext& context, Candidate candidate,
                                                            InstallJobClaim& claim, const CallerRoot& caller) {
  ZEL_OUTCOME(handle_check(claim));
  // A claim that has a ticket already belongs to an attempt and cannot start a second staging.
  if (!candidate || claim.ticket.is_set()) return refuse(InstallOutcome::Verification);
  const ManagedRootStore& store = *context.store();
  os::FileSystem& fs = store.fs();
  const records::ReleaseManifest& manifest = *candidate->manifest;
  // Moves into the StagedRelease at the end and so outlasts this call, unlike the locks taken
  // after it.
  auto job_lock = take_install_lock(store, context.handle().root_path, InstallLock::Job);
  if (!job_lock) return refuse(InstallOutcome::Conflict);
  // Guard, record lock, publication lock: the three install calls take them in this same order. A
  // call that took them in another order could deadlock with the rest.
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  auto record = context.record().lock().lock();
  if (!record) return refuse(InstallOutcome::Unavailable);
  ZEL_OUTCOME(claim_check(context, claim, **record, false));
  ZEL_OUTCOME(handle_check(claim));
  auto publication = publication_lock_acquire(context.handle(), context.store());
  if (!publication) return unexpected(publication.error());
  ZEL_OUTCOME(install_root_verify(context));

  auto current = current_install_resolve(context);
  if (!current) return unexpected(current.error());
  // An empty baseline stands for "nothing installed". The candidate carries the build it is meant
  // to follow, so it is refused once another build, or none, is current.
  const Baseline current_identity = *current ? Baseline((*current)->identity) : std::nullopt;
  if (current_identity != candidate->baseline) return refuse(InstallOutcome::Verification);
  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return unexpected(transaction.error());
  if (manifest.schema_version == 3 && *current)
    ZEL_OUTCOME(current_install_acceptance_check(context, (*current)->identity, (*current)->release));

  // The old transaction decides whether a new one may replace it. The first group holds nothing
  // that must be finished; Intent and Directory may have a folder on its way into "versions" and
  // are left to a resumed candidate; a pending rollback or an uninstall has to end first.
  if (const auto& t = *transaction) {
    switch (t->phase) {
      case TransactionPhase::Staged:
      case TransactionPhase::RolledBack:
      case TransactionPhase::AbsenceRestored:
      case TransactionPhase::Abandoned:
      case TransactionPhase::Uninstalled:
        break;
      case TransactionPhase::Pointer:
      case TransactionPhase::Qualified: {
        const bool recheck = t->purpose == records::InstallPurpose::Recheck;
        // A qualified install is finished and needs no more checks, except a recheck in an
        // official context, which is treated like the Pointer phase.
        if (t->phase == TransactionPhase::Qualified && !(recheck && context.official())) break;
        ZEL_OUTCOME(published_install_check(context, *t, manifest));
        auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
        // With the floor at 12, a fresh release 12 is refused and 13 passes; a resumed 12 passes
        // as well.
        if (floor >= manifest.release_sequence && !candidate->resumed)
          return refuse(InstallOutcome::Verification);
        break;
      }
      case TransactionPhase::Intent:
      case TransactionPhase::Directory:
        if (!candidate->resumed) return refuse(InstallOutcome::Verification);
        break;
      case TransactionPhase::RollbackPending:
      case TransactionPhase::Uninstalling:
        return refuse(InstallOutcome::Verification);
    }
  }

  if (!context.source()) return refuse(InstallOutcome::Unavailable);
  // Asked before the first folder is removed or written, so a release without a usable address or
  // journal admission costs nothing on disk.
  if (!artifact_download_url(*context.source(), manifest) ||
      update_journal_admits(context.handle(), manifest, caller) != JournalAdmission::Admitted)
    return refuse(InstallOutcome::Verification);

  // A version folder of this build already there: reuse it only when it is this very attempt's.
  const std::string version_name = version_directory_name(identity_of(manifest, {}));
  auto exists = catalog::entry_exists(fs, context.versions()->fd(), version_name);
  if (!exists) return refuse(InstallOutcome::Storage);
  // The current build's folder is spared by its name, and a resumed candidate's folder is left for
  // the checks further down.
  if (*exists && !candidate->resumed && (!*current || version_directory_name((*current)->identity) != version_name)) {
    // Left by an install of this release whose records no longer name it (damaged or lost
    // together with its release record): no record needs it, and it is ours by its name and its
    // entries, so it goes and this install takes its place. Entries the launcher never makes keep
    // it, and the refusal says so.
    auto left = catalog::open_child_directory(fs, *context.versions(), version_name, true);
    // Opened with delete access, because the handle that is checked is the one the removal then
    // consumes.
    if (!left) return refuse(InstallOutcome::Storage);
    if (auto removable = catalog::version_directory_removable(fs, *left); !removable) {
      if (removable.error() == catalog::CatalogError::Exists)
        return FailedOutcome{Outcome(InstallOutcome::RepairRequired, "entries the launcher never makes stand in the "
                                     "build's folder").because(OutcomeCause::Strangers)};
      return refuse(InstallOutcome::Storage);
    }
    // Once the folder is gone the flag is cleared, so the reuse block below is passed over and a
    // new job folder is made.
    if (!catalog::remove_version_directory(fs, std::move(*left))) return refuse(InstallOutcome::Storage);
    *exists = false;
  }
  std::optional<LoadedBuild> retained;
  auto digest = release_manifest_sha256(manifest);
  if (*exists) {
    const auto& t = *transaction;
    // A fresh candidate arrives here only when the folder is the current build's, as others were
    // removed above. That folder must not be overwritten, so the answer is RepairRequired.
    if (!t || !candidate->resumed || t->attempt < 1) return refuse(InstallOutcome::RepairRequired);
    if (!digest) return refuse(InstallOutcome::Verification);
    // Intent is recorded just before the move and Directory just after it, so either can go with a
    // folder in "versions". In Staged the move has not begun, and the folder cannot be this
    // attempt's.
    if (t->manifest_sha256 != digest ||
        (t->phase != TransactionPhase::Intent && t->phase != TransactionPhase::Directory &&
         t->phase != TransactionPhase::Abandoned))
      return refuse(InstallOutcome::RepairRequired);
    // Only a move confirmed flushed (directory phase) is known to stand on disk.
    if (t->phase != TransactionPhase::Directory)
      ZEL_OUTCOME(version_directory_settle(context, t->candidate, t->job));
    auto loaded = installed_build_load(context, t->candidate);
    // The folder's name and the transaction are not enough for reuse: the release record loaded
    // from it must equal the candidate's manifest as a whole.
    if (!loaded || installed_release_check(context, loaded->release) != InstallOutcome::Ok ||
        loaded->release != manifest)
      return refuse(InstallOutcome::RepairRequired);
    retained = std::move(*loaded);
  }

  ZEL_OUTCOME(handle_check(claim));
  auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
  // With the floor at 20, release 21 is accepted here and the floor rises to 21. If the floor is
  // already 21, a fresh candidate must have been accepted before this call, so only its recorded
  // intent is checked. A resumed one is accepted again, to get an attempt number of its own.
  if (floor != manifest.release_sequence || candidate->resumed) {
    ZEL_TRY_AS(install_attempt_accept(context.handle(), *candidate, caller), InstallOutcome::Verification);
  } else {
    auto bound = candidate_ticket_binding(*candidate);
    if (!bound) return refuse(InstallOutcome::Verification);
    ZEL_OUTCOME(intent_check(context, guard, manifest, candidate->baseline, *bound));
  }
  // Read after the branch above, since accepting is what binds the ticket in the first case.
  auto ticket = candidate_ticket_binding(*candidate);
  if (!ticket) return refuse(InstallOutcome::Verification);
  ZEL_OUTCOME(journal_ticket_bind(claim, *ticket));
  ZEL_OUTCOME(handle_check(claim));

  auto now = unix_nanoseconds(store.clock());
  if (!now) return refuse(InstallOutcome::Storage);
  // Process id and time together keep two runs from sharing a folder. staging_leftovers_remove
  // clears only names of digits and hyphens, at most 80 characters long, so a job name of another
  // form would stay behind.
  const std::string job = job_name(::getpid(), *now);
  if (!digest) return refuse(InstallOutcome::Verification);
  const auto job_check = job_handle_check_of(claim.handle);

  if (retained) {
    // The folder already stands in "versions", so the transaction begins at Directory and the move
    // is skipped later. The earlier attempt is kept beside the new one, for example 7 beside 8. A
    // retained build implies a transaction, which is why it is read without a test.
    Transaction next{3, TransactionPhase::Directory, retained->identity, {candidate->baseline}, job,
                     ticket->attempt, *digest, (*transaction)->attempt, records::InstallPurpose::Install};
    ZEL_OUTCOME(transaction_begin(store, *transaction, next));
    ZEL_OUTCOME(handle_check(claim));
    return StagedRelease{std::move(retained->executable), std::move(candidate), retained->identity,
                         std::move(retained->directory), job, std::move(*job_lock), context.shared_record(), true};
  }

  // Everything is written under "staging" first, so an install that breaks off here leaves no
  // half-filled folder in "versions".
  auto directory = catalog::create_child_directory(fs, *context.staging(), job, true);
  if (!directory) return refuse(InstallOutcome::Storage);
  ZEL_OUTCOME(handle_check(claim));
  // Read back once, hashed as it is compared: the checks below find its digests without reading
  // it again. The payload is on disk now, and only there.
  if (!catalog::create_file_in_directory(fs, *directory, kExecutableName, candidate->payload, job_check,
                                         &store.image_digests()))
    return refuse(InstallOutcome::Storage);
  // Swapping with an empty buffer frees the memory at once, where clearing could keep it
  // allocated. The candidate travels on with the staged release, so the image would otherwise stay
  // in memory until publication.
  Bytes().swap(candidate->payload);
  ZEL_OUTCOME(handle_check(claim));
  auto release_text = records::serialize_release_manifest(manifest);
  if (!release_text) return refuse(InstallOutcome::Verification);
  if (!catalog::create_file_in_directory(fs, *directory, catalog::kReleaseRecordName, os::bytes_of(*release_text),
                                         job_check))
    return refuse(InstallOutcome::Storage);
  ZEL_OUTCOME(handle_check(claim));
  // Yields the executable together with its file identity. The transaction records that identity,
  // and it is compared again after the move.
  auto executable = catalog::verify_version_executable(fs, *directory, release_facts(manifest), &store.image_digests());
  if (!executable) return refuse(InstallOutcome::Storage);
  ZEL_OUTCOME(handle_check(claim));
  const records::InstalledIdentity identity = identity_of(manifest, executable->identity);
  Transaction next{3, TransactionPhase::Staged, identity, {candidate->baseline}, job,
                   ticket->attempt, *digest, std::nullopt, records::InstallPurpose::Install};
  // Comes last, so a Staged transaction names a job folder that already holds both the executable
  // and its release record.
  ZEL_OUTCOME(transaction_begin(store, *transaction, next));
  ZEL_OUTCOME(handle_check(claim));
  return StagedRelease{std::move(*executable), std::move(candidate), identity, std::move(*directory), job,
                       std::move(*job_lock), context.shared_record(), false};
}

// Takes the result of managed_install_stage with the same claim and brings the build to the
// Directory phase. Nothing is taken over unchecked from the first call: root, baseline,
// transaction, ticket and executable are compared again under new locks. The current pointer is
// not written here, so the baseline is still the installed build afterwards.
Result<PreparedPublication, Outcome> managed_install_prepare_publication(const ManagedRootContext& context,
                                                                                StagedRelease staged,
                                                                                InstallJobClaim& claim,
                                                                                const CallerRoot& caller,
                                                                                const SettingsBackup& backup) {
  ZEL_OUTCOME(handle_check(claim));
  const ManagedRootStore& store = *context.store();
  os::FileSystem& fs = store.fs();
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  auto record = context.record().lock().lock();
  if (!record) return refuse(InstallOutcome::Unavailable);
  ZEL_OUTCOME(claim_check(context, claim, **record, true));
  ZEL_OUTCOME(handle_check(claim));
  if (staged.record != context.shared_record() || !staged.candidate) return refuse(InstallOutcome::Verification);
  const records::ReleaseManifest& manifest = *staged.candidate->manifest;
  const Baseline& baseline = staged.candidate->baseline;
  auto publication = publication_lock_acquire(context.handle(), context.store());
  if (!publication) return unexpected(publication.error());
  if (update_journal_admits(context.handle(), manifest, caller) != JournalAdmission::Admitted)
    return refuse(InstallOutcome::Verification);
  ZEL_OUTCOME(install_root_verify(context));
  auto current = current_install_resolve(context);
  if (!current) return unexpected(current.error());
  if ((*current ? Baseline((*current)->identity) : std::nullopt) != baseline)
    return refuse(InstallOutcome::Verification);
  // Runs before the folder moves or the transaction changes. A missing callback counts as a failed
  // backup, so no install goes on without one.
  if (!backup || !backup(store.root_directory(), baseline)) return refuse(InstallOutcome::SettingsBackup);
  auto baseline_build = installed_build_load_optional(context, baseline);
  if (!baseline_build) return unexpected(baseline_build.error());

  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return unexpected(transaction.error());
  if (!*transaction) return refuse(InstallOutcome::Verification);
  Transaction t = **transaction;
  // A retained build began at Directory, a new one at Staged. Candidate, job and previous build
  // must match too, since the phase alone could belong to another attempt begun between the two
  // calls.
  const TransactionPhase expected_phase = staged.retained ? TransactionPhase::Directory : TransactionPhase::Staged;
  if (t.phase != expected_phase || t.candidate != staged.identity || t.job != staged.job ||
      t.previous.identity != baseline)
    return refuse(InstallOutcome::Verification);
  auto ticket = candidate_ticket_binding(*staged.candidate);
  if (!ticket) return refuse(InstallOutcome::Verification);
  ZEL_OUTCOME(journal_ticket_bind(claim, *ticket));
  if (t.attempt != ticket->attempt || release_manifest_sha256(manifest) != t.manifest_sha256)
    return refuse(InstallOutcome::Verification);
  ZEL_OUTCOME(intent_check(context, guard, manifest, baseline, *ticket));
  if (!staged.executable) return refuse(InstallOutcome::Verification);
  if (!catalog::verify_version_executable_identity(fs, *staged.executable, staged.directory, release_facts(manifest),
                                                   &store.image_digests()))
    return refuse(InstallOutcome::Storage);

  if (!staged.retained) {
    ZEL_OUTCOME(handle_check(claim));
    // Written before the move: if the process ends between the two, the record still tells that a
    // folder may stand in "versions", and a resumed staging settles it from there.
    ZEL_OUTCOME(transaction_intent(store, t));
    ZEL_OUTCOME(handle_check(claim));
    // Given up before its folder moves and taken anew below, so that what is held afterwards was
    // checked in its new place.
    staged.executable.reset();
    ZEL_OUTCOME(handle_check(claim));
    if (!catalog::move_directory_into(fs, staged.directory, *context.versions(), version_directory_name(staged.identity)))
      return refuse(InstallOutcome::Storage);
    ZEL_OUTCOME(handle_check(claim));
    auto moved = catalog::verify_version_executable(fs, staged.directory, release_facts(manifest),
                                                    &store.image_digests());
    if (!moved) return refuse(InstallOutcome::Storage);
    // A move within one volume keeps the file's volume and index. A difference means that another
    // file stands there, even if its content is the same.
    if (moved->identity.volume_serial != staged.identity.file_identity.volume_serial_number ||
        moved->identity.file_index != staged.identity.file_identity.file_index)
      return refuse(InstallOutcome::Verification);
    staged.executable = std::move(*moved);
    ZEL_OUTCOME(handle_check(claim));
    // Recorded only after the moved executable has passed; managed_install_publish accepts no
    // other phase.
    ZEL_OUTCOME(transaction_directory(store, t));
    ZEL_OUTCOME(handle_check(claim));
  }
  return PreparedPublication{std::move(staged), std::move(*baseline_build)};
}

// Makes the prepared build the installed one by writing the current pointer. The checks of the
// earlier calls are repeated under new locks, and the transaction follows the pointer, not the
// other way round.
Result<records::InstalledIdentity, Outcome> managed_install_publish(
    const ManagedRootContext& context, PreparedPublication prepared, InstallJobClaim& claim, const CallerRoot& caller,
    const std::optional<InstallAdmission>& admission) {
  StagedRelease& staged = prepared.staged;
  if (!staged.candidate) return refuse(InstallOutcome::Verification);
  // A claim may come without a handle here, and then the handle checks and the gate are left out.
  // A resumed candidate does not get that way: it needs both a handle and an admission.
  if (staged.candidate->resumed && (!claim.handle || !admission)) return refuse(InstallOutcome::Verification);
  if (claim.handle) ZEL_OUTCOME(handle_check(claim));
  const ManagedRootStore& store = *context.store();
  os::FileSystem& fs = store.fs();
  const records::ReleaseManifest& manifest = *staged.candidate->manifest;
  const Baseline& baseline = staged.candidate->baseline;
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  auto record = context.record().lock().lock();
  if (!record) return refuse(InstallOutcome::Unavailable);
  auto publication = publication_lock_acquire(context.handle(), context.store());
  if (!publication) return unexpected(publication.error());
  if (staged.record != context.shared_record() ||
      update_journal_admits(context.handle(), manifest, caller) != JournalAdmission::Admitted)
    return refuse(InstallOutcome::Verification);

  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return unexpected(transaction.error());
  if (!*transaction) return refuse(InstallOutcome::Verification);
  Transaction t = **transaction;
  auto ticket = candidate_ticket_binding(*staged.candidate);
  if (!ticket) return refuse(InstallOutcome::Verification);
  // Compared only, never bound: a claim that did not go through the earlier calls has no ticket
  // and is refused.
  const JournalTicket* claimed = claim.ticket.get();
  if (t.phase != TransactionPhase::Directory || t.candidate != staged.identity || t.job != staged.job ||
      t.previous.identity != baseline || t.attempt != ticket->attempt || claimed == nullptr ||
      !same_ticket(*claimed, *ticket) || release_manifest_sha256(manifest) != t.manifest_sha256)
    return refuse(InstallOutcome::Verification);
  ZEL_OUTCOME(claim_check(context, claim, **record, true));
  ZEL_OUTCOME(intent_check(context, guard, manifest, baseline, *ticket));
  auto current = current_install_resolve(context);
  if (!current) return unexpected(current.error());
  if ((*current ? Baseline((*current)->identity) : std::nullopt) != baseline)
    return refuse(InstallOutcome::Verification);
  const auto facts = release_facts(manifest);
  if (!staged.executable) return refuse(InstallOutcome::Verification);
  if (!catalog::verify_version_executable_identity(fs, *staged.executable, staged.directory, facts, &store.image_digests()))
    return refuse(InstallOutcome::Storage);
  if (claim.handle) ZEL_OUTCOME(handle_check(claim));
  ZEL_OUTCOME(install_root_verify(context));
  ZEL_OUTCOME(claim_check(context, claim, **record, true));
  // Repeats the check made a few lines above, so that as little as possible lies between the last
  // look at the executable and the pointer write.
  if (!catalog::verify_version_executable_identity(fs, *staged.executable, staged.directory, facts, &store.image_digests()))
    return refuse(InstallOutcome::Storage);

  // False for a first install, where there is no previous build whose pointer would be replaced.
  const bool replace = t.previous.identity.has_value();
  if (!claim.handle) {
    ZEL_OUTCOME(current_pointer_write(store, staged.identity, replace));
  } else {
    // With a handle, the pointer write also gets a gate made from the handle, the admission and
    // the manifest. Without one it rests on the checks above alone.
    const auto gate = publication_gate_of(store.clock(), CommitContext{claim.handle, admission, manifest}, false);
    ZEL_OUTCOME(current_pointer_write(store, staged.identity, replace, &gate));
  }
  // From here on a failure no longer means that nothing changed: the pointer already names the new
  // build, while the transaction stays at Directory until the next step.
  if (!catalog::verify_version_executable_identity(fs, *staged.executable, staged.directory, facts, &store.image_digests()))
    return refuse(InstallOutcome::Storage);
  ZEL_OUTCOME(transaction_pointer(store, t));
  // The candidate lives in "versions" now; whatever earlier attempts left in "staging" goes.
  staging_leftovers_remove(context, t);
  return staged.identity;
}

// Gives no result: without a staging folder, or when it cannot be listed, the leftovers simply
// stay for a later call.
void staging_leftovers_remove(const ManagedRootContext& context, const std::optional<records::Transaction>& transaction) {
  if (!context.staging()) return;
  os::FileSystem& fs = context.store()->fs();
  auto names = catalog::list_every_directory_name(fs, *context.staging());
  if (!names) return;
  std::string_view kept;
  // In these phases the job folder may still be needed under "staging". In others, such as
  // Directory or Pointer, the kept name stays empty and all job folders go.
  if (transaction && (transaction->phase == TransactionPhase::Staged || transaction->phase == TransactionPhase::Intent ||
                      transaction->phase == TransactionPhase::Abandoned))
    kept = transaction->job;
  for (const auto& name : *names) {
    // A name such as "4711-1700000000" counts as a job folder; "backup-1" has letters and is left
    // alone.
    const bool job_folder = !name.empty() && name.size() <= 80 &&
                            name.find_first_not_of("0123456789-") == std::string::npos;
    if (job_folder && name != kept) catalog::remove_staging_leftover(fs, *context.staging(), name);
  }
}

// Clears old builds once a new one has qualified, keeping that build and the one before it. Any
// doubt about the records ends the call before a folder is touched.
void superseded_builds_remove(const ManagedRootContext& context, const std::optional<records::Transaction>& transaction) {
  if (!context.versions() || !transaction || transaction->phase != TransactionPhase::Qualified) return;
  // An attempt that is still pending may come back to a folder of its own.
  if (pending_install_intent_present(context.handle()) != IntentPresence::None) return;
  const ManagedRootStore& store = *context.store();
  os::FileSystem& fs = store.fs();
  auto pointer = current_pointer_read(store);
  // The pointer must name the transaction's candidate. If it named another build, that build would
  // be missing from the kept names and could be deleted while it is the current one.
  if (!pointer || !*pointer || **pointer != transaction->candidate) return;
  // With builds 10, 11 and 12 on disk, candidate 12 and previous build 11, only 10 is removed.
  // After a first install there is no previous build and the list has one name.
  std::vector<std::string> kept{version_directory_name(transaction->candidate)};
  if (transaction->previous.identity) kept.push_back(version_directory_name(*transaction->previous.identity));
  auto names = catalog::list_every_directory_name(fs, *context.versions());
  if (!names) return;
  for (const std::string& name : *names) {
    // Folders whose name yields no release sequence are not taken for builds and stay.
    if (!catalog::version_folder_sequence(name) || std::ranges::find(kept, name) != kept.end()) continue;
    auto directory = catalog::open_child_directory(fs, *context.versions(), name, /*delete_access=*/true);
    // Entries the launcher never makes keep a folder here as well, but they only skip it: one that
    // cannot go does not hold up the others.
    if (!directory || !catalog::version_directory_removable(fs, *directory)) continue;
    discard_failure(catalog::remove_version_directory(fs, std::move(*directory)),
                    "a folder that could not go is tried again at the next qualification or opening");
  }
}

}  // namespace zel::update
