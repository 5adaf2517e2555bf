// The application's own folder, "gg.corvane.launcher" in the user's data folder, holds the managed
// product ("updates") and the web view's data: both it and each folder the launcher keeps in it are
// the user's alone. Any thread; reads the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "os/file_system.h"
#include "os/unique_fd.h"

namespace zel::lib {

// `<data>/gg.corvane.launcher/<name>`, made when missing: the application's folder and that folder
// are made owner-only and checked. None when the data folder cannot be named, or when a folder on
// the way is refused (a link, another user's, one that others may write in).
std::optional<std::filesystem::path> application_folder(os::FileSystem& fs, std::string_view name);

// The same folder, made and checked the same way, held open: for users that must keep reaching
// this folder whatever is later renamed on the way to it.
std::optional<os::UniqueFd> open_application_folder(os::FileSystem& fs, std::string_view name);

}  // namespace zel::lib
