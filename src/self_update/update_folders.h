// The private folders the install at exit stages the launcher's installer in,
// "launcher-update-<16 hex digits>" in the launcher's folder "Corvane/Launcher". Each is needed
// only while its installer is being staged or runs: the installer may read its own file as long
// as it runs. A folder left by an installer that ended, or by a staging that was cut short (a kill,
// a power loss), is removed by the next sweep. The stager holds the launcher's folder with a
// shared lock (flock) from creating its folder until the installer replaces the process; a sweep
// runs only under the exclusive lock, so it never meets a folder that is being staged. Any thread;
// the sweep blocks on the file system and on one walk of /proc.
#pragma once

#include <filesystem>
#include <string_view>

#include "os/file_system.h"
#include "os/processes.h"

namespace zel::self_update {

inline constexpr std::string_view kUpdateFolderPrefix = "launcher-update-";
inline constexpr std::string_view kLauncherFolder = "Corvane/Launcher";

// "launcher-update-" followed by exactly 16 lowercase hex digits, as the stager names them.
bool is_update_folder_name(std::string_view name);

// Removes every update folder whose installer no process runs (its /proc/<pid>/exe is not that
// file), with the installer in it. Does nothing when the launcher's folder is missing or refused,
// when a stager holds it, or when the process list cannot be read (a folder in use is never
// removed on a guess). Other entries of the launcher's folder, and an update folder holding
// anything but files, are left alone.
void remove_stale_update_folders(os::FileSystem& fs = os::LinuxFileSystem::instance(),
                                 const std::filesystem::path& proc_root = os::kProcRoot);

}  // namespace zel::self_update
