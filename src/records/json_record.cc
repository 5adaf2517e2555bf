#include "records/json_record.h"

#include "records/parsed_value.h"

namespace zel::records {

namespace detail {

std::string with_elements(std::string_view expected, std::size_t count) {
  std::string text(expected);
  text.append(" with ").append(std::to_string(count)).append(count == 1 ? " element" : " elements");
  return text;
}

}  // namespace detail

RecordResult<JsonValue> parsed_value_from_text(std::string_view text) {
  JsonValue value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return unexpected(RecordError{RecordErrorKind::Syntax, "syntax error"});
  return value;
}

}  // namespace zel::records
