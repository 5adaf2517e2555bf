// The health check's launch of a build as the install job sees it: the context that travels from
// the reservation of the current install to the delivery of the run's end, the reservation itself
// (released on every path that does not hand it over), the gates the launch passes before and
// after each of its steps, the delivery of the run's end, and the seam through which the job asks
// the launch subsystem for the launch (HealthLauncher). The launch runs on the job's thread and
// blocks it until the check ended.
// Threads: the gates and the delivery may be called from any thread; they take the store lock,
// the current-install record's lock, "ManagedInstall" and "UpdateJournal" in that order and hold
// none of them when they return.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/enum_table.h"
#include "core/watch.h"
#include "records/installed_identity.h"
#include "records/launch_diagnostics.h"
#include "update/install_job.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::auth {
class AuthService;
}

namespace zel::update {

// Why a health check could not be completed now; recorded as the code of the same name.
enum class HealthDeferral : std::uint8_t {
  MissingGamePath = 0,
  AccessUnavailable = 1,
  NetworkUnavailable = 2,
  BootstrapUnavailable = 3,
  Interrupted = 4,
};
records::DiagnosticCode diagnostic_code_of(HealthDeferral reason);

// What the launch carries from the reservation to the delivery.
struct HealthLaunchContext {
  records::InstalledIdentity identity;  // the build under test: the current pointer's
  JournalTicket ticket;                 // the job's attempt (store, attempt, generation)
  std::string manifest_digest;          // of the build's manifest, lower-case hex
  std::shared_ptr<const ManagedRootContext> context;
  std::shared_ptr<InstallJobHandle> handle;
  std::uint64_t reservation_number = 0;
  bool recheck = false;  // the build was already current before the job
  records::AttemptId attempt_id;
};

// The claim on the current-install record for the health launch. Dropped without being consumed,
// it returns the user run state to idle (unknown when unknown_on_release was set).
class HealthReservation {
 public:
  HealthReservation(records::InstalledIdentity identity, std::shared_ptr<CurrentInstallRecord> record,
                    std::uint64_t number)
      : identity_(std::move(identity)), record_(std::move(record)), number_(number) {}
  HealthReservation(HealthReservation&& other) noexcept;
  HealthReservation& operator=(HealthReservation&&) = delete;
  HealthReservation(const HealthReservation&) = delete;
  ~HealthReservation();

  const records::InstalledIdentity& identity() const { return identity_; }
  const std::shared_ptr<CurrentInstallRecord>& record() const { return record_; }
  std::uint64_t number() const { return number_; }
  bool consumed() const { return consumed_; }
  void set_unknown_on_release() { unknown_on_release_ = true; }
  // Set by health_reservation_consume under the record lock.
  void mark_consumed() { consumed_ = true; }

