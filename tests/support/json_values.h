// Parsed JSON values for tests: fixtures are written with the JSON library, whose initializer
// lists read well in tables of cases, and handed to the launcher's own value type through text,
// read by the strict reader as the launcher reads every text.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "records/json_value.h"
#include "records/json_writer.h"

namespace zel::testing {

inline records::JsonValue value_from_text(std::string_view text) {
  auto value = records::parse_json_value(text);
  if (!value) throw std::runtime_error("fixture is no JSON: " + value.error().message);
  return std::move(*value);
}

inline records::JsonValue value_of(const nlohmann::json& fixture) { return value_from_text(fixture.dump()); }

// The value's compact text, as the launcher writes it.
inline std::string text_of(const records::JsonValue& value) {
  records::JsonWriter writer;
  writer.value(value);
  auto text = std::move(writer).take_text();
  if (!text) throw std::runtime_error("value cannot be written: " + text.error().message);
  return std::move(*text);
}

}  // namespace zel::testing
