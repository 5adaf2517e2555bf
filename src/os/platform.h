// The host this build runs on, as records and feeds name it.
#pragma once

#include <string_view>

// kLauncherVersion, the launcher's own version, shared by the core and the interface.
#include "os/launcher_version.h"

namespace zel::os {

// The artifact platform word and architecture that records accept on this host.
inline constexpr std::string_view kPlatformWord = "linux";
inline constexpr std::string_view kArchitecture = "x86_64";

// The system folder the overlay starts in: fixed, readable by everyone, and apart from the
// user's data folder, which holds the managed product.
inline constexpr std::string_view kSystemDirectory = "/usr";

}  // namespace zel::os