 private:
  records::InstalledIdentity identity_;
  std::shared_ptr<CurrentInstallRecord> record_;
  std::uint64_t number_ = 0;
  bool unknown_on_release_ = false;
  bool consumed_ = false;
};

// The reservation once the launch took it over (the child is about to be started).
struct HealthLaunchLease {
  records::InstalledIdentity identity;
  std::shared_ptr<CurrentInstallRecord> record;
  std::uint64_t number = 0;
};

// How the launched run ended, as the launch reports it.
struct HealthRunEnd {
  std::optional<std::uint32_t> exit_code;
};

// The started build failed: the launch's failure record, handed over once.
struct HealthOriginalFailure {
  records::AppLaunchFailure failure;
  HealthLaunchLease lease;
};

// The answer of health_outcome_deliver.
struct HealthDelivery {
  struct Passed {
    HealthLaunchContext context;
    HealthRunEnd end;
  };
  struct FailedOriginal {
    HealthLaunchContext context;
    records::AppLaunchFailure failure;
  };
  struct Deferred {
    HealthDeferral reason;
    std::optional<HealthOriginalFailure> original;  // carried back when it could not be taken
  };
  struct Error {
    Outcome outcome;
  };
  std::variant<Passed, FailedOriginal, Deferred, Error> value;
};

// What the launch answers to the health step.
struct HealthLaunchOutcome {
  // The launch stopped before a verdict while its child may still be alive (or its job could not
  // be made): the session owner ends that session when it is discarded. The job parks it.
  struct LiveSession {
    std::shared_ptr<void> session;
  };
  // A gate answered this outcome, or the delivery answered repairRequired.
  struct InstallCheckFailed {
    Outcome outcome;
  };
  // The reservation could not be taken over and nothing started, or the delivery answered
  // another error.
  struct Interrupted {};
  // A deferral of the launch's own before any child existed (the lease was taken), or the
  // delivery of the run's end.
  struct Launched {
    std::variant<HealthDeferral, HealthDelivery> result;
  };
  std::variant<LiveSession, InstallCheckFailed, Interrupted, Launched> value;
};

// What the job hands to the launch.
struct HealthLaunchRequest {
  HealthLaunchContext context;
  HealthReservation reservation;
  std::shared_ptr<const Watch<bool>> cancel;       // the job's cancel signal
  std::shared_ptr<const auth::AuthService> auth;   // the sign-in service the job must belong to
};

// The launch subsystem's health-check launch. Called on the install job's thread; returns when
// the check ended (the launch stops the child itself).
class HealthLauncher {
 public:
  virtual ~HealthLauncher() = default;
  virtual HealthLaunchOutcome launch_for_health_check(HealthLaunchRequest request) = 0;
};

// --- the gates the launch passes -----------------------------------------------------------------

// Ok while the store is open for this generation with an active user; conflict, or unavailable
// when its lock is poisoned.
Outcome managed_root_live_check(ManagedRootStore& store, std::uint64_t generation);

// The job current (not cancelled, its session generation current), the store open for the
// context's generation.
bool health_job_current(const HealthLaunchContext& context);
// The job current, the install consistent, the job still current.
Outcome health_check_current(const HealthLaunchContext& context);
// The checks before the target is prepared (and again after): currency, consistency, the
// reservation still pending.
Outcome health_check_launch_ready(const HealthLaunchContext& context, const HealthReservation& reservation);
Outcome health_reservation_pending_check(const HealthLaunchContext& context,
                                                const HealthReservation& reservation);
// The managed root still holds exactly the build under test: pointer, release, transaction,
// digest, attempt and intent.
Outcome install_consistency_check(const HealthLaunchContext& context);
// The same below the record lock, which the caller holds (with an entry of the store).
Outcome installed_build_consistent(const HealthLaunchContext& context, const ManagedRootGuard& guard);
// Hands the reservation over once (the user run state returns to idle): the lease, or conflict /
// unavailable.
Result<HealthLaunchLease, Outcome> health_reservation_consume(const HealthLaunchContext& context,
                                                                     HealthReservation& reservation);
// The same, as the launch takes it when it starts the child.
Result<HealthLaunchLease, Outcome> health_launch_lease_take(const HealthLaunchContext& context,
                                                                   HealthReservation& reservation);
// A launch that created its child must stop it: the user run state becomes unknown (when the
// record still belongs to this reservation) and every waiter wakes.
void original_child_ended_publish(const HealthLaunchContext& context);
// The checks of a delivered run.
Outcome health_original_lease_check(const HealthLaunchContext& context, const HealthLaunchLease& lease);
Outcome health_run_check(const HealthLaunchContext& context, const HealthLaunchLease& lease);
// The run's end as the job will apply it: with the started build's failure record, or with the
// run's end (or the launch's own deferral reason).
HealthDelivery health_outcome_deliver(const HealthLaunchContext& context, std::optional<HealthOriginalFailure> original,
                                      const HealthLaunchLease& lease, std::variant<HealthRunEnd, HealthDeferral> end);

}  // namespace zel::update
