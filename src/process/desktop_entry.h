// The desktop-entry text of the launcher's autostart entry: writing the Exec value of a
// command line by the desktop-entry quoting and escaping rules, reading it back, and the
// keys of the "[Desktop Entry]" group that say whether a session starts the entry. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel::process {

// The Exec value for a command line made of one double-quoted path: inside the quotes a
// quote, backquote, dollar or backslash gets a backslash before it; then the whole value
// is string-escaped (a backslash doubled again, a tab as \t) and '%' written as "%%".
// None for anything but a quoted path free of quotes, NUL, '=', line feed and carriage
// return.
std::optional<std::string> exec_value_of(std::string_view command_line);

// The inverse: the command line that an Exec value stands for, with a quoted argument's
// escapes undone and the quotes kept. None when the value uses an escape that the rules
// do not allow.
std::optional<std::string> command_line_of(std::string_view exec_value);

// The value of `key` in the "[Desktop Entry]" group, if the text has one.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

// Whether the session is told not to start the entry: Hidden=true or
// X-GNOME-Autostart-enabled=false in the "[Desktop Entry]" group.
bool desktop_entry_switched_off(std::string_view text);

// The text without those two keys (every other line kept as it was).
std::string without_switch_off_keys(std::string_view text);

}  // namespace zel::process
