/*
 * Carries one install job across the managed root, from claiming it to publication or undo. The
 * claim that the first step returns is passed to recovery, staging, preparation and publication,
 * and each of these first checks that it belongs to the caller's handle. The staged release is
 * moved into preparation and the prepared publication into publishing, so those three run in that
 * order. Undo takes a lease and a journal ticket instead of a claim, and compares the ticket with
 * the transaction on disk to decide what it may change. No state is kept here between calls; it
 * lives in the context, the claim and the files of the root.
 */
#include "update/job_steps.h"

#include "update/accepted_sequence.h"
#include "update/install_transaction.h"
#include "update/release_manifest.h"

namespace zel::update {
namespace {

using records::TransactionPhase;

// Reduces the admission result to yes or no; the reason for a refusal is dropped, and the callers
// here answer Verification.
bool admitted_again(const ManagedRootContext& context, const records::ReleaseManifest& manifest) {
  return release_manifest_admit(context, manifest).has_value();
}

// The claim is this job's and the root can be entered.
Outcome wrapper_checks(const ManagedRootContext& context, const InstallJobClaim& claim,
                              const InstallJobHandle& handle, ManagedRootGuard& guard) {
  // Compares addresses, not contents: a different handle object with equal fields is still a
  // conflict.
  if (claim.handle.get() != &handle) return InstallOutcome::Conflict;
  // The guard goes out through the caller's variable so that the root stays entered for the rest
  // of the step. A guard local to this function would be gone before the step's work began.
  guard = managed_root_enter(context.handle());
  return guard ? InstallOutcome::Ok : InstallOutcome::Verification;
}

}  // namespace

// Runs its checks from the root inwards: entry, manifest, root, then the admission and handle, and
// takes the claim only when all of them pass. A refusal on the way leaves no claim behind.
Result<std::shared_ptr<InstallJobClaim>, Outcome> install_job_claim_root(
    const ManagedRootContext& context, const InstallAdmission& admission, const records::ReleaseManifest& manifest,
    std::shared_ptr<InstallJobHandle> handle, const ManagedRootLease& lease) {
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  if (!admitted_again(context, manifest)) return refuse(InstallOutcome::Verification);
  if (const Outcome verified = install_root_verify(context); verified != InstallOutcome::Ok)
    return unexpected(verified);
  // Must come before the admission check, which dereferences the handle.
  if (!handle) return refuse(InstallOutcome::Conflict);
  if (const Outcome checked = install_admission_check(context.store()->clock(), admission, manifest, *handle);
      checked != InstallOutcome::Ok)
    return unexpected(checked);
  // The admission has to come from the handle's own session, and a handle that has already
  // committed cannot claim again. Any failure of the current-job check is reported as Conflict
  // too, whatever its own outcome was.
  if (admission.session != handle->session || handle->committed.load() ||
      install_job_current_check(*handle) != InstallOutcome::Ok)
    return refuse(InstallOutcome::Conflict);
  if (!context.source()) return refuse(InstallOutcome::Unavailable);
  // The handle is given up only here, after the last check that reads it.
  return install_job_claim_take(std::move(handle), context.store(), context.handle().generation,
                                context.shared_record(), lease);
}

// Repeats the admission checks under this step's own entry to the root before recovery may touch
// anything, since time may have passed since the claim was taken.
Outcome install_job_recover_step(const ManagedRootContext& context, InstallJobClaim& claim,
                                        const InstallJobHandle& handle, const InstallAdmission& admission,
                                        const records::ReleaseManifest& manifest, const CallerRoot& caller) {
  ManagedRootGuard guard;
  if (const Outcome checked = wrapper_checks(context, claim, handle, guard); checked != InstallOutcome::Ok)
    return checked;
  // Whatever the handle check reports, the caller sees Conflict; the admission check below keeps
  // its own outcome.
  if (install_job_handle_check(&handle) != InstallOutcome::Ok) return InstallOutcome::Conflict;
  if (const Outcome checked = install_admission_check(context.store()->clock(), admission, manifest, handle);
      checked != InstallOutcome::Ok)
    return checked;
  if (!admitted_again(context, manifest)) return InstallOutcome::Verification;
  auto recovered = managed_install_recover(context, caller, JobInformation{claim, admission, manifest});
  // The value of a successful recovery is dropped; the job only learns that it may go on.
  return recovered ? Outcome(InstallOutcome::Ok) : recovered.error();
}

// Has three answers: the current release with its intent, none when the job still has something to
// install, or an error. RepairRequired means that the current build cannot be loaded, or that it
// has the job's sequence but a different manifest.
Result<std::optional<CurrentRelease>, Outcome> install_job_release_current(
    const ManagedRootContext& context, const records::ReleaseManifest& manifest) {
  // Filled from inside the exclusive section, because the callback can return only an Outcome. It
  // stays empty on the paths that return Ok without a match.
  std::optional<CurrentRelease> answer;
  const Outcome outcome = managed_root_exclusive(context, IdleRequirement::NotRequired, [&](ExclusiveScope&) -> Outcome {
    auto current = current_install_resolve(context);
    if (!current) return current.error();
    // With nothing installed there is nothing to compare, so the answer is none and not an error.
    if (!*current) return InstallOutcome::Ok;
    if (!admitted_again(context, manifest)) return InstallOutcome::Verification;
    auto loaded = installed_build_load(context, (*current)->identity);
    if (!loaded) return InstallOutcome::RepairRequired;
    // The whole manifest must be equal, not just the sequence or version.
    if (loaded->release == manifest) {
      auto intent = installed_build_intent_read(context, (*current)->identity, loaded->release);
      if (!intent) return intent.error();
      answer = CurrentRelease{**current, std::move(*intent)};
      return InstallOutcome::Ok;
    }
    // With build 41 installed and a manifest for 42 the answer is none. With 42 installed and a
    // differing manifest also numbered 42, one sequence would name two releases, hence
    // RepairRequired.
    return loaded->release.release_sequence == manifest.release_sequence ? InstallOutcome::RepairRequired
                                                                         : InstallOutcome::Ok;
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return answer;
}

// Turns the stored floor into the expectation a release is measured against. Failing to enter the
// root and failing to read the floor both come back as verification failures.
Result<ReleaseExpectation, Outcome> acceptance_floor_read(const ManagedRootContext& context) {
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
  return release_expectation(floor);
}

Result<PendingIntentRecord, Outcome> install_job_pending_intent_check(const ManagedRootContext& context,
                                                                            const records::ReleaseManifest& manifest,
                                                                            const Baseline& baseline,
                                                                            const InstallAdmission& admission,
                                                                            const InstallJobHandle& handle) {
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard || install_admission_check(context.store()->clock(), admission, manifest, handle) != InstallOutcome::Ok)
    return refuse(InstallOutcome::Verification);
  // Declared outside the block so that the record outlives the journal lock, which is held for the
  // read alone and dropped before the digest and the match.
  std::optional<records::AcceptedSequence> record;
  {
    const ManagedRootStore& store = *context.store();
    auto lock = take_install_lock(store, context.handle().root_path, InstallLock::Journal);
    if (!lock) return refuse(InstallOutcome::Verification);
    auto read = accepted_sequence_read(store, context.handle().root_path);
    if (!read) return refuse(InstallOutcome::Verification);
    record = std::move(*read);
  }
  auto digest = release_manifest_sha256(manifest);
  if (!digest) return refuse(InstallOutcome::Verification);
  // Without a pending entry the attempt is 0 and the intent is empty; the match below still has to
  // accept that combination for this manifest before the record is returned.
  PendingIntentRecord pending{*digest, baseline, record->pending,
                              record->pending ? record->pending->attempt : 0, context.handle(), guard};
  ZEL_TRY_AS(
      accepted_sequence_matches(*digest, pending.intent, context.handle(), guard, manifest, manifest.release_sequence),
      InstallOutcome::Verification);
  return pending;
}

// The guard is a local of the step, so the root stays entered until staging has returned.
// Preparation and publication below follow the same pattern.
Result<StagedRelease, Outcome> install_job_stage_step(const ManagedRootContext& context, Candidate candidate,
                                                             InstallJobClaim& claim, const InstallJobHandle& handle,
                                                             const CallerRoot& caller) {
  ManagedRootGuard guard;
  if (const Outcome checked = wrapper_checks(context, claim, handle, guard); checked != InstallOutcome::Ok)
    return unexpected(checked);
  return managed_install_stage(context, std::move(candidate), claim, caller);
}

// Consumes the staged release: after a failure here the caller no longer holds it and cannot pass
// it in again.
Result<PreparedPublication, Outcome> install_job_prepare_step(const ManagedRootContext& context,
                                                                     StagedRelease staged, InstallJobClaim& claim,
                                                                     const InstallJobHandle& handle,
                                                                     const CallerRoot& caller,
                                                                     const SettingsBackup& backup) {
  ManagedRootGuard guard;
  if (const Outcome checked = wrapper_checks(context, claim, handle, guard); checked != InstallOutcome::Ok)
    return unexpected(checked);
  return managed_install_prepare_publication(context, std::move(staged), claim, caller, backup);
}

// Takes the admission as well, unlike staging and preparation, and hands it on to the publishing
// call.
Result<records::InstalledIdentity, Outcome> install_job_publish_step(
    const ManagedRootContext& context, PreparedPublication prepared, InstallJobClaim& claim,
    const InstallJobHandle& handle, const CallerRoot& caller, const InstallAdmission& admission) {
  ManagedRootGuard guard;
  if (const Outcome checked = wrapper_checks(context, claim, handle, guard); checked != InstallOutcome::Ok)
    return unexpected(checked);
  return managed_install_publish(context, std::move(prepared), claim, caller, admission);
}

// Works from the ticket's attempt number against the one in the transaction. A lower ticket
// changes nothing, a higher one has no transaction of its own to mark, and an equal one must match
// the record in full before it is marked abandoned.
Outcome install_job_abandon_step(const ManagedRootContext& context, const records::ReleaseManifest& manifest,
                                        const Baseline& baseline, const JournalTicket& ticket,
                                        const ManagedRootLease& lease, const CallerRoot& caller) {
  ManagedRootGuard guard = managed_root_reenter(context.handle(), lease, ticket);
  if (!guard) return InstallOutcome::Verification;
  // The record's lock is taken before the publication lock, the same order as in
  // launch_admission_grant. Reversing it in one place could deadlock the two.
  auto record = context.record().lock().lock();
  if (!record) return InstallOutcome::Unavailable;
  auto publication = publication_lock_acquire(context.handle(), context.store());
  if (!publication) return publication.error();
  if (const Outcome verified = install_root_verify(context); verified != InstallOutcome::Ok) return verified;
  // The admission rules without entering through the handle: the root may be closing.
  if (!release_manifest_verify_signature(manifest, context.manifest_key()) ||
      (manifest.schema_version == 3 && !release_manifest_supported(manifest)))
    return InstallOutcome::Verification;
  // Shared by each path that gives the pending intent back, so they all report a failure the same
  // way.
  auto release = [&]() -> Outcome {
    auto released = pending_install_intent_release(context.handle(), manifest, baseline, ticket, caller);
    return released ? Outcome(InstallOutcome::Ok) : released.error().as(InstallOutcome::Verification);
  };
  const ManagedRootStore& store = *context.store();
  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return transaction.error();
  // Without a transaction only the intent can be left over, so releasing it is the whole undo.
  if (!*transaction) return release();
  // A copy, because the move to abandoned writes the new phase into the object it is given.
  records::Transaction t = **transaction;
  // Ticket 5 against transaction 6: a later attempt has taken over, so neither the record nor the
  // intent is touched.
  if (ticket.attempt < t.attempt) return InstallOutcome::Ok;
  if (ticket.attempt > t.attempt) {
    // Here the transaction belongs to an earlier attempt. Its build counts as published while it
    // waits for its health check, or when it is a qualified recheck of the current build.
    const bool published = t.phase == TransactionPhase::Pointer ||
                           (t.phase == TransactionPhase::Qualified && t.purpose == records::InstallPurpose::Recheck);
    if (published && context.official() && t.candidate.release_sequence < manifest.release_sequence) {
      if (const Outcome checked = published_install_check(context, t, manifest); checked != InstallOutcome::Ok)
        return checked;
      // Example: ticket 6 for release 42, transaction 5 in its pointer phase with release 41. The
      // intent is not released here; the step only confirms that the pending attempt is still 6
      // and belongs to the same root.
      auto attempt = ZEL_TRY_AS(pending_install_intent_attempt(context.handle()), InstallOutcome::Verification);
      return attempt == ticket.attempt && journal_store_same_root(ticket, context.handle())
                 ? InstallOutcome::Ok
                 : InstallOutcome::Verification;
    }
    return release();
  }
  // With equal attempts, the sequences decide next. A manifest for 41 against a candidate 42
  // leaves everything alone; 43 against 42 releases the intent without marking this transaction.
  if (manifest.release_sequence < t.candidate.release_sequence) return InstallOutcome::Ok;
  if (manifest.release_sequence > t.candidate.release_sequence) return release();
  // The phases before the pointer moves. Abandoned is included so that the undo can be run again
  // after it stopped between marking and releasing.
  const bool unpublished = t.phase == TransactionPhase::Staged || t.phase == TransactionPhase::Intent ||
                           t.phase == TransactionPhase::Directory || t.phase == TransactionPhase::Abandoned;
  // Marking the wrong transaction would discard another install's progress, so product, version,
  // digest, length and previous build must all agree.
  if (t.candidate.product_id != manifest.product_id || t.candidate.version != manifest.version ||
      t.candidate.sha256 != manifest.artifact.sha256 || t.candidate.byte_length != manifest.artifact.byte_length ||
      t.previous.identity != baseline || !unpublished)
    return InstallOutcome::Verification;
  auto current = current_install_resolve(context);
  if (!current) return current.error();
  // The phase is not enough: the install found on disk must still be the baseline. No install
  // compares as an empty baseline, which is right for a first install.
  if ((*current ? Baseline((*current)->identity) : std::nullopt) != baseline) return InstallOutcome::Verification;
  // The mark is written before the intent is released. If the write fails the intent stays pending
  // and the undo can be tried again; an already abandoned record skips straight to the release.
  if (t.phase != TransactionPhase::Abandoned) {
    if (const Outcome written = transaction_abandoned(store, t); written != InstallOutcome::Ok)
      return written;
  }
  return release();
}

}  // namespace zel::update
