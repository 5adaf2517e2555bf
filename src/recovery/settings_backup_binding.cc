#include "update/settings_backup_binding.h"

#include "recovery/settings_backups.h"

namespace zel::update {

SettingsBackup publication_settings_backup(os::FileSystem& fs, const Clock& clock,
                                           const recovery::RecoveryProfile& profile) {
  return [&fs, &clock, &profile](const catalog::PinnedDirectory& root_directory, const Baseline& baseline) {
    return recovery::recovery_backup_settings(fs, clock, profile, root_directory, baseline).has_value();
  };
}

std::function<bool()> repair_settings_backup(const ManagedRootContext& context,
                                             const recovery::RecoveryProfile& profile,
                                             records::InstalledIdentity installed) {
  return [&context, &profile, installed = std::move(installed)] {
    const ManagedRootStore& store = *context.store();
    return recovery::recovery_backup_settings(store.fs(), store.clock(), profile, store.root_directory(), installed)
        .has_value();
  };
}

}  // namespace zel::update
