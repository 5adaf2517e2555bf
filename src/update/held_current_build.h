// The opening that a health reservation and a launch's target check share: with the
// current-install record locked, "ManagedInstall" taken, the root verified, and the build the
// current pointer names loaded, which must be the build the caller reserved. Blocking, on the
// caller's thread; the caller holds the store entry and the current-install record's lock.
#pragma once

#include "records/installed_identity.h"
#include "update/install_files.h"
#include "update/install_locks.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::update {

// "ManagedInstall" stays held for as long as the caller keeps this; the build is released first.
struct HeldCurrentBuild {
  PublicationGuard publication;
  LoadedBuild build;
};

// The lock's own refusal when "ManagedInstall" cannot be taken; verification when the pointer
// names no build or another than `expected`; otherwise the root's, the pointer's or the build's
// own outcome.
Result<HeldCurrentBuild, Outcome> current_build_hold(const ManagedRootContext& context,
                                                     const records::InstalledIdentity& expected);

}  // namespace zel::update
