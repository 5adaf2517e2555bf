/*
 * Takes a published build through its health check and turns the verdict into the result of the
 * job's step. The preparation makes the transaction name the current build, the reservation claims
 * the one user run under a new number, the launcher runs the build, and its outcome leads to
 * qualification, rollback, a deferral or a failure. A verdict carries back the context it was
 * launched with; both verdict paths compare that with the claim, the ticket and the reservation
 * counter, so that a stale verdict changes nothing. Preparing, reserving and qualifying make their
 * changes inside session_locked, after asking once more whether the job is current.
 */
#include "update/health_check.h"

#include <unistd.h>

#include <ctime>

#include "auth/auth_service.h"
#include "storage/random_id.h"
#include "update/acceptance_checks.h"
#include "update/accepted_sequence.h"
#include "update/diagnostics_journal.h"
#include "update/held_current_build.h"
#include "update/install_transaction.h"
#include "update/staging.h"
#include "update/update_journal.h"

namespace zel::update {
namespace {

using records::DiagnosticStage;

// Any outcome but Ok counts as not live, a check that could not be made included.
bool store_live(const ManagedRootContext& context) {
  return managed_root_live_check(*context.store(), context.handle().generation) == InstallOutcome::Ok;
}

// Not cancelled, the cancel signal low, the session generation current.
bool job_current(const InstallJobHandle& handle) { return install_job_current_check(handle) == InstallOutcome::Ok; }

// Carries only a reason: unlike step_failed, it gives the job no error, origin or cause.
HealthStepResult deferred(HealthDeferral reason) { return {HealthStepResult::Deferred{reason}}; }

// Qualification and rollback turn their outcomes into results this way.
HealthStepResult mapped(Outcome outcome) {
  // Unavailable and Conflict speak of the surroundings, not of the build, so they defer the check.
  // Others, such as Verification or RepairRequired, fail the step and keep their origin and cause.
  switch (outcome) {
    case InstallOutcome::Unavailable:
    case InstallOutcome::Conflict:
    case InstallOutcome::Ok:
      return deferred(HealthDeferral::Interrupted);
    default:
      return step_failed(outcome);
  }
}

// Runs a step that must not run once the store stopped being live: checked under the store lock
// right before the step. The step itself takes the store lock where it enters the root, so it
// runs after the check has released it.
Outcome while_live(const ManagedRootContext& context, const std::function<Outcome()>& step) {
  if (const Outcome live = managed_root_live_check(*context.store(), context.handle().generation);
      live != InstallOutcome::Ok) {
    return live;
  }
  return step();
}


// Steps 2 to 5 of qualification (shared with the rollback): the claim's ticket, the root
// re-entered through the job's lease, the record still this job's and idle after the run, and
// the install exactly the build under test. The transaction read under those locks.
struct QualificationLocks {
  // Members are destroyed from the last to the first, so the publication lock is released before
  // the root guard.
  ManagedRootGuard guard;
  // Empty until the consistency check has passed; the lock that stays is taken only after it.
  std::optional<PublicationGuard> publication;
  records::Transaction transaction;
  JournalTicket ticket;
};

// The record's lock goes out through `held` because it must outlast this call: the caller writes
// the transaction while the state checked here cannot change. It is filled as soon as the record's
// checks pass, so it may be set even when a later check fails, and the caller's scope then
// releases it.
Result<QualificationLocks, Outcome> qualification_checks(const HealthStepInputs& inputs,
                                                                InstallJobRecord& record,
                                                                const HealthLaunchContext& delivered,
                                                                std::optional<PoisonableMutex<CurrentInstallRecord::State>::Guard>& held) {
  const ManagedRootContext& context = *inputs.context;
  const InstallJobClaim& claim = *inputs.claim;
  const JournalTicket* ticket = claim.ticket.get();
  if (ticket == nullptr) return refuse(InstallOutcome::Verification);
  // A verdict of another attempt is a Conflict, which `mapped` turns into a deferral; a claim
  // without any ticket, just above, is a failure.
  if (!same_ticket_data(*ticket, delivered.ticket)) return refuse(InstallOutcome::Conflict);
  if (!record.lease()) return refuse(InstallOutcome::Unavailable);
  QualificationLocks locks;
  locks.ticket = *ticket;
  locks.guard = managed_root_reenter(context.handle(), *record.lease(), *ticket);
  if (!locks.guard) return refuse(InstallOutcome::Verification);
  auto state = context.record().lock().lock();
  if (!state) return refuse(InstallOutcome::Unavailable);
  const auto& s = **state;
  // The state may have moved on while the build ran. If the delivered number is 4 and the counter
  // stands at 5, a newer reservation exists and this verdict is refused. The run must be Idle
  // again, since the reservation had set it to Reserved.
  if (claim.record != context.shared_record() || claim.number != s.claim_counter || s.user_run != UserRunState::Idle ||
      context.handle().generation == 0 || delivered.reservation_number != s.reservation_counter) {
    return refuse(InstallOutcome::Conflict);
  }
  held.emplace(std::move(*state));
  // The consistency check below takes "ManagedInstall" on its own; ours is dropped for it.
  if (auto publication = publication_lock_acquire(context.handle(), context.store()); !publication)
    return unexpected(publication.error());
  if (const Outcome consistent = installed_build_consistent(delivered, locks.guard);
      consistent != InstallOutcome::Ok) {
    // A Conflict here means that the install is not the build under test. It becomes Verification
    // because `mapped` would otherwise defer it instead of failing the step.
    return FailedOutcome{consistent == InstallOutcome::Conflict ? consistent.as(InstallOutcome::Verification) : consistent};
  }
  auto publication = publication_lock_acquire(context.handle(), context.store());
  if (!publication) return unexpected(publication.error());
  locks.publication.emplace(std::move(*publication));
  // Read only now that the lock is held again: while it was free for the consistency check, the
  // transaction could have changed.
  auto transaction = managed_install_transaction_read(*context.store());
  if (!transaction) return unexpected(transaction.error());
  if (!*transaction) return refuse(InstallOutcome::RepairRequired);
  locks.transaction = **transaction;
  return locks;
}

// Makes a passed verdict permanent in a fixed order: the transaction becomes qualified, the update
// journal is written, then the pending intent is completed. Each step runs only if the one before
// it succeeded, and older builds are removed last.
HealthStepResult qualify(const HealthStepInputs& inputs, InstallJobRecord& record, const HealthLaunchContext& delivered) {
  const ManagedRootContext& context = *inputs.context;
  InstallJobHandle& handle = *record.handle();
  if (inputs.claim->handle != record.handle()) return deferred(HealthDeferral::Interrupted);
  // Compared as pointers, not by content: the verdict must come from the very context and handle
  // objects of this job.
  if (delivered.context != inputs.context || delivered.handle != record.handle()) return mapped(InstallOutcome::Conflict);
  // Declared before `locks` and so destroyed after them: the record's lock is the last one
  // released.
  std::optional<PoisonableMutex<CurrentInstallRecord::State>::Guard> held;
  auto locks = qualification_checks(inputs, record, delivered, held);
  if (!locks) return mapped(locks.error());
  records::Transaction& t = locks->transaction;
  const Outcome committed = session_locked(*handle.session, handle.generation, [&]() -> Outcome {
    // Asked again inside the session lock, because the job may have been cancelled while the locks
    // above were being taken.
    if (!job_current(handle)) return InstallOutcome::Conflict;
    return while_live(context, [&]() -> Outcome {
      if (const Outcome written = transaction_qualified(*context.store(), t); written != InstallOutcome::Ok) {
        return written;
      }
      // A failure of this write or the next leaves as Verification, so the step fails instead of
      // being deferred.
      ZEL_TRY_AS(update_journal_write_checked(context.handle(), inputs.manifest, inputs.caller),
                 InstallOutcome::Verification);
      ZEL_TRY_AS(pending_install_intent_complete(context.handle(), inputs.manifest, t.previous.identity, locks->ticket,
                                                 inputs.caller),
                 InstallOutcome::Verification);
      return InstallOutcome::Ok;
    });
  });
  // Nothing may be removed before this point: until the build is qualified, its predecessor may
  // still be needed.
  if (committed != InstallOutcome::Ok) return mapped(committed);
  // The build stands: of the older ones only the one a rollback returns to is kept.
  superseded_builds_remove(context, t);
  return {HealthStepResult::Installed{}};
}

// Undoes a build that failed its check. It passes the same checks as a qualification, marks the
// transaction, runs the rollback, and then reports the install that is current afterwards,
// resolved anew and not assumed to be the previous build.
HealthStepResult roll_back(const HealthStepInputs& inputs, InstallJobRecord& record,
                           const HealthLaunchContext& delivered) {
  const ManagedRootContext& context = *inputs.context;
  if (delivered.context != inputs.context || delivered.handle != record.handle()) return mapped(InstallOutcome::Conflict);
  // A build that was already current before the job has nothing to go back to.
  if (delivered.recheck) return step_failed(ManagedJobError::RepairRequired);
  RecoveryOutcome report;
  {
    // The block ends before the current install is resolved below, which releases the record's
    // lock, the publication lock and the root guard.
    std::optional<PoisonableMutex<CurrentInstallRecord::State>::Guard> held;
    auto locks = qualification_checks(inputs, record, delivered, held);
    if (!locks) return mapped(locks.error());
    records::Transaction& t = locks->transaction;
    // Marked before the rollback starts, so that the transaction already shows the intention if
    // the rollback is cut off.
    if (const Outcome written = transaction_rollback_pending(*context.store(), t); written != InstallOutcome::Ok) {
      return mapped(written);
    }
    if (const Outcome rolled = managed_install_rollback(context, t, inputs.caller); rolled != InstallOutcome::Ok) {
      return mapped(rolled);
    }
    // The rollback updates `t` and can return Ok with the build qualified instead of replaced, so
    // Ok alone does not prove that the previous build is back.
    if (t.phase == records::TransactionPhase::Qualified)
      return step_failed(ManagedJobError::RepairRequired,
                         "the health check failed and the build it replaced no longer verifies: the update stays");
  }
  auto current = current_install_with_floor(context, false);
  if (!current) return mapped(current.error());
  report = *current;
  return {HealthStepResult::LaunchReport{report}};
}

}  // namespace

// The location is passed on so that the origin names the place that decided on the failure, not
// this helper.
HealthStepResult step_failed(ManagedJobError error, std::source_location where) {
  return step_failed(error, Origin{where, {}});
}

HealthStepResult step_failed(ManagedJobError error, std::string_view reason, std::source_location where) {
  return step_failed(error, Origin{where, reason});
}

HealthStepResult step_failed(ManagedJobError error, const Origin& origin) {
  return {HealthStepResult::Failed{error, origin}};
}

// An outcome without a matching job error is reported as Unavailable; its origin and cause are
// kept either way.
HealthStepResult step_failed(const Outcome& outcome) {
  return {HealthStepResult::Failed{job_error_of(outcome).value_or(ManagedJobError::Unavailable), outcome.origin(),
                                   outcome.cause()}};
}

// Claims the single user run for a health check. It first proves that the current build, the
// transaction, the journal and the pending intent all describe the claim's attempt, then takes the
// next reservation number. The launch context and the reservation carry that same number. Until
// the final commit a refusal leaves the record's state as it was.
Result<HealthReservationMade, Outcome> health_reservation_create(
    std::shared_ptr<const ManagedRootContext> shared_context, const records::InstalledIdentity& expected,
    const InstallJobClaim& claim, std::shared_ptr<InstallJobHandle> handle) {
  const ManagedRootContext& context = *shared_context;
  // The job must have been marked committed beforehand, as managed_install_health_prepare does;
  // otherwise there is no reservation.
  if (!handle || claim.handle != handle || !job_current(*handle) || !handle->committed.load()) {
    return refuse(InstallOutcome::Conflict);
  }
  // The root is entered before the record's lock is taken, in the same order as in the preparation
  // and the qualification. Reversing it in one place could deadlock two threads.
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  CurrentInstallRecord& record = context.record();
  std::optional<HealthReservationMade> made;
  {
    auto state = record.lock().lock();
    if (!state) return refuse(InstallOutcome::Unavailable);
    auto& s = **state;
    // Only the newest claim counts, and Idle is required so that two user runs cannot overlap.
    if (claim.record != context.shared_record() || claim.number != s.claim_counter || s.user_run != UserRunState::Idle ||
        context.handle().generation == 0) {
      return refuse(InstallOutcome::Conflict);
    }
    auto held = current_build_hold(context, expected);
    if (!held) return unexpected(held.error());
    // A reference into `held`, which must therefore live as long as `loaded` is used.
    const LoadedBuild& loaded = held->build;
    auto transaction = managed_install_transaction_read(*context.store());
    if (!transaction) return unexpected(transaction.error());
    if (!*transaction) return refuse(InstallOutcome::RepairRequired);
    const records::Transaction& t = **transaction;
    const JournalTicket* ticket = claim.ticket.get();
    auto digest = release_manifest_sha256(loaded.release);
    if (ticket == nullptr || !digest) return refuse(InstallOutcome::Verification);
    // All four must match: the same build with the same manifest may still belong to an earlier
    // attempt.
    if (t.phase != records::TransactionPhase::Pointer || t.candidate != expected || t.attempt != ticket->attempt ||
        t.manifest_sha256 != digest) {
      return refuse(InstallOutcome::Verification);
    }
    // The ticket is known from three places: the claim, the journal's entry for the attempt and
    // the pending intent. The claim's copy is compared with both others.
    auto recorded = ZEL_TRY_AS(journal_ticket_for_attempt(context.handle(), t.attempt), InstallOutcome::Verification);
    if (!same_ticket_data(recorded, *ticket)) return refuse(InstallOutcome::Verification);
    auto intent = ZEL_TRY_AS(pending_install_intent_load(context.handle(), guard, loaded.release, t.previous.identity),
                             InstallOutcome::Verification);
    // The purpose must agree too, because the recheck flag derived from it below decides whether
    // roll_back may go back at all.
    if (!same_ticket_data(journal_ticket_from_context(intent), *ticket) || t.purpose != intent.intent.purpose)
      return refuse(InstallOutcome::Verification);
    // The value is not used here; what counts is that the accepted floor can be read.
    ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
    ZEL_TRY_AS(pending_install_intent_matches(intent, loaded.release, loaded.release.release_sequence),
               InstallOutcome::Verification);
    // Made before the state is touched, so that a failure to get an id leaves no half-made
    // reservation.
    auto attempt_id = storage::random_uuid_v4();
    if (!attempt_id) return refuse(InstallOutcome::Unavailable);
    // One more would wrap to 0, and numbers that tell old verdicts from new ones would repeat.
    if (s.reservation_counter == UINT64_MAX) return refuse(InstallOutcome::Unavailable);
    const std::uint64_t number = s.reservation_counter + 1;
    // Counter, run state and identity change together after the last check. With the counter at 4,
    // a job cancelled by now leaves it at 4 and the run Idle; otherwise it becomes 5 and the run
    // is Reserved.
    const Outcome committed = session_locked(*handle->session, handle->generation, [&]() -> Outcome {
      if (!job_current(*handle)) return InstallOutcome::Conflict;
      s.reservation_counter = number;
      s.user_run = UserRunState::Reserved;
      s.user_run_identity = expected;
      HealthLaunchContext launch{expected,
                                 *ticket,
                                 *digest,
                                 shared_context,
                                 handle,
                                 number,
                                 t.purpose == records::InstallPurpose::Recheck,
                                 records::AttemptId{*attempt_id}};
      // The context's copy of the number comes back with the verdict, where qualification_checks
      // compares it with the counter.
      made.emplace(HealthReservationMade{std::move(launch),
                                         HealthReservation(expected, context.shared_record(), number)});
      return InstallOutcome::Ok;
    });
    if (committed != InstallOutcome::Ok) return unexpected(committed);
  }
  // Called after the block has released the record's lock, so that a woken thread does not have to
  // wait for it.
  record.wake();
  return std::move(*made);
}

// Drives the whole check: it publishes the state, reserves the run, launches the build and applies
// the outcome. Conditions that say nothing about the build, such as a changed session, a cancelled
// job or no launcher, defer the check and do not fail the install.
HealthStepResult install_job_health_step(const HealthStepInputs& inputs, InstallJobRecord& record,
                                         const records::InstalledIdentity& candidate) {
  const ManagedRootContext& context = *inputs.context;
  const std::shared_ptr<InstallJobHandle>& handle = record.handle();
  record.publish_state(ManagedJobState::CheckingHealth, std::nullopt);
  install_diagnostics_record(context, DiagnosticStage::HealthReservation, std::nullopt);
  // The job must belong to this auth service's own generation object, so the addresses are
  // compared and not the values.
  if (!inputs.auth || handle->session.get() != &inputs.auth->generation()) {
    return deferred(HealthDeferral::AccessUnavailable);
  }
  if (!job_current(*handle) || !store_live(context)) return deferred(HealthDeferral::Interrupted);
  if (!inputs.claim) return step_failed(ManagedJobError::Unavailable);
  auto made = health_reservation_create(inputs.context, candidate, *inputs.claim, handle);
  if (!made) {
    const Outcome outcome = made.error();
    // Deferred even while the job is current, but still written to the journal, since the step's
    // result does not carry the refusal.
    if (outcome == InstallOutcome::Unavailable || outcome == InstallOutcome::Conflict) {
      install_diagnostics_record(context, DiagnosticStage::HealthReservation, diagnostic_code_of(outcome));
      return deferred(HealthDeferral::Interrupted);
    }
    // Any other refusal counts as a failure only while the job and the store still stand. After a
    // cancellation it may be a mere consequence of that, so it is deferred below without a journal
    // entry.
    if (job_current(*handle) && store_live(context)) {
      install_diagnostics_record(context, DiagnosticStage::HealthReservation, diagnostic_code_of(outcome));
      return step_failed(outcome);
    }
    return deferred(HealthDeferral::Interrupted);
  }
  if (!inputs.launcher) return deferred(HealthDeferral::BootstrapUnavailable);
  // The context and the reservation move to the launcher; `made` must not be used after this.
  HealthLaunchOutcome outcome = inputs.launcher->launch_for_health_check(
      HealthLaunchRequest{std::move(made->context), std::move(made->reservation), handle->cancel, inputs.auth});
  if (!inputs.claim) return step_failed(ManagedJobError::Unavailable);
  return health_outcome_apply(inputs, record, std::move(outcome));
}

// Unpacks the launch outcome one kind at a time. Only a delivered pass or a delivered failure of
// the original build touches the install, each with the context the delivery itself carries.
HealthStepResult health_outcome_apply(const HealthStepInputs& inputs, InstallJobRecord& record,
                                      HealthLaunchOutcome outcome) {
  if (auto* live = std::get_if<HealthLaunchOutcome::LiveSession>(&outcome.value)) {
    // Parked, the session keeps its child and the job's registration for the life of the record.
    if (record.park_outcome(std::move(live->session))) return deferred(HealthDeferral::BootstrapUnavailable);
    return step_failed(ManagedJobError::Unavailable);
  }
  if (auto* check = std::get_if<HealthLaunchOutcome::InstallCheckFailed>(&outcome.value)) {
    return step_failed(check->outcome);
  }
  if (std::holds_alternative<HealthLaunchOutcome::Interrupted>(outcome.value)) {
    return deferred(HealthDeferral::Interrupted);
  }
  // This std::get and the two below have no test of their own: they rely on the branches before
  // them having taken the other kinds. A new kind without a branch would throw here.
  auto& launched = std::get<HealthLaunchOutcome::Launched>(outcome.value);
  if (auto* reason = std::get_if<HealthDeferral>(&launched.result)) return deferred(*reason);
  auto& delivery = std::get<HealthDelivery>(launched.result);
  if (auto* passed = std::get_if<HealthDelivery::Passed>(&delivery.value)) return qualify(inputs, record, passed->context);
  if (auto* original = std::get_if<HealthDelivery::FailedOriginal>(&delivery.value)) {
    return roll_back(inputs, record, original->context);
  }
  if (auto* later = std::get_if<HealthDelivery::Deferred>(&delivery.value)) return deferred(later->reason);
  const Outcome error = std::get<HealthDelivery::Error>(delivery.value).outcome;
  // Stricter than `mapped`: a delivery error of Verification is deferred here, and only
  // RepairRequired fails the step.
  if (error == InstallOutcome::RepairRequired) return step_failed(error);
  return deferred(HealthDeferral::Interrupted);
}

// Readies the build that is already current for a check and returns its identity. Under the root,
// job, record and publication locks it settles which attempt the check belongs to, binds that
// attempt's ticket to the claim, and leaves a transaction in the Pointer phase, as
// health_reservation_create demands.
Result<records::InstalledIdentity, Outcome> managed_install_health_prepare(
    const ManagedRootContext& context, const records::ReleaseManifest& manifest, InstallJobClaim& claim,
    InstallJobHandle& handle, const CallerRoot& caller) {
  if (claim.handle.get() != &handle || !job_current(handle)) return refuse(InstallOutcome::Conflict);
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  ManagedRootStore& store = *context.store();
  auto job_lock = take_install_lock(store, context.handle().root_path, InstallLock::Job);
  if (!job_lock) return refuse(InstallOutcome::Conflict);
  auto state = context.record().lock().lock();
  if (!state) return refuse(InstallOutcome::Unavailable);
  // Only an Unknown run is refused here; the stricter demand for an Idle one comes with the
  // reservation.
  if (claim.record != context.shared_record() || claim.number != (*state)->claim_counter ||
      (*state)->user_run == UserRunState::Unknown) {
    return refuse(InstallOutcome::Conflict);
  }
  auto publication = publication_lock_acquire(context.handle(), context.store());
  if (!publication) return unexpected(publication.error());
  ZEL_OUTCOME(install_root_verify(context));
  auto current = current_install_resolve(context);
  if (!current) return unexpected(current.error());
  if (!*current) return refuse(InstallOutcome::Conflict);
  const records::InstalledIdentity identity = (*current)->identity;
  auto loaded = installed_build_load(context, identity);
  if (!loaded) return unexpected(loaded.error());
  // The whole manifest is compared, so the same version with other contents does not pass.
  if (loaded->release != manifest) return refuse(InstallOutcome::Verification);
  auto intent = installed_build_intent_read(context, identity, loaded->release);
  if (!intent) return unexpected(intent.error());
  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return unexpected(transaction.error());
  if (!*transaction) return refuse(InstallOutcome::RepairRequired);
  // Null when the intent is not a pending build. It points into `intent`, which must outlive its
  // uses in the lambda below.
  const auto* pending = std::get_if<PendingBuild>(&*intent);
  // Asked before the first change below, so that a manifest the journal does not admit starts no
  // attempt.
  if (update_journal_admits(context.handle(), manifest, caller) != JournalAdmission::Admitted) {
    return refuse(InstallOutcome::Verification);
  }
  records::Transaction t = **transaction;
  const Outcome prepared = session_locked(*handle.session, handle.generation, [&]() -> Outcome {
    if (!job_current(handle)) return InstallOutcome::Conflict;
    // Set before the ticket and the transaction are written; the reservation refuses a handle
    // without it.
    handle.committed = true;
    return while_live(context, [&]() -> Outcome {
      // An earlier attempt of this build that never qualified goes on; otherwise a new recheck.
      std::optional<JournalTicket> ticket;
      if (pending) {
        auto loaded_intent =
            ZEL_TRY_AS(pending_install_intent_load(context.handle(), guard, manifest, pending->baseline),
                       InstallOutcome::Verification);
        ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
        ZEL_TRY_AS(pending_install_intent_matches(loaded_intent, manifest, manifest.release_sequence),
                   InstallOutcome::Verification);
        ticket = journal_ticket_from_context(loaded_intent);
      } else {
        // Without a pending build a new attempt begins, with the current build itself as its
        // baseline.
        auto begun = ZEL_TRY_AS(install_attempt_begin(context.handle(), manifest, identity, caller),
                                InstallOutcome::Verification);
        ticket = std::move(begun);
      }
      // The claim must hold the ticket from here on: the reservation and the verdict checks
      // compare everything with the claim's copy.
      if (const Outcome bound = journal_ticket_bind(claim, *ticket); bound != InstallOutcome::Ok) return bound;
      if (!caller.lease) return InstallOutcome::Unavailable;
      ZEL_TRY_AS(journal_ticket_record(const_cast<ManagedRootLease&>(*caller.lease), *ticket),
                 InstallOutcome::Verification);
      const auto digest = release_manifest_sha256(manifest);
      if (!digest) return InstallOutcome::Verification;
      // An install attempt that published this build but was cut off before its verdict goes on
      // as that install: its previous build stays what a failed check rolls back to, if it still
      // verifies then. A recheck names the current build on both sides.
      const bool continued_install = pending && !pending->recheck;
      const records::InstallPurpose purpose =
          continued_install ? records::InstallPurpose::Install : records::InstallPurpose::Recheck;
      // The transaction already describes this very attempt, so a repeated preparation writes
      // nothing.
      if (t.phase == records::TransactionPhase::Pointer && t.attempt == ticket->attempt && t.purpose == purpose &&
          t.candidate == identity) {
        return InstallOutcome::Ok;
      }
      records::Transaction next;
      next.schema_version = 3;
      next.phase = records::TransactionPhase::Pointer;
      next.candidate = identity;
      // If build B was published over A and cut off before its verdict, `previous` is A and a
      // failed check can return to it. For a recheck of B both sides are B, and roll_back stops at
      // the recheck flag.
      next.previous = records::InstallBaseline{continued_install ? pending->baseline : std::optional(identity)};
      next.job = job_name_now();
      next.attempt = ticket->attempt;
      next.manifest_sha256 = *digest;
      next.purpose = purpose;
      return transaction_begin(store, t, next);
    });
  });
  if (prepared != InstallOutcome::Ok) return unexpected(prepared);
  return identity;
}

}  // namespace zel::update
