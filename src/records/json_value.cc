#include "records/json_value.h"

#include "records/parsed_value.h"

namespace zel::records {

HeldJsonValue::HeldJsonValue() : value_(std::make_unique<JsonValue>()) {}
HeldJsonValue::HeldJsonValue(JsonValue value) : value_(std::make_unique<JsonValue>(std::move(value))) {}
HeldJsonValue::HeldJsonValue(const HeldJsonValue& other) : value_(std::make_unique<JsonValue>(*other.value_)) {}
// A moved-from value holds null again, never nothing.
HeldJsonValue::HeldJsonValue(HeldJsonValue&& other) noexcept
    : value_(std::make_unique<JsonValue>(std::move(*other.value_))) {}
HeldJsonValue& HeldJsonValue::operator=(const HeldJsonValue& other) {
  *value_ = *other.value_;
  return *this;
}
HeldJsonValue& HeldJsonValue::operator=(HeldJsonValue&& other) noexcept {
  *value_ = std::move(*other.value_);
  return *this;
}
HeldJsonValue::~HeldJsonValue() = default;

bool operator==(const HeldJsonValue& a, const HeldJsonValue& b) { return *a.value_ == *b.value_; }

RecordResult<void> read_json(JsonView value, HeldJsonValue& out) { return read_json(value, out.get()); }

void write_held_json(JsonWriter& writer, const HeldJsonValue& value) { writer.value(value.get()); }

}  // namespace zel::records
