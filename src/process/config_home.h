// The per-user configuration folder that desktop sessions read autostart entries from and
// where the launcher keeps its typed settings. Reads the environment: any thread, but not
// while a test changes the environment.
#pragma once

#include <filesystem>
#include <optional>

namespace zel::process {

// $XDG_CONFIG_HOME when it is set and absolute, else $HOME/.config when HOME is absolute;
// none when neither names a folder. Resolved once here, so that links above it are
// followed now and every later open below it can refuse links.
std::optional<std::filesystem::path> config_home();

}  // namespace zel::process
