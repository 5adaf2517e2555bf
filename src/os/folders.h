// The per-user base folder under which the launcher keeps its data, as the desktop's base
// directory rules give it. Reads the environment: call it from any thread, but not while a test
// changes the environment.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace zel::os {

enum class FolderError {
  Unavailable,  // no absolute data folder can be named
};

// $XDG_DATA_HOME when it is set and absolute, else $HOME/.local/share when HOME is absolute.
// The path is resolved here, once: links in it and above it are followed now, so every later open
// below it can refuse links. A part that does not exist yet is kept as written.
Result<std::filesystem::path, FolderError> local_app_data();

// The folder the running program lies in, as the kernel names it; none when it cannot be read.
// What is installed with the program beside it is found there.
std::optional<std::filesystem::path> program_folder();

}  // namespace zel::os
