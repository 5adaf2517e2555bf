// The six things a user can do with the overlay's settings through the recovery command: list
// the backups, back up now, restore a backup, export the current settings as snapshot text,
// preview an import, and import. Every action but list needs the current settings.json present
// and valid; restore and import back the current settings up before they change anything, and
// a change is written as a merge that keeps this computer's own three keys.
//
// Threading: runs on the blocking pool inside the recovery runner, which holds the managed root
// idle and the named lock "ManagedInstall", so two actions never run at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "catalog/pinned_directory.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/file_system.h"
#include "records/json_value.h"
#include "records/recovery_response.h"
#include "recovery/recovery_profile.h"
#include "recovery/settings_backups.h"

namespace zel::recovery {

// The longest snapshot text an import takes.
inline constexpr std::size_t kMaxImportBytes = 1'050'624;

enum class SettingsActionKind { List, Backup, Restore, Export, PreviewImport, Import };

struct SettingsAction {
  SettingsActionKind kind = SettingsActionKind::List;
  std::string text;  // Restore: the backup id; PreviewImport and Import: the snapshot text
};

Result<records::RecoveryResponse, BackupFailure> recovery_settings_action(
    os::FileSystem& fs, const Clock& clock, const RecoveryProfile& profile, const catalog::PinnedDirectory& install_root,
    std::string_view installed_version, const SettingsAction& action);

// Merges the portable settings over the current document (their top-level members replace the
// current ones; the rest stays), writes the result as indented JSON in place of settings.json and
// reads it back: Storage when the file then holds anything else.
Result<void, BackupFailure> settings_apply_snapshot(os::FileSystem& fs, const Clock& clock,
                                                    const catalog::PinnedDirectory& profile_directory,
                                                    std::span<const std::uint8_t> current,
                                                    const records::JsonValue& portable);

}  // namespace zel::recovery
