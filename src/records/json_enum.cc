/*
 * Splits an enum's JSON value into a name and optional payload for read_enum to check, and words
 * the error write_enum reports for a value without a word.
 */
#include "records/json_enum.h"

namespace zel::records {

RecordResult<VariantName> read_variant_name(JsonView value) {
  switch (value.kind()) {
    case JsonKind::String:
      return VariantName{value.text(), std::nullopt};
    case JsonKind::Object: {
      // Refuses the empty object too, so the first child taken below exists.
      if (value.size() != 1) return unexpected(invalid_value(value, "map with a single key"));
      const JsonView only = *value.children().begin();
      return VariantName{only.key(), only};
    }
    // With no default label, compilers can warn when a new JsonKind is not handled here.
    case JsonKind::Null:
    case JsonKind::Boolean:
    case JsonKind::Unsigned:
    case JsonKind::Negative:
    case JsonKind::OutOfRangeInteger:
    case JsonKind::Float:
    case JsonKind::Array:
      break;
  }
  return unexpected(invalid_type(value, "string or map"));
}

RecordError unserializable_variant(std::string_view type_name, std::string_view variant) {
  std::string message = "the enum variant ";
  message.append(type_name).append("::").append(variant).append(" cannot be serialized");
  return {RecordErrorKind::Unserializable, std::move(message)};
}

}  // namespace zel::records
