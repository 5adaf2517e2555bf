/*
 * Wraps recovery_backup_settings in two functions that answer only yes or no, so the kind of
 * failure is dropped here.
 */
#include "recovery/settings_backup_binding.h"

#include "recovery/settings_backups.h"

namespace zel::recovery {

update::SettingsBackup publication_settings_backup(os::FileSystem& fs, const Clock& clock,
                                                   const RecoveryProfile& profile) {
  // `fs` and `clock` are held by reference as well and must outlive the function.
  return [&fs, &clock, &profile](const catalog::PinnedDirectory& root_directory, const update::Baseline& baseline) {
    return recovery_backup_settings(fs, clock, profile, root_directory, baseline).has_value();
  };
}

std::function<bool()> repair_settings_backup(const update::ManagedRootContext& context, const RecoveryProfile& profile,
                                             records::InstalledIdentity installed) {
  // The store is looked up at each call, so the context must hold one when the function runs, not
  // when it is made.
  return [&context, &profile, installed = std::move(installed)] {
    const update::ManagedRootStore& store = *context.store();
    return recovery_backup_settings(store.fs(), store.clock(), profile, store.root_directory(), installed)
        .has_value();
  };
}

}  // namespace zel::recovery
