/*
 * Checks the kind of one JsonView before reading it, so a view of another kind becomes an error
 * naming the expected value instead of reaching the wrong accessor. The text readers return owned
 * copies.
 */
#include "records/json_scalars.h"

namespace zel::records {

RecordResult<std::uint64_t> read_unsigned(JsonView value, std::uint64_t max, std::string_view expected) {
  switch (value.kind()) {
    case JsonKind::Unsigned:
      if (value.unsigned_value() > max) return unexpected(invalid_value(value, expected));
      return value.unsigned_value();
    // These are still integers, so they get the value error, not the type error. With `max` 255,
    // 256 is refused above in the same way, while 1.5 falls through to the type error.
    case JsonKind::Negative:
    case JsonKind::OutOfRangeInteger:
      return unexpected(invalid_value(value, expected));
    case JsonKind::Null:
    case JsonKind::Boolean:
    case JsonKind::Float:
    case JsonKind::String:
    case JsonKind::Array:
    case JsonKind::Object:
      break;
  }
  return unexpected(invalid_type(value, expected));
}

RecordResult<bool> read_bool(JsonView value) {
  if (value.kind() != JsonKind::Boolean) return unexpected(invalid_type(value, "a boolean"));
  return value.boolean();
}

RecordResult<std::string> read_string(JsonView value) {
  if (value.kind() != JsonKind::String) return unexpected(invalid_type(value, "a string"));
  return std::string(value.text());
}

RecordResult<SecureString> read_secret(JsonView value) {
  if (value.kind() != JsonKind::String) return unexpected(invalid_type(value, "a string"));
  return SecureString(value.text());
}

}  // namespace zel::records
