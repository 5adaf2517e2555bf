// The install engine's two automatic settings backups, bound to the overlay's profile: one before
// an install or update publishes a new build over the installed one, one before a damaged build
// is repaired. Both back the current settings.json up into the install root's backup store under
// the installed build's version; an invalid settings.json (or a store that does not read) makes
// them fail, and with them the publication or the repair. They run where their callers run: on
// the install job's thread or the blocking pool, inside the callers' hold on the managed root.
#pragma once

#include <functional>

#include "core/clock.h"
#include "os/file_system.h"
#include "records/installed_identity.h"
#include "recovery/recovery_profile.h"
#include "update/managed_root_store.h"
#include "update/staging.h"

namespace zel::recovery {

// For the publication step; the profile must outlive the function.
update::SettingsBackup publication_settings_backup(os::FileSystem& fs, const Clock& clock,
                                                   const RecoveryProfile& profile);

// For the repair of the installed build `installed`; the context and the profile must outlive
// the function.
std::function<bool()> repair_settings_backup(const update::ManagedRootContext& context, const RecoveryProfile& profile,
                                             records::InstalledIdentity installed);

}  // namespace zel::recovery
