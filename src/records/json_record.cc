#include "records/json_record.h"

#include <algorithm>

#include "records/parsed_value.h"

namespace zel::records {

namespace detail {

std::string with_elements(std::string_view expected, std::size_t count) {
  std::string text(expected);
  text.append(" with ").append(std::to_string(count)).append(count == 1 ? " element" : " elements");
  return text;
}

std::vector<JsonView> members_in_byte_order(JsonView object) {
  std::vector<JsonView> members(object.children().begin(), object.children().end());
  std::sort(members.begin(), members.end(), [](const JsonView& a, const JsonView& b) { return a.key() < b.key(); });
  return members;
}

}  // namespace detail

RecordResult<void> read_json(JsonView value, JsonValue& out) {
  switch (value.kind()) {
    case JsonKind::Null:
      out = nullptr;
      return {};
    case JsonKind::Boolean:
      out = value.boolean();
      return {};
    case JsonKind::Unsigned:
      out = value.unsigned_value();
      return {};
    case JsonKind::Negative:
      out = value.negative_value();
      return {};
    case JsonKind::OutOfRangeInteger:
    case JsonKind::Float: {
      // Held as a double, as the parser of parsed values holds such numbers; one too
      // small for a double reads as the zero or subnormal it rounds to.
      const auto number = json_number_value(value.text());
      if (!number) return unexpected(RecordError{RecordErrorKind::InvalidValue, "number out of range"});
      out = *number;
      return {};
    }
    case JsonKind::String:
      out = std::string(value.text());
      return {};
    case JsonKind::Array: {
      out = JsonValue::array();
      for (JsonView element : value.children()) {
        JsonValue inner;
        if (auto read = read_json(element, inner); !read) return read;
        out.push_back(std::move(inner));
      }
      return {};
    }
    case JsonKind::Object: {
      out = JsonValue::object();
      for (JsonView member : value.children()) {
        JsonValue inner;
        if (auto read = read_json(member, inner); !read) return read;
        out[std::string(member.key())] = std::move(inner);
      }
      return {};
    }
  }
  return {};
}

RecordResult<JsonValue> parsed_value_from_text(std::string_view text) {
  JsonValue value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return unexpected(RecordError{RecordErrorKind::Syntax, "syntax error"});
  return value;
}

}  // namespace zel::records
