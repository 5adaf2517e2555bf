// What a user launch does with its reservation of the installed build. The install engine grants
// the reservation (the build that is current at that moment, for 30 s) together with the
// registration that the started overlay keeps; the launch re-checks it before every decisive
// step, publishes the running overlay through it once, and settles it exactly once when the
// attempt ends, which frees the build for installs, repairs and the next launch.
//
// One launch owns its reservation and calls it from the launch task's thread only; the checks
// take the install engine's own locks inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/result.h"
#include "launch/overlay_child.h"
#include "os/unique_fd.h"
#include "process/launch_request.h"
#include "records/launch_diagnostics.h"
#include "update/install_outcome.h"

namespace zel::launch {

using update::InstallOutcome;
using update::Outcome;

// Why an attempt stopped, from the outcome of a reservation or install step (ok: unknown).
records::AppLaunchCause launch_cause_of(InstallOutcome outcome);

// The build prepared for a start: the held executable and the folder the overlay starts in.
struct PreparedTarget {
  LaunchTarget target;
  os::UniqueFd working_directory;
};

// How long a reservation admits a launch after its grant.
inline constexpr std::chrono::seconds kLaunchReservationLifetime{30};

class LaunchReservation : public process::LaunchAdmission {
 public:
  bool holds_reservation() const override { return !drained(); }

  virtual records::AttemptId attempt_id() const = 0;
  // The grant instant plus the reservation's lifetime.
  virtual Clock::time_point deadline() const = 0;
  // Whether it was granted for the same sign-in and catalog services that the launch runs with,
  // and still carries its registration.
  virtual bool granted_for_launch_services() const = 0;
  // The full check against the current install and the disk; admit also requires that the
  // registration is exactly this reservation's and untouched.
  virtual Outcome check() = 0;
  virtual Outcome admit() = 0;
  // The check whose last step tells the lifecycle service that the overlay runs as `process_id`.
  virtual Outcome publish(std::uint32_t process_id) = 0;
  // The reserved product is still in the catalog.
  virtual bool product_listed() = 0;
  virtual Result<PreparedTarget, Outcome> prepare_target() = 0;
  // The registration the child keeps; handed out once.
  virtual std::shared_ptr<LaunchRegistration> take_registration() = 0;
  virtual bool holds_registration() const = 0;
  // The settles, once per reservation: with the registration still held; with the identity the
  // overlay's confirmed end released; after a start that failed before any process existed.
  virtual Outcome settle() = 0;
  virtual Outcome settle_session(const records::InstalledIdentity& released) = 0;
  virtual Outcome settle_unstarted() = 0;
  // The attempt is dropped undrained: the current install's user run becomes unknown.
  virtual void abandon() = 0;
  virtual bool drained() const = 0;
  // Appends entries to the install's diagnostics journal in one call (errors are swallowed).
  virtual void journal(std::span<const records::AppEvent> entries) = 0;
};

}  // namespace zel::launch
