// The schema of the overlay's "settings.json", which the launcher enforces before it keeps,
// exports or applies any settings: closed key lists, a class of value per key name, bounded
// numbers, texts and arrays, and nesting only at known places. Also the portable settings: the
// document less its three machine-specific keys, which is what backups and exports carry.
// Every check answers only valid or invalid. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "records/json_value.h"

namespace zel::recovery {

inline constexpr std::size_t kMaxSettingsBytes = 1'048'576;

// Strict JSON into a parsed value (a key given twice is refused). A number too small for a
// double reads as the nearest value, 0 or a subnormal, so such a file never becomes unreadable;
// one too large for a double is refused.
std::optional<records::JsonValue> settings_value_from_text(std::string_view text);

// The whole settings document.
bool overlay_settings_check(const records::JsonValue& document);

// `allowed` and `required` are key names separated by white space; `required` may be empty.
bool settings_object_check(const records::JsonValue& value, std::string_view allowed, std::string_view required);

// Nesting only where the schema has objects and arrays; `path` is "" for a whole document.
bool settings_structure_check(const records::JsonValue& value, std::string_view path);

// Portable settings from a snapshot: an object without the machine-specific keys that, with
// the check defaults added, passes as a whole document.
bool snapshot_settings_check(const records::JsonValue& value);

// The document's portable settings, or none when the bytes are no valid settings document.
std::optional<records::JsonValue> portable_settings_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zel::recovery
