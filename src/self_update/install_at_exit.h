// Installing the launcher update the user chose, as the last step of shutdown: the verified
// installer is written into a new private folder, closed, reopened read-only and run through
// that descriptor in place of this process, so what runs is exactly the bytes that were
// verified. Called on the main thread once everything else has stopped.
#pragma once

#include <optional>

#include "os/file_system.h"
#include "self_update/self_update_service.h"

namespace zel::self_update {

// Runs the installer; returns only when it could not be started (nothing ran), after releasing
// the sign-in hold.
void self_update_install_prepared(PreparedInstall prepared, os::FileSystem& fs = os::LinuxFileSystem::instance());

enum class ExitInstall {
  NothingChosen,  // no update was chosen: shutdown goes on
  NotInstalled,   // one was chosen and is not installed: the shell reports "ZEL-UPDATE-001"
};

// Shutdown's last step: installs the chosen update only when the launch side and the update
// side ended cleanly. A successful install does not return.
ExitInstall install_chosen_update(std::optional<PreparedInstall> prepared, bool launch_side_clean,
                                  bool update_side_clean, os::FileSystem& fs = os::LinuxFileSystem::instance());

}  // namespace zel::self_update
