// UUIDs as records carry them: only the canonical 36-character lower-case form is
// accepted (braces, the URN form, upper case and the 32-digit form all name UUIDs, but
// are refused), and never the nil UUID. Records that must tell a UUID in another form
// from text that is no UUID at all parse every form first. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zel::records {

using Uuid = std::array<std::uint8_t, 16>;

// The 16 bytes of a UUID written in the canonical form: 8-4-4-4-12 lower-case hexadecimal
// digits. Braces, the URN form, upper case, the 32-digit form and the nil UUID: none.
std::optional<Uuid> canonical_uuid_parse(std::string_view text);

// The 16 bytes of a UUID in any of its common written forms: 8-4-4-4-12 hexadecimal
// digits in either case, the same in braces or after "urn:uuid:", or 32 digits without
// hyphens. The nil UUID included.
std::optional<Uuid> uuid_parse_any_form(std::string_view text);

// Version 4 (random) and version 7 (time-ordered), each with the standard variant.
bool is_uuid_v4(const Uuid& uuid);
bool is_uuid_v7(const Uuid& uuid);

}  // namespace zel::records
