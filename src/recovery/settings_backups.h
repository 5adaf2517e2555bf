// The backups of the overlay's portable settings: up to five snapshots, newest first, in
// "overlay-config-backups.v1.json" of the install root, one per distinct settings digest. The
// store keeps nothing in memory: each operation reads the whole file, checks every entry, and a
// change is complete once the new file has been renamed over the old. A store that does not
// read or check blocks every add and is never rewritten.
//
// Threading: the callers hold the managed root for their own use (its store lock and the named
// lock "ManagedInstall", or the install job's publication step); runs on the install job's
// thread or the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalog/pinned_directory.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/file_system.h"
#include "records/install_state.h"
#include "records/installed_identity.h"
#include "records/json_value.h"
#include "records/recovery_response.h"
#include "records/settings_snapshot.h"
#include "recovery/recovery_profile.h"
#include "update/backup_failure.h"

namespace zel::recovery {

inline constexpr std::string_view kBackupStoreName = records::kSettingsBackupsFileName;
inline constexpr std::size_t kMaxBackupStoreBytes = 5'251'072;
inline constexpr std::size_t kMaxBackups = 5;

// How a backup operation fails; the install engine answers each as the outcome of the same name.
using BackupFailure = update::BackupFailure;

// What the interface sees of one backup; its id is the snapshot's settings digest.
using BackupEntry = records::RecoveryBackupEntry;

// The product, version, digest and settings of a snapshot read from a store or an import.
Result<void, BackupFailure> snapshot_check(const records::Snapshot& snapshot);

// The store's entries, every one checked; a missing file is an empty store.
Result<records::Backups, BackupFailure> backup_store_read(os::FileSystem& fs,
                                                          const catalog::PinnedDirectory& install_root);

// Puts a snapshot of these portable settings first (dropping an older entry of the same digest
// and anything past five) and answers the entries as written.
Result<std::vector<records::Snapshot>, BackupFailure> backup_store_add(os::FileSystem& fs, const Clock& clock,
                                                                       const catalog::PinnedDirectory& install_root,
                                                                       std::string_view product_version,
                                                                       records::JsonValue settings);

std::vector<BackupEntry> backup_list(const records::Backups& backups);

// The automatic backup before a build is published or repaired: nothing to do without a
// profile folder, a settings file or an installed build; otherwise the current settings go
// into the store under the installed build's version.
Result<void, BackupFailure> recovery_backup_settings(os::FileSystem& fs, const Clock& clock,
                                                     const RecoveryProfile& profile,
                                                     const catalog::PinnedDirectory& install_root,
                                                     const std::optional<records::InstalledIdentity>& installed);

}  // namespace zel::recovery
