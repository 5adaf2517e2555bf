// The web engine's page process holds what the user types into the page (a password until it is
// sent, and the copies of it the engine does not wipe) and what the page shows. Like the
// launcher's own process, it keeps every other process of the user out of its memory: a small
// extension of the engine, installed in a folder of its own beside the launcher's program, makes
// each page process non-dumpable as it starts, before the page loads. The engine loads every
// module of the folder it is given, so the folder holds that extension alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "os/file_system.h"

namespace zel::shell {

inline constexpr std::string_view kWebProcessGuardFolder = "zel-launcher-web-process";
inline constexpr std::string_view kWebProcessGuardModule = "zel-web-process-guard.so";

// The extension's folder beside the running program; none when the program's folder cannot be
// named or the extension is not there (the page process then stays readable by the user's other
// processes, which the caller says on standard error).
std::optional<std::filesystem::path> web_process_guard_folder(os::FileSystem& fs);

}  // namespace zel::shell
