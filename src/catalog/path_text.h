// The naming rules of the managed-root layer, and the path texts it works with. File names keep
// the rules of the stored formats on every host (no reserved device names, no characters that
// other systems forbid, at most 255 UTF-16 units), so what one launcher writes another can read.
// Paths are absolute, in UTF-8, with no empty, "." or ".." component. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zel::catalog {

// The longest path a pinned directory may have, and the longest path the system may report for
// an open file, both in UTF-16 units.
inline constexpr std::size_t kMaxPinnedPathUnits = 32'700;
inline constexpr std::size_t kMaxFinalPathUnits = 32'767;
inline constexpr std::size_t kMaxFileNameUnits = 255;

// The length of UTF-8 text in UTF-16 units (a character above U+FFFF counts two), or none when
// the bytes are not UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// One path component as the stored formats allow it: 1 to 255 UTF-16 units of UTF-8 text; not
// "." or ".."; not ending in a space or "."; no control character and none of " * / : < > ? \ |;
// and a stem (the part before the first ".") that is not CON, PRN, AUX, NUL, or COM or LPT with
// a digit 1 to 9, in any case.
bool is_valid_file_name(std::string_view name);

// A path a directory may be pinned under, at most 32,700 UTF-16 units: `given_base`, a folder
// the system named (the user's data folder; "/" when the whole path is the launcher's own),
// followed by one or more valid file names joined by single "/". The naming rules hold from
// the launcher's own first folder down: the base's components need only be what a final path
// allows, so a home such as "/home/aux" or "/srv/a:b" is fine. The root alone, a trailing or
// doubled separator, or a path that leaves the base fail.
bool is_valid_pinned_path(std::string_view path, std::string_view given_base = "/");

// A path the system reports for an open object: absolute, valid UTF-8, no empty, "." or ".."
// component, at most 32,767 UTF-16 units. The root alone qualifies.
bool is_valid_final_path(std::string_view path);

// path + "/" + name.
std::string join_path(std::string_view path, std::string_view name);

// Whether two absolute paths name the same place component by component.
bool same_path(std::string_view a, std::string_view b);

// Whether child is parent joined with exactly one more component.
bool is_parent_of(std::string_view parent, std::string_view child);

// The bytes as text when they are valid UTF-8.
std::optional<std::string_view> utf8_text(std::span<const std::uint8_t> bytes);

}  // namespace zel::catalog
