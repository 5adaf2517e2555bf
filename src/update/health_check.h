// The install job's health check: the reservation of the current install for the health launch,
// the preparation of a recheck of the build that is already current, the health step (reserve,
// launch through the launch subsystem, apply), and the application of the launch's outcome:
// qualify the build, roll it back, park a live session, defer or fail. Blocking calls on the job's
// thread; lock order: store entry, the current-install record, "ManagedInstall", "UpdateJournal",
// the session lock, the store lock.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "update/health_launch.h"
#include "update/install_files.h"
#include "update/install_job.h"
#include "update/install_locks.h"
#include "update/recovery.h"

namespace zel::auth {
class AuthService;
}

namespace zel::update {

// What the health step answers to the job.
struct HealthStepResult {
  struct Installed {};
  struct Deferred {
    HealthDeferral reason;
  };
  struct Failed {
    ManagedJobError error;
    Origin origin;  // the check that decided it
    OutcomeCause cause = OutcomeCause::None;  // what is known of why, for the user
  };
  // The rollback completed; the report of the install found current afterwards.
  struct LaunchReport {
    RecoveryOutcome current;
  };
  std::variant<Installed, Deferred, Failed, LaunchReport> value;
};

// A failed step decided at the caller's place, or by the check that decided `outcome` (not Ok),
// with the outcome's cause.
HealthStepResult step_failed(ManagedJobError error, std::source_location where = std::source_location::current());
HealthStepResult step_failed(const Outcome& outcome);
HealthStepResult step_failed(ManagedJobError error, const Origin& origin);
HealthStepResult step_failed(ManagedJobError error, std::string_view reason,
                             std::source_location where = std::source_location::current());

struct HealthReservationMade {
  HealthLaunchContext context;
  HealthReservation reservation;
};

Result<HealthReservationMade, Outcome> health_reservation_create(
    std::shared_ptr<const ManagedRootContext> context, const records::InstalledIdentity& expected,
    const InstallJobClaim& claim, std::shared_ptr<InstallJobHandle> handle);

// What the job needs for its health step.
struct HealthStepInputs {
  std::shared_ptr<const ManagedRootContext> context;
  const records::ReleaseManifest& manifest;
  std::shared_ptr<InstallJobClaim> claim;  // none: the claim slot is empty
  std::shared_ptr<const auth::AuthService> auth;
  std::shared_ptr<HealthLauncher> launcher;
  CallerRoot caller;
};

// The build under test is the current install: published by this job, or adopted by a recheck.
HealthStepResult install_job_health_step(const HealthStepInputs& inputs, InstallJobRecord& record,
                                         const records::InstalledIdentity& candidate);

HealthStepResult health_outcome_apply(const HealthStepInputs& inputs, InstallJobRecord& record,
                                      HealthLaunchOutcome outcome);

// Adopts the current build as the job's candidate for a recheck: the transaction in phase
// pointer for a recheck attempt, the handle committed. The identity it rechecks, or the outcome.
Result<records::InstalledIdentity, Outcome> managed_install_health_prepare(
    const ManagedRootContext& context, const records::ReleaseManifest& manifest, InstallJobClaim& claim,
    InstallJobHandle& handle, const CallerRoot& caller);

}  // namespace zel::update
