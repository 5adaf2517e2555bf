#include "recovery/recovery_profile.h"

#include "os/folders.h"
#include "os/owner_only.h"

namespace zel::recovery {

Result<void, RecoveryProfileError> RecoveryProfile::init(std::optional<std::filesystem::path> data_folder) {
  if (!data_folder) {
    auto resolved = os::local_app_data();
    if (!resolved) return unexpected(RecoveryProfileError::Unavailable);
    data_folder = std::move(*resolved);
  }
  if (!directory_.set(*data_folder / kRecoveryProfileFolder)) return unexpected(RecoveryProfileError::AlreadySet);
  return {};
}

RecoveryProfile& process_recovery_profile() {
  static RecoveryProfile profile;
  return profile;
}

Result<void, RecoveryProfileError> recovery_profile_init() { return process_recovery_profile().init(); }

std::string_view recovery_profile_error_text(RecoveryProfileError error) {
  switch (error) {
    case RecoveryProfileError::AlreadySet: return "recovery profile initialized";
    case RecoveryProfileError::Unavailable: break;
  }
  return "the user's data folder cannot be resolved";
}

SettingsRead read_recovery_settings(os::FileSystem& fs, const RecoveryProfile& profile) {
  SettingsRead read;
  const std::filesystem::path* directory = profile.directory();
  if (directory == nullptr) return read;
  // The folder is the overlay's: it need not be the user's alone, and is never moved by us. It
  // must be the user's all the same, and nobody else may change it: another user could otherwise
  // put the settings there that the overlay and its backups then take as the user's.
  // The file-name rules of our stored formats start at the profile folder itself: the user's
  // home and data folders above it may have any name the system allows ("/home/aux", "a:b").
  const std::string base = directory->parent_path().string();
  auto opened = catalog::open_pinned_directory(fs, directory->string(), /*delete_access=*/false,
                                               /*owner_only=*/false, base.empty() ? "/" : base);
  if (!opened) {
    read.outcome = opened.error() == catalog::CatalogError::NotFound ? SettingsReadOutcome::MissingProfile
                                                                     : SettingsReadOutcome::StorageFailure;
    return read;
  }
  if (os::check_own_folder(fs, opened->fd()) != os::Answer::Yes) {
    read.outcome = SettingsReadOutcome::StorageFailure;
    return read;
  }
  auto bytes = catalog::read_overlay_settings(fs, *opened);
  if (!bytes) {
    read.outcome = SettingsReadOutcome::StorageFailure;
  } else if (!*bytes) {
    read.outcome = SettingsReadOutcome::AbsentFile;
  } else {
    read.outcome = SettingsReadOutcome::Read;
    read.bytes = std::move(**bytes);
    read.directory = std::move(*opened);
  }
  return read;
}

}  // namespace zel::recovery
