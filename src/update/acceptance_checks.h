// Whether the install's files tell one consistent story with the accepted sequence: may the
// current build serve as the baseline of a new install, may a published transaction be
// superseded, and which intent belongs to an installed build. They change nothing on disk;
// callers hold the current-install record and "ManagedInstall", and "UpdateJournal" is taken
// inside only for the read of the accepted sequence. Blocking calls on the caller's thread.
#pragma once

#include <optional>
#include <variant>

#include "records/installed_identity.h"
#include "records/release_records.h"
#include "records/transaction_records.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::update {

// The current build (identity and release) may be the baseline of a new installation.
Outcome current_install_acceptance_check(const ManagedRootContext& context,
                                                const records::InstalledIdentity& identity,
                                                const records::ReleaseManifest& release);

// A published transaction may be superseded: its release is no longer acceptable (without a
// newer manifest) or the newer manifest's attempt owns the accepted sequence.
Outcome published_install_check(const ManagedRootContext& context, const records::Transaction& transaction,
                                       const std::optional<records::ReleaseManifest>& newer);

struct AcceptedBuild {};
struct PendingBuild {
  records::InstalledIdentity identity;
  std::optional<records::InstalledIdentity> baseline;
  bool recheck = false;
};
using InstalledBuildIntent = std::variant<AcceptedBuild, PendingBuild>;

Result<InstalledBuildIntent, Outcome> installed_build_intent_read(const ManagedRootContext& context,
                                                                        const records::InstalledIdentity& identity,
                                                                        const records::ReleaseManifest& release);

}  // namespace zel::update
