// Launch admission: a user launch of the overlay may start only the build that is current, sound
// and consistent with the journals, and only one launch may be under way at a time. The grant
// moves the current-install record from idle to reserved and hands back a UserRunAdmission, which
// the launch checks, follows and finally settles; before the child is created, the target
// preparation checks everything again under the locks and yields the LaunchTarget: the verified
// executable held open, the managed root's directories pinned, the system directory ("/usr")
// and an active use of the store for as long as the target lives. The health launch of an install
// job prepares its target the same way from its health reservation.
// Threads: the grant on the caller's (the update runtime's) thread, the preparations on the
// launch's. Lock order: store entry, the current-install record, "ManagedInstall",
// "UpdateJournal"; the grant releases all of them before it registers and admits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "catalog/install_root.h"
#include "catalog/managed_executable.h"
#include "catalog/pinned_directory.h"
#include "core/clock.h"
#include "records/launch_diagnostics.h"
#include "update/health_launch.h"
#include "update/install_files.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::auth {
class AuthService;
}

namespace zel::update {

inline constexpr std::chrono::seconds kLaunchAdmissionLifetime{30};

// The claim on the current-install record held inside an admission. Released without having
// been consumed, it returns the user run state to idle (child never started) or unknown
// (started).
class UserRunClaim {
 public:
  UserRunClaim(records::InstalledIdentity identity, std::shared_ptr<CurrentInstallRecord> record, std::uint64_t number,
               std::shared_ptr<const ManagedRootContext> context)
      : identity_(std::move(identity)), record_(std::move(record)), number_(number), context_(std::move(context)) {}
  UserRunClaim(const UserRunClaim&) = delete;
  UserRunClaim& operator=(const UserRunClaim&) = delete;
  ~UserRunClaim();

  const records::InstalledIdentity& identity() const { return identity_; }
  const std::shared_ptr<CurrentInstallRecord>& record() const { return record_; }
  std::uint64_t number() const { return number_; }
  bool started() const { return started_; }
  bool consumed() const { return consumed_; }
  // Set by the launch once the child was started.
  void mark_started() { started_ = true; }
  void mark_consumed() { consumed_ = true; }

 private:
  records::InstalledIdentity identity_;
  std::shared_ptr<CurrentInstallRecord> record_;
  std::uint64_t number_ = 0;
  bool started_ = false;
  bool consumed_ = false;
  std::shared_ptr<const ManagedRootContext> context_;
};

// The admission of one user launch; moved into the launch task, never copied. Discarded without
// being settled, it marks the user run state unknown: nobody can tell any more whether the build
// it admitted runs.
class UserRunAdmission {
 public:
  UserRunAdmission(records::InstalledIdentity identity, Clock::SteadyTime deadline,
                   ManagedRootRegistration registration, std::shared_ptr<const ManagedRootContext> context,
                   std::shared_ptr<const auth::AuthService> auth, std::shared_ptr<void> services, std::uint64_t number,
                   records::AttemptId attempt_id, std::uint64_t session_generation);
  UserRunAdmission(const UserRunAdmission&) = delete;
  UserRunAdmission& operator=(const UserRunAdmission&) = delete;
  ~UserRunAdmission();

  const records::InstalledIdentity& identity() const { return identity_; }
  Clock::SteadyTime deadline() const { return deadline_; }
  const std::shared_ptr<const ManagedRootContext>& context() const { return context_; }
  const std::shared_ptr<const auth::AuthService>& auth() const { return auth_; }
  std::uint64_t reservation_number() const { return number_; }
  const records::AttemptId& attempt_id() const { return attempt_id_; }
  std::uint64_t session_generation() const { return session_generation_; }
  bool settled() const { return settled_; }
  UserRunClaim& claim() { return claim_; }
  const UserRunClaim& claim() const { return claim_; }

  // Consumes the admission once: when its reservation is still the record's, the reservation is
  // consumed, the registration released and the admission settled. Conflict for a second settle or
  // a reservation that is no longer the record's; unavailable for a poisoned record lock.
  Outcome settle();
  // An admission refused before anything started: the registration goes, and the reservation,
  // released unconsumed with the admission, returns the record to idle.
  void withdraw();

 private:
  records::InstalledIdentity identity_;
  Clock::SteadyTime deadline_;
  std::optional<ManagedRootRegistration> registration_;
  std::shared_ptr<const ManagedRootContext> context_;
  std::shared_ptr<const auth::AuthService> auth_;
  std::shared_ptr<void> services_;
  std::uint64_t number_ = 0;
  records::AttemptId attempt_id_;
  std::uint64_t session_generation_ = 0;
  bool settled_ = false;
  UserRunClaim claim_;
};

// The launch's full check of a fresh admission against the current install (the launch subsystem's);
// ok admits it.
using LaunchReservationAdmit = std::function<Outcome(UserRunAdmission& admission)>;

// Reserves the current build for one user launch. The services are the update runtime's; the
// sign-in service names the session generation the launch must stay under.
Result<std::unique_ptr<UserRunAdmission>, Outcome> launch_admission_grant(
    std::shared_ptr<const ManagedRootContext> context, std::shared_ptr<const auth::AuthService> auth,
    std::shared_ptr<void> services, const LaunchReservationAdmit& admit);

// What a launch starts: the verified executable of the current build, the managed root's
// directories pinned, the system directory, and an active use of the store until released.
struct LaunchTarget {
  catalog::VerifiedExecutable executable;
  records::InstalledIdentity identity;
  records::ReleaseManifest release;
  catalog::CustodyHandleSet custody;
  catalog::PinnedDirectory system_directory;
  ManagedRootGuard active_use;
};

// The reservation a target is prepared for.
struct TargetReservation {
  std::shared_ptr<CurrentInstallRecord> record;
  std::uint64_t number = 0;
  records::InstalledIdentity identity;
  bool started = false;
  bool consumed = false;
};

struct VerifiedLaunchBuild {
  catalog::VerifiedExecutable executable;
  records::ReleaseManifest release;
  catalog::CustodyHandleSet custody;
};

// Under the locks: the reservation still the record's, the pointer on its build, the release
// loaded, accepted and admitted by the journal (a restart-required journal refuses every launch
// but a health launch of the very release it names), the custody handles when wanted, and the
// executable verified for launching.
Result<VerifiedLaunchBuild, Outcome> launch_target_check(const ManagedRootContext& context,
                                                                const TargetReservation& reservation, bool custody,
                                                                const HealthLaunchContext* health);
// The same check for a user launch whose process may exist already (its checks while the process
// starts and runs, when the build or a record it rests on changed): the reservation started or
// not, its state reserved or running.
Result<VerifiedLaunchBuild, Outcome> launch_build_check(const ManagedRootContext& context,
                                                        const TargetReservation& reservation);

Result<LaunchTarget, Outcome> launch_target_resolve(const ManagedRootContext& context,
                                                           const TargetReservation& reservation,
                                                           const HealthLaunchContext* health);

// The user launch's target, from its admission.
Result<LaunchTarget, Outcome> launch_target_prepare(const UserRunAdmission& admission);
// The health launch's target, between two launch-ready gates.
Result<LaunchTarget, Outcome> launch_target_prepare_health(const HealthReservation& reservation,
                                                                  const HealthLaunchContext& health);

}  // namespace zel::update
