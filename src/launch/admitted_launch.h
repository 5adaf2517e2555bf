// A user launch's reservation as the install engine grants it (a UserRunAdmission of the current
// build), seen through the launch's LaunchReservation: the re-checks against the current-install
// record, the sign-in session and the build on disk, the user run state writes of the started
// overlay, the settles and the diagnostics journal of the install root. The update runtime wraps
// each admission it grants in one and hands it to the launch task as the launch's admission.
// Used by the launch task's thread only; the record and the files take their own locks.
#pragma once

#include <functional>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "launch/launch_reservation.h"
#include "launch/launch_task.h"
#include "os/unique_fd.h"
#include "update/launch_admission.h"

namespace zel::process {
class LifecycleService;
}

namespace zel::launch {

struct AdmittedLaunchServices {
  // Told that the overlay runs when the reservation is published.
  std::shared_ptr<process::LifecycleService> lifecycle;
  // The sign-in service the launch runs with: the admission must have been granted under it.
  std::shared_ptr<const auth::AuthService> auth;
  // Whether the catalog still lists the reserved product.
  std::function<bool(const records::InstalledIdentity&)> product_listed;
};

// The last full verification of a reserved build: what it rested on, as the files' states then.
struct LastVerification {
  os::UniqueFd executable;
  std::vector<struct stat> states;
  bool verified = false;
};

// The launch's check of its reservation: still the record's and reserved or running, the sign-in
// session of the grant still current, and the build sound (in full when it or its records changed
// since `last`).
Outcome launch_reservation_check(const update::UserRunAdmission& admission, LastVerification& last);

// What the update runtime needs of the launch side to admit a user launch: the check of a fresh
// admission before the grant hands it out, and the wrapping of a granted admission as the admission the
// launch task takes.
struct LaunchAdmissionWiring {
  update::LaunchReservationAdmit admit;
  std::function<std::unique_ptr<process::LaunchAdmission>(std::unique_ptr<update::UserRunAdmission>)> wrap;
};
LaunchAdmissionWiring launch_admission_wiring(AdmittedLaunchServices services);

// The current install's admission as a stopped launch task reads it: free only when idle; nothing
// readable when the record's lock was poisoned.
UserRunRead current_user_run(update::CurrentInstallRecord& record);

// What a child start needs of a target the install engine prepared: its own descriptors of the
// held executable and of the working folder, and the check that the executable is unchanged since
// (its identity, size and times). The target itself keeps its holdings.
Result<PreparedTarget, Outcome> prepared_from(os::FileSystem& fs, const update::LaunchTarget& target);

std::unique_ptr<LaunchReservation> admitted_launch_new(std::unique_ptr<update::UserRunAdmission> admission,
                                                       AdmittedLaunchServices services);

}  // namespace zel::launch
