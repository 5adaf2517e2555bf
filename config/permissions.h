// The page's permission set for the shell's built-in facilities (paths, events, windows, web
// views, the application, images, resources, menus, the tray, the updater). The page's one
// capability, "launcher-shell", grants none of them: everything the page does goes through the
// application's own commands, which these tables do not govern.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel::config {

inline constexpr std::string_view kCapability = "launcher-shell";

// Built-in facility commands travel as "plugin:<facility>|<command>".
inline constexpr std::string_view kFacilityCommandPrefix = "plugin:";

// For a facility command: the refusal text "Command <name> not allowed by ACL" (no facility
// command is granted). None for an application command name, which is not judged here.
std::optional<std::string> facility_refusal(std::string_view command_name);

}  // namespace zel::config
