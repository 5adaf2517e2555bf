// The parsed JSON value type, without the weight of the library header: objects are
// maps ordered by the bytes of their keys, and a key given twice keeps its last value.
// Used where JSON is built or inspected before it becomes text (support reports,
// runtime history, the accepted-sequence file). Not for secrets: its strings are not
// wiped. Code that works with a value's contents includes records/parsed_value.h.
#pragma once

#include <concepts>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "records/record_error.h"

namespace zel::records {

using JsonValue = nlohmann::json;

class JsonView;
class JsonWriter;

// A parsed value kept by a record as a member, so that the record's header needs only
// this one. Holds null unless given a value; copies are deep and compare by value.
class HeldJsonValue {
 public:
  HeldJsonValue();
  HeldJsonValue(JsonValue value);  // NOLINT: a held value stands wherever a value does
  HeldJsonValue(const HeldJsonValue& other);
  HeldJsonValue(HeldJsonValue&& other) noexcept;
  HeldJsonValue& operator=(const HeldJsonValue& other);
  HeldJsonValue& operator=(HeldJsonValue&& other) noexcept;
  ~HeldJsonValue();

  const JsonValue& get() const { return *value_; }
  JsonValue& get() { return *value_; }
  operator const JsonValue&() const { return *value_; }  // NOLINT: as above
  const JsonValue* operator->() const { return value_.get(); }

  friend bool operator==(const HeldJsonValue& a, const HeldJsonValue& b);

 private:
  std::unique_ptr<JsonValue> value_;  // never null
};

// A record member that holds whatever JSON value stood there (null included).
RecordResult<void> read_json(JsonView value, HeldJsonValue& out);
template <std::same_as<HeldJsonValue> T>
void write_json(JsonWriter& writer, const T& value);

// Declared here, defined in json_value.cc.
void write_held_json(JsonWriter& writer, const HeldJsonValue& value);
template <std::same_as<HeldJsonValue> T>
void write_json(JsonWriter& writer, const T& value) {
  write_held_json(writer, value);
}

}  // namespace zel::records
