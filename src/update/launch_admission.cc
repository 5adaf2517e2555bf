/*
 * Reserves the one user run of the current install and proves the installed build again before a
 * process is started from it. Granting requires an idle run state, raises the counter in the
 * shared install record and wraps that number in an admission. Later checks compare the number,
 * the identity and the run state with the record, so a reservation that has been overtaken is
 * refused. Preparing a target has to come before the admission is settled, because a consumed
 * claim no longer passes. An admission ends by being settled, withdrawn or destroyed, and each way
 * leaves the run state differently.
 */
#include "update/launch_admission.h"

#include "auth/auth_service.h"
#include "catalog/managed_root.h"
#include "storage/random_id.h"
#include "update/acceptance_checks.h"
#include "update/held_current_build.h"
#include "update/install_locks.h"
#include "update/update_journal.h"

namespace zel::update {
namespace {

// The last fact tells whether this context carries an official build at all.
catalog::ProductFacts product_facts(const ManagedRootContext& context) {
  return {std::string(kManagedProductId), std::string(kExecutableName), context.official().has_value()};
}

// The build policy of a launch: a schema-3 release this launcher supports, or the official build.
catalog::BuildPolicy launch_policy(const ManagedRootContext& context, const records::ReleaseManifest& release) {
  // Ignores the facts and digest it is called with and judges the captured manifest instead. Both
  // captures are references, so the context and the release must outlive the policy.
  return [&context, &release](const catalog::ReleaseFacts&, const storage::Sha256Digest&) {
    if (release.schema_version == 3) return release_manifest_supported(release);
    return context.official() && !release_identity_differs(*context.official(), release);
  };
}

}  // namespace

// A consumed claim leaves the run state alone. Otherwise a started run becomes Unknown, since its
// process may exist, while an unstarted one goes back to Idle so that another launch can reserve.
UserRunClaim::~UserRunClaim() {
  if (consumed_ || !record_) return;
  (void)user_run_set(*record_, number_, started_ ? UserRunState::Unknown : UserRunState::Idle);
}

// The context is copied, not moved, because the claim's initialiser reads it again for the shared
// record.
UserRunAdmission::UserRunAdmission(records::InstalledIdentity identity, Clock::SteadyTime deadline,
                                   ManagedRootRegistration registration,
                                   std::shared_ptr<const ManagedRootContext> context,
                                   std::shared_ptr<const auth::AuthService> auth, std::shared_ptr<void> services,
                                   std::uint64_t number, records::AttemptId attempt_id,
                                   std::uint64_t session_generation)
    : identity_(identity),
      deadline_(deadline),
      registration_(std::move(registration)),
      context_(context),
      auth_(std::move(auth)),
      services_(std::move(services)),
      number_(number),
      attempt_id_(attempt_id),
      session_generation_(session_generation),
      claim_(std::move(identity), context->shared_record(), number, context) {}

UserRunAdmission::~UserRunAdmission() {
  if (!settled_) {
    CurrentInstallRecord& record = context_->record();
    bool changed = false;
    {
      auto state = record.lock().lock();
      // Only while the counter still equals this number is the state ours to change; after a later
      // reservation it describes another run.
      if (state && (*state)->reservation_counter == number_) {
        (*state)->user_run = UserRunState::Unknown;
        changed = true;
      }
    }
    // Woken after the lock's block has ended, so a waiter does not run straight into a lock still
    // held here.
    if (changed) record.wake();
  }
  if (registration_) discard_failure(managed_root_unregister(std::move(*registration_)), "a refused release counts as a lost registration, which the close reports");
}

// Hands the reservation over for good. It succeeds once at most: a second call finds the admission
// settled and answers Conflict.
Outcome UserRunAdmission::settle() {
  {
    auto state = context_->record().lock().lock();
    if (!state) return InstallOutcome::Unavailable;
    // Checked under the record's lock together with marking the claim consumed, so no other
    // reservation can slip in between. Holding number 7 when the counter is 8, for example, is a
    // conflict.
    if (settled_ || claim_.consumed() || (*state)->reservation_counter != number_ ||
        (*state)->user_run_identity != identity_) {
      return InstallOutcome::Conflict;
    }
    claim_.mark_consumed();
  }
  // Set before the registration is released, so a failed release still leaves the admission
  // settled and the destructor does not mark the run Unknown.
  settled_ = true;
  if (registration_) {
    const bool released = managed_root_unregister(std::move(*registration_)).has_value();
    // Moving from the registration leaves the optional engaged; without the reset the destructor
    // would try to release it a second time.
    registration_.reset();
    if (!released) return InstallOutcome::Unavailable;
  }
  return InstallOutcome::Ok;
}

// Takes back an admission that was never used. It leaves the claim unconsumed on purpose: the
// claim's destructor then returns an unstarted run to Idle, while the settled flag keeps the
// admission's destructor from marking it Unknown.
void UserRunAdmission::withdraw() {
  settled_ = true;
  if (registration_) discard_failure(managed_root_unregister(std::move(*registration_)), "a refused release counts as a lost registration, which the close reports");
  registration_.reset();
}

// Works in two parts. The first checks the install and takes the number under the locks; the
// second registers with the root and asks the callback after those locks are gone. A failure in
// the second part has to undo the reservation made in the first.
Result<std::unique_ptr<UserRunAdmission>, Outcome> launch_admission_grant(
    std::shared_ptr<const ManagedRootContext> shared_context, std::shared_ptr<const auth::AuthService> auth,
    std::shared_ptr<void> services, const LaunchReservationAdmit& admit) {
  const ManagedRootContext& context = *shared_context;
  // Measured from entry, so time spent waiting for locks and verifying the build counts against
  // the admission's lifetime.
  const Clock::SteadyTime deadline = context.store()->clock().steady_now() + kLaunchAdmissionLifetime;
  if (!context.official()) return refuse(InstallOutcome::Unavailable);
  auto attempt = storage::random_uuid_v4();
  if (!attempt) return refuse(InstallOutcome::Unavailable);

  CurrentInstallRecord& record = context.record();
  records::InstalledIdentity identity;
  std::uint64_t number = 0;
  {
    ManagedRootGuard guard = managed_root_enter(context.handle());
    if (!guard) return refuse(InstallOutcome::Verification);
    auto state = record.lock().lock();
    if (!state) return refuse(InstallOutcome::Unavailable);
    // Reserved, Running and Unknown all refuse, which keeps it to one user run at a time.
    if ((*state)->user_run != UserRunState::Idle) return refuse(InstallOutcome::Conflict);
    // Taken while the run state is locked, so the idle check above still holds when the number is
    // assigned further down.
    auto publication = publication_lock_acquire(context.handle(), context.store());
    if (!publication) return unexpected(publication.error());
    ZEL_OUTCOME(install_root_verify(context));
    auto current = current_install_resolve(context);
    if (!current) return unexpected(current.error());
    if (!*current) return refuse(InstallOutcome::Unavailable);
    auto loaded = installed_build_load(context, (*current)->identity);
    if (!loaded) return unexpected(loaded.error());
    ZEL_OUTCOME(current_install_acceptance_check(context, loaded->identity, loaded->release));
    if (update_journal_admits(context.handle(), loaded->release, context_caller(context)) !=
        JournalAdmission::Admitted) {
      return refuse(InstallOutcome::Verification);
    }
    auto journal = update_journal_read(context.handle());
    if (!journal) return refuse(InstallOutcome::Verification);
    // A build that still waits for a restart cannot be started as a normal user run.
    if (*journal && (*journal)->restart_required) return refuse(InstallOutcome::Conflict);
    // At the maximum the increment would wrap to 0, and numbers held by old reservations could
    // match again.
    if ((*state)->reservation_counter == UINT64_MAX) return refuse(InstallOutcome::Unavailable);
    // Incremented first, then read: a counter at 7 becomes 8 and this reservation is number 8.
    // State and identity are set under the same lock, so nobody sees the number without them.
    number = ++(*state)->reservation_counter;
    (*state)->user_run = UserRunState::Reserved;
    (*state)->user_run_identity = loaded->identity;
    identity = loaded->identity;
  }
  record.wake();

  auto registration = managed_root_register(context.store(), context.handle().generation);
  // The reservation is already visible in the record, so it is put back to Idle here; no admission
  // exists yet whose claim would do it.
  if (!registration) {
    (void)user_run_set(record, number, UserRunState::Idle);
    return FailedOutcome{registration.error().as(InstallOutcome::Verification)};
  }
  // Read before auth is moved into the admission below. Without an auth service the admission
  // carries the no-generation value.
  const std::uint64_t generation = auth ? auth->generation().value() : kNoGeneration;
  auto admission = std::make_unique<UserRunAdmission>(identity, deadline, std::move(*registration),
                                                      std::move(shared_context), std::move(auth), std::move(services),
                                                      number, records::AttemptId{*attempt}, generation);
  // The callback sees a complete admission and runs without the locks of the block above. When it
  // refuses, withdrawing first makes the destruction on return give the run back as Idle.
  if (admit) {
    if (const Outcome admitted = admit(*admission); admitted != InstallOutcome::Ok) {
      admission->withdraw();
      return unexpected(admitted);
    }
  }
  return admission;
}

namespace {

// Before its process exists a target is prepared for an unstarted reservation only; once the
// process may exist the launch goes on checking its own, started, reservation.
enum class ReservationUse { Preparation, StartedLaunch };

// Common check behind target preparation and the later build check. It keeps the root entered and
// the run state locked until it returns, so the reservation cannot change while the build is being
// verified.
Result<VerifiedLaunchBuild, Outcome> reservation_build_check(const ManagedRootContext& context,
                                                             const TargetReservation& reservation, bool custody,
                                                             const HealthLaunchContext* health, ReservationUse use) {
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  auto state = context.record().lock().lock();
  if (!state) return refuse(InstallOutcome::Unavailable);
  const auto& s = **state;
  // Preparation needs an unstarted reservation in state Reserved. A started launch may also find
  // Running, because its process may already have been recorded by then.
  const bool state_admits = use == ReservationUse::Preparation
                                ? !reservation.started && s.user_run == UserRunState::Reserved
                                : s.user_run == UserRunState::Reserved || s.user_run == UserRunState::Running;
  // Compares the record pointer too: an equal number from another install record proves nothing
  // about this one.
  if (reservation.record != context.shared_record() || s.reservation_counter != reservation.number ||
      reservation.consumed || !state_admits || s.user_run_identity != reservation.identity) {
    return refuse(InstallOutcome::Conflict);
  }
  auto held = current_build_hold(context, reservation.identity);
  if (!held) return unexpected(held.error());
  // A reference into the held build, so the hold must stay alive until the executable has been
  // verified.
  LoadedBuild& loaded = held->build;
  ZEL_OUTCOME(current_install_acceptance_check(context, loaded.identity, loaded.release));
  if (update_journal_admits(context.handle(), loaded.release, context_caller(context)) != JournalAdmission::Admitted) {
    return refuse(InstallOutcome::Verification);
  }
  auto journal = update_journal_read(context.handle());
  if (!journal) return refuse(InstallOutcome::Verification);
  if (*journal && (*journal)->restart_required) {
    // Only a health check may run a build that awaits a restart, and only the one the journal
    // names: both sequence and version must match. Callers that pass no health context are
    // refused.
    const bool checks_that_release = health != nullptr &&
                                     (*journal)->release_sequence == health->identity.release_sequence &&
                                     (*journal)->version == health->identity.version;
    if (!checks_that_release) return refuse(InstallOutcome::Conflict);
  }
  ManagedRootStore& store = *context.store();
  os::FileSystem& fs = store.fs();
  catalog::CustodyHandleSet handles;
  // Handles are collected only on request; otherwise the returned set is empty. Target preparation
  // asks for them, the later check of a started launch does not.
  if (custody) {
    const auto* managed = std::get_if<catalog::InstallRoot::Managed>(&store.root().kind);
    // A root of another kind has no custody to prove. The managed root is verified before its
    // staging and versions directories are dereferenced.
    if (!managed || !catalog::verify_managed_root(fs, *managed->root)) return refuse(InstallOutcome::Verification);
    auto collected = catalog::collect_custody_handles(fs, managed->root->root(), managed->root->marker(),
                                                      *managed->root->staging(), *managed->root->versions(),
                                                      loaded.directory);
    if (!collected) return refuse(InstallOutcome::Verification);
    handles = std::move(*collected);
  }
  ZEL_OUTCOME(installed_release_check(context, loaded.release));
  // The executable is moved into the check, so from here on only the verified result can be used.
  // The policy refers to the loaded release, which is therefore moved out only afterwards.
  auto executable =
      catalog::verify_installed_executable(fs, std::move(loaded.executable), loaded.directory,
                                           release_facts(loaded.release), product_facts(context),
                                           launch_policy(context, loaded.release));
  if (!executable) return refuse(InstallOutcome::Storage);
  return VerifiedLaunchBuild{std::move(*executable), std::move(loaded.release), std::move(handles)};
}

}  // namespace

// For use before a process exists: a started reservation is refused with Conflict.
Result<VerifiedLaunchBuild, Outcome> launch_target_check(const ManagedRootContext& context,
                                                         const TargetReservation& reservation, bool custody,
                                                         const HealthLaunchContext* health) {
  return reservation_build_check(context, reservation, custody, health, ReservationUse::Preparation);
}

// For a launch already under way. It passes no health context, so a journal that asks for a
// restart refuses it.
Result<VerifiedLaunchBuild, Outcome> launch_build_check(const ManagedRootContext& context,
                                                        const TargetReservation& reservation) {
  return reservation_build_check(context, reservation, false, nullptr, ReservationUse::StartedLaunch);
}

// Collects everything a launch needs into one target. The system directory is opened first, so a
// failure there returns before the root is entered.
Result<LaunchTarget, Outcome> launch_target_resolve(const ManagedRootContext& context,
                                                           const TargetReservation& reservation,
                                                           const HealthLaunchContext* health) {
  ManagedRootStore& store = *context.store();
  auto system = catalog::open_system_directory(store.fs(), product_facts(context),
                                               catalog::install_root_directory(store.root()));
  if (!system) return refuse(InstallOutcome::Storage);
  auto entered = managed_root_enter_verified(context.store(), 1);
  if (!entered) return refuse(InstallOutcome::Verification);
  // Moves into the target at the end, so the root stays entered for as long as the target lives
  // and not just for this call.
  ManagedRootGuard active = std::make_shared<ManagedRootGuardState>(std::move(entered), 1);
  auto checked = launch_target_check(context, reservation, true, health);
  if (!checked) return unexpected(checked.error());
  return LaunchTarget{std::move(checked->executable), reservation.identity, std::move(checked->release),
                      std::move(checked->custody), std::move(*system), std::move(active)};
}

// Reads the claim's started and consumed flags at the time of the call, so a settled admission
// gets Conflict here.
Result<LaunchTarget, Outcome> launch_target_prepare(const UserRunAdmission& admission) {
  const UserRunClaim& claim = admission.claim();
  return launch_target_resolve(*admission.context(),
                               {claim.record(), claim.number(), claim.identity(), claim.started(), claim.consumed()},
                               nullptr);
}

// Asks the health gate before and after the preparation. The first saves the work when the answer
// is already no; the second catches a change while the build was being verified.
Result<LaunchTarget, Outcome> launch_target_prepare_health(const HealthReservation& reservation,
                                                                  const HealthLaunchContext& health) {
  ZEL_OUTCOME(health_check_launch_ready(health, reservation));
  // Started is passed as false because the shared check admits only unstarted reservations for
  // preparation.
  auto target = launch_target_resolve(*health.context,
                                      {reservation.record(), reservation.number(), reservation.identity(), false,
                                       reservation.consumed()},
                                      &health);
  if (!target) return target;
  // The target is released again (its handles closed, the store left) when the gate says no.
  ZEL_OUTCOME(health_check_launch_ready(health, reservation));
  return target;
}

}  // namespace zel::update
