/*
 * Guards a health launch from its reservation to the delivery of its end. A pending reservation is
 * turned once into a lease under the record lock, and the number both carry is compared with the
 * record's counter, so a newer reservation makes an older one worthless. Since the gates keep no
 * lock between calls, job currency and the install's state are read again around each slow step,
 * and an answer holds only for the moment it was taken. Delivery then sorts the end into passed,
 * failed, deferred or error, depending on whether the job is still live and the install still
 * matches.
 */
#include "update/health_launch.h"

#include "update/accepted_sequence.h"
#include "update/install_files.h"
#include "update/install_locks.h"

namespace zel::update {
namespace {

// Whether the record still holds exactly this pending reservation.
bool reservation_pending(const HealthLaunchContext& context, const HealthReservation& reservation,
                         const CurrentInstallRecord::State& state) {
  // The record is compared by pointer, so an equal copy does not count. The three numbers must
  // agree: with context and reservation at 7 and the record's counter at 8, a later reservation
  // has taken over and the answer is false.
  return reservation.record() == context.context->shared_record() &&
         state.reservation_counter == context.reservation_number && reservation.number() == context.reservation_number &&
         reservation.identity() == context.identity && state.user_run_identity == context.identity &&
         state.user_run == UserRunState::Reserved && !reservation.consumed();
}

// Under "ManagedInstall" (held by the caller): the root verifies, the current pointer names the
// build under test, and that build loads and verifies.
Result<LoadedBuild, Outcome> pointer_names_build(const HealthLaunchContext& h) {
  const ManagedRootContext& context = *h.context;
  if (const Outcome root = install_root_verify(context); root != InstallOutcome::Ok) return unexpected(root);
  auto pointer = current_pointer_read(*context.store());
  if (!pointer) return unexpected(pointer.error());
  // A root without a current pointer is refused the same way as one that names another build.
  if (!*pointer || **pointer != h.identity) return refuse(InstallOutcome::Verification);
  return installed_build_load(context, h.identity);
}

}  // namespace

// Compares the launch context with what the root has stored: pointer and build, transaction,
// digest, ticket, then intent. "ManagedInstall" is held from the first read to the return, so the
// pieces belong to one published state.
Outcome installed_build_consistent(const HealthLaunchContext& h, const ManagedRootGuard& guard) {
  const ManagedRootContext& context = *h.context;
  auto publication = publication_lock_acquire(context.handle(), context.store());
  if (!publication) return publication.error();
  auto loaded = pointer_names_build(h);
  if (!loaded) return loaded.error();
  auto transaction = managed_install_transaction_read(*context.store());
  if (!transaction) return transaction.error();
  // A missing transaction is kept apart from one that disagrees: the first asks for repair, the
  // second is a failed verification.
  if (!*transaction) return InstallOutcome::RepairRequired;
  const records::Transaction& t = **transaction;
  const bool recheck = t.purpose == records::InstallPurpose::Recheck;
  // The purpose must agree in both directions: a recheck transaction fails a context of a fresh
  // install, and the reverse. Phase pointer is the only phase accepted here.
  if (t.phase != records::TransactionPhase::Pointer || recheck != h.recheck || t.candidate != h.identity ||
      t.attempt != h.ticket.attempt || t.manifest_sha256 != h.manifest_digest) {
    return InstallOutcome::Verification;
  }
  // The transaction's digest already matched above; this ties the build actually loaded to the
  // same manifest.
  if (release_manifest_sha256(loaded->release) != h.manifest_digest) return InstallOutcome::Verification;
  auto ticket =
      ZEL_TRY_AS(journal_ticket_for_attempt(context.handle(), h.ticket.attempt), InstallOutcome::Verification);
  if (!same_ticket_data(ticket, h.ticket)) return InstallOutcome::Verification;
  // Needs the transaction read above, because the intent is looked up against the install that it
  // records as the previous one.
  auto intent = ZEL_TRY_AS(pending_install_intent_load(context.handle(), guard, loaded->release, t.previous.identity),
                           InstallOutcome::Verification);
  if (!same_ticket_data(journal_ticket_from_context(intent), h.ticket) || intent.intent.purpose != t.purpose)
    return InstallOutcome::Verification;
  // The floor's value is not used; what counts here is that it can be read.
  ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
  ZEL_TRY_AS(pending_install_intent_matches(intent, loaded->release, loaded->release.release_sequence),
             InstallOutcome::Verification);
  return InstallOutcome::Ok;
}

// Maps by offset, so the five diagnostic codes must follow MissingGamePath in the order of
// HealthDeferral: NetworkUnavailable (2) gives the code two after MissingGamePath. A new reason
// needs its code at the same offset.
records::DiagnosticCode diagnostic_code_of(HealthDeferral reason) {
  return static_cast<records::DiagnosticCode>(static_cast<int>(records::DiagnosticCode::MissingGamePath) +
                                              static_cast<int>(reason));
}

HealthReservation::HealthReservation(HealthReservation&& other) noexcept
    : identity_(std::move(other.identity_)),
      record_(std::move(other.record_)),
      number_(other.number_),
      unknown_on_release_(other.unknown_on_release_),
      consumed_(other.consumed_) {
  // The claim now belongs to the new object. Marking the source consumed keeps its destructor from
  // releasing a reservation that is still in use.
  other.consumed_ = true;
}

// Gives the claim back on each early return or exception before the launch took it over. The
// result is dropped because a destructor has no caller to report to.
HealthReservation::~HealthReservation() {
  if (consumed_ || !record_) return;
  (void)user_run_set(*record_, number_, unknown_on_release_ ? UserRunState::Unknown : UserRunState::Idle);
}

Outcome managed_root_live_check(ManagedRootStore& store, std::uint64_t generation) {
  auto state = store.lock().lock();
  if (!state) return InstallOutcome::Unavailable;
  // A registration alone is enough: with no active user and one registered job the root still
  // counts as live.
  const auto& s = **state;
  // Someone must be using the root: an active user or a registered job (the health step's own).
  if (s.generation != generation || s.closing || s.closed || s.registration_lost ||
      (s.active_users == 0 && s.registrations.empty())) {
    return InstallOutcome::Conflict;
  }
  return InstallOutcome::Ok;
}

// A context without a handle or root is simply not current. The job check's own outcome is lost
// here, which is why callers answer Conflict.
bool health_job_current(const HealthLaunchContext& context) {
  if (!context.handle || !context.context) return false;
  return install_job_current_check(*context.handle) == InstallOutcome::Ok;
}

Outcome install_consistency_check(const HealthLaunchContext& h) {
  const ManagedRootContext& context = *h.context;
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return InstallOutcome::Verification;
  auto state = context.record().lock().lock();
  if (!state) return InstallOutcome::Unavailable;
  // Reserved and Idle both pass, so the same check serves before and after the reservation is
  // consumed. Once original_child_ended_publish has set Unknown, it answers Conflict.
  if ((*state)->reservation_counter != h.reservation_number || (*state)->user_run == UserRunState::Unknown) {
    return InstallOutcome::Conflict;
  }
  return installed_build_consistent(h, guard);
}

Outcome health_check_current(const HealthLaunchContext& context) {
  if (!health_job_current(context)) return InstallOutcome::Conflict;
  ZEL_OUTCOME(install_consistency_check(context));
  // Asked again because the job may have been cancelled while the install was being read.
  return health_job_current(context) ? InstallOutcome::Ok : InstallOutcome::Conflict;
}

Outcome health_reservation_pending_check(const HealthLaunchContext& context,
                                                const HealthReservation& reservation) {
  ZEL_OUTCOME(install_consistency_check(context));
  // The consistency check has let go of the record lock by now, so the state may have moved on
  // since. Consuming the reservation therefore repeats this test under the lock that also makes
  // the change.
  auto state = context.context->record().lock().lock();
  if (!state) return InstallOutcome::Unavailable;
  return reservation_pending(context, reservation, **state) ? InstallOutcome::Ok : InstallOutcome::Conflict;
}

Outcome health_check_launch_ready(const HealthLaunchContext& context, const HealthReservation& reservation) {
  if (!health_job_current(context)) return InstallOutcome::Conflict;
  ZEL_OUTCOME(install_consistency_check(context));
  if (!health_job_current(context)) return InstallOutcome::Conflict;
  // This gate reads the install once more itself, so a full pass checks consistency three times,
  // with the job asked in between.
  ZEL_OUTCOME(health_reservation_pending_check(context, reservation));
  if (!health_job_current(context)) return InstallOutcome::Conflict;
  ZEL_OUTCOME(install_consistency_check(context));
  return install_job_current_check(*context.handle);
}

// Test and change happen under one hold of the lock, so of two callers only one gets the lease;
// the other finds the reservation consumed and gets Conflict. The counter stays as it is: lease 7
// keeps matching the record until a newer reservation raises it.
Result<HealthLaunchLease, Outcome> health_reservation_consume(const HealthLaunchContext& context,
                                                                     HealthReservation& reservation) {
  CurrentInstallRecord& record = context.context->record();
  {
    auto state = record.lock().lock();
    if (!state) return refuse(InstallOutcome::Unavailable);
    if (!reservation_pending(context, reservation, **state)) return refuse(InstallOutcome::Conflict);
    (*state)->user_run = UserRunState::Idle;
    (*state)->user_run_identity.reset();
    reservation.mark_consumed();
  }
  // Woken after the lock is released, so that waiters can take it at once.
  record.wake();
  return HealthLaunchLease{reservation.identity(), reservation.record(), reservation.number()};
}

Result<HealthLaunchLease, Outcome> health_launch_lease_take(const HealthLaunchContext& context,
                                                                   HealthReservation& reservation) {
  return health_reservation_consume(context, reservation);
}

void original_child_ended_publish(const HealthLaunchContext& context) {
  CurrentInstallRecord& record = context.context->record();
  {
    auto state = record.lock().lock();
    // A different counter means the record belongs to another reservation, whose run state must
    // not be overwritten.
    if (!state || (*state)->reservation_counter != context.reservation_number) return;
    (*state)->user_run = UserRunState::Unknown;
  }
  record.wake();
}

Outcome health_original_lease_check(const HealthLaunchContext& context, const HealthLaunchLease& lease) {
  auto state = context.context->record().lock().lock();
  if (!state) return InstallOutcome::Unavailable;
  // Idle is what consuming the reservation left behind; any other state means that something has
  // touched the run since.
  if (lease.record != context.context->shared_record() || lease.number != context.reservation_number ||
      (*state)->reservation_counter != lease.number || (*state)->user_run != UserRunState::Idle) {
    return InstallOutcome::Conflict;
  }
  return lease.identity == context.identity ? InstallOutcome::Ok : InstallOutcome::Conflict;
}

Outcome health_run_check(const HealthLaunchContext& h, const HealthLaunchLease& lease) {
  if (lease.number != h.reservation_number || lease.identity != h.identity ||
      lease.record != h.context->shared_record()) {
    return InstallOutcome::Conflict;
  }
  // The inner block must end before the last check, which takes the store entry, the record lock
  // and "ManagedInstall" again itself.
  const ManagedRootContext& context = *h.context;
  {
    ManagedRootGuard guard = managed_root_enter(context.handle());
    if (!guard) return InstallOutcome::Verification;
    auto state = context.record().lock().lock();
    if (!state) return InstallOutcome::Unavailable;
    if ((*state)->reservation_counter != lease.number || (*state)->user_run != UserRunState::Idle) {
      return InstallOutcome::Conflict;
    }
    auto publication = publication_lock_acquire(context.handle(), context.store());
    if (!publication) return publication.error();
    if (auto loaded = pointer_names_build(h); !loaded) return loaded.error();
  }
  return install_consistency_check(h);
}

// With a failure record, the lease inside it is checked and the separate lease argument is not
// used; without one, that argument is checked.
HealthDelivery health_outcome_deliver(const HealthLaunchContext& context, std::optional<HealthOriginalFailure> original,
                                      const HealthLaunchLease& lease, std::variant<HealthRunEnd, HealthDeferral> end) {
  const auto job_live = [&] {
    return health_job_current(context) &&
           managed_root_live_check(*context.context->store(), context.context->handle().generation) ==
               InstallOutcome::Ok;
  };
  // Hands the failure record back with the deferral, so that it is not lost when the job could not
  // take it.
  const auto deferred = [&](std::optional<HealthOriginalFailure> back) {
    return HealthDelivery{HealthDelivery::Deferred{HealthDeferral::Interrupted, std::move(back)}};
  };
  if (original) {
    if (const Outcome checked = health_original_lease_check(context, original->lease);
        checked != InstallOutcome::Ok) {
      return {HealthDelivery::Error{checked}};
    }
    Outcome failed = InstallOutcome::Ok;
    if (!job_live()) {
      failed = InstallOutcome::Conflict;
    } else if (!health_job_current(context)) {
      failed = InstallOutcome::Conflict;
    } else if (const Outcome consistent = install_consistency_check(context); consistent != InstallOutcome::Ok) {
      failed = consistent;
    } else {
      failed = install_job_current_check(*context.handle);
    }
    if (failed != InstallOutcome::Ok) {
      // A job that is gone outranks whatever failed: a Verification failure is delivered as
      // RepairRequired while the job is live, but as an Interrupted deferral once it was
      // cancelled. Conflict and Unavailable pass unchanged.
      if (!job_live()) return deferred(std::move(original));
      const bool repair = failed == InstallOutcome::Verification || failed == InstallOutcome::Storage ||
                          failed == InstallOutcome::RepairRequired;
      return {HealthDelivery::Error{repair ? failed.as(InstallOutcome::RepairRequired) : failed}};
    }
    ManagedRootGuard guard = managed_root_enter(context.context->handle());
    if (!guard) {
      if (job_live()) return {HealthDelivery::Error{InstallOutcome::RepairRequired}};
      return deferred(std::move(original));
    }
    // Taken over once, under the session lock, while the job is still the session's.
    std::optional<records::AppLaunchFailure> taken;
    // The store is asked again under the session lock, and the failure is moved out only after
    // that answer. On a refusal the original is therefore still whole and can be carried back.
    const Outcome took =
        session_locked(*context.handle->session, context.handle->generation, [&]() -> Outcome {
          if (managed_root_live_check(*context.context->store(), context.context->handle().generation) !=
              InstallOutcome::Ok) {
            return InstallOutcome::Conflict;
          }
          taken = std::move(original->failure);
          return InstallOutcome::Ok;
        });
    if (took != InstallOutcome::Ok || !taken) return deferred(std::move(original));
    return {HealthDelivery::FailedOriginal{context, std::move(*taken)}};
  }
  if (const Outcome checked = health_run_check(context, lease); checked != InstallOutcome::Ok) {
    return {HealthDelivery::Error{checked}};
  }
  // The run itself was accepted above, so a change noticed only now defers the check instead of
  // reporting an error.
  if (!health_job_current(context) || install_consistency_check(context) != InstallOutcome::Ok ||
      !health_job_current(context)) {
    return deferred(std::nullopt);
  }
  if (const auto* reason = std::get_if<HealthDeferral>(&end)) {
    return {HealthDelivery::Deferred{*reason, std::nullopt}};
  }
  // Passed means that the run ended without a failure record or deferral; the exit code travels
  // along and is not judged here.
  return {HealthDelivery::Passed{context, std::get<HealthRunEnd>(end)}};
}

}  // namespace zel::update
