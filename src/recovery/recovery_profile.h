// The recovery profile: the overlay's own profile folder ("Corvane" in the user's data folder),
// fixed once at start-up, and the one way to read its "settings.json". The launcher never
// creates that folder and reads the file as the overlay left it; the overlay may rewrite it at
// any moment, so each read is one snapshot of its bytes.
//
// Threading: init runs once on the window thread during setup; afterwards any thread reads the
// folder without a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/pinned_directory.h"
#include "catalog/pinned_files.h"
#include "core/once_slot.h"
#include "core/result.h"
#include "os/file_system.h"

namespace zel::recovery {

inline constexpr std::string_view kRecoveryProfileFolder = "Corvane";

enum class RecoveryProfileError {
  Unavailable,     // the user's data folder cannot be named
  AlreadySet,      // "recovery profile initialized": the first folder stays
};

class RecoveryProfile {
 public:
  // Fixes the folder: the user's data folder (or `data_folder`, for tests) joined with
  // "Corvane". A second call fails and keeps the first folder.
  Result<void, RecoveryProfileError> init(std::optional<std::filesystem::path> data_folder = std::nullopt);
  // None until init has succeeded.
  const std::filesystem::path* directory() const { return directory_.get(); }

 private:
  OnceSlot<std::filesystem::path> directory_;
};

enum class SettingsReadOutcome {
  NoProfile,       // the profile folder was never fixed
  StorageFailure,  // the folder or the file could not be read (a file over 1 MiB included)
  MissingProfile,  // the folder does not exist
  AbsentFile,      // the folder holds no "settings.json"
  Read,
};

struct SettingsRead {
  SettingsReadOutcome outcome = SettingsReadOutcome::NoProfile;
  // With Read: the bytes, and the folder they were read from, held open until the caller is
  // done with the file.
  std::optional<catalog::PinnedDirectory> directory;
  catalog::Bytes bytes;
};

SettingsRead read_recovery_settings(os::FileSystem& fs, const RecoveryProfile& profile);

// The process's one profile, which the setup step fixes and everything after it reads.
RecoveryProfile& process_recovery_profile();

// The setup step's call: fixes the process's profile under the user's data folder. A failure
// fails the setup step.
Result<void, RecoveryProfileError> recovery_profile_init();

// "recovery profile initialized" for a second call; the unresolved data folder's text otherwise.
std::string_view recovery_profile_error_text(RecoveryProfileError error);

}  // namespace zel::recovery
