// Records to and from parsed JSON values, for documents that are built or inspected before
// they become text (support reports, runtime history, the accepted-sequence file). Written out
// with JsonWriter::value, such a document lists every object's keys in ascending byte order,
// whatever the records' declaration order. Pure functions.
#pragma once

#include "records/json_record.h"
#include "records/json_value.h"

namespace zel::records {

template <class T>
RecordResult<T> read_json_value(const JsonValue& value) {
  return detail::read_root<T>(JsonDocument::from_value(value));
}

template <class T>
RecordResult<JsonValue> write_json_value(const T& value) {
  auto text = write_json_text(value);
  if (!text) return unexpected(std::move(text).error());
  return parse_json_value(*text);
}

}  // namespace zel::records
