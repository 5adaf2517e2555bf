// Records to and from parsed JSON values, for documents that are built or inspected
// before they become text (support reports, runtime history, the accepted-sequence
// file). Written out with JsonWriter::value, such a document lists every object's keys
// in ascending byte order, whatever the records' declaration order. Pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "records/json_record.h"

namespace zel::records {

// A record member that holds whatever JSON value stood there (null included), as a
// parsed value: its objects keep their keys in ascending byte order and are written so.
RecordResult<void> read_json(JsonView value, JsonValue& out);
template <std::same_as<JsonValue> T>
void write_json(JsonWriter& writer, const T& value) {
  writer.value(value);
}

template <class T>
RecordResult<T> read_json_value(const JsonValue& value) {
  return detail::read_root<T>(JsonDocument::from_value(value));
}

// Parses text that our writer produced.
RecordResult<JsonValue> parsed_value_from_text(std::string_view text);

template <class T>
RecordResult<JsonValue> write_json_value(const T& value) {
  auto text = write_json_text(value);
  if (!text) return unexpected(std::move(text).error());
  return parsed_value_from_text(*text);
}

}  // namespace zel::records
