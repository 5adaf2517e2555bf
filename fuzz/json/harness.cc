// The strict JSON reader under every record and every parsed value: a text in, a document or a
// refusal out. An accepted document is walked whole, so a node whose offsets point outside the
// document's storage shows as an out-of-bounds read. What must hold for any text:
// - the parsed value accepts exactly what the document accepts;
// - round trip: the value written and read again is the same value, and writes the same bytes;
// - second opinion: a text the reader accepts the JSON library accepts too, as the same value
//   (the library is the stricter reader's check, never part of the launcher).
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "records/json_document.h"
#include "records/json_value.h"
#include "records/json_writer.h"

namespace {

using zel::records::JsonKind;
using zel::records::JsonValue;
using zel::records::JsonView;

std::size_t walk(JsonView value) {
  std::size_t bytes = value.key().size();
  switch (value.kind()) {
    case JsonKind::Null:
      break;
    case JsonKind::Boolean:
      bytes += value.boolean();
      break;
    case JsonKind::Unsigned:
      bytes += value.unsigned_value() & 1;
      break;
    case JsonKind::Negative:
      bytes += value.negative_value() & 1;
      break;
    case JsonKind::OutOfRangeInteger:
    case JsonKind::Float:
      bytes += zel::records::json_number_value(value.text()).has_value();
      [[fallthrough]];
    case JsonKind::String:
      bytes += value.text().size();
      break;
    case JsonKind::Array:
    case JsonKind::Object:
      for (JsonView child : value.children()) {
        bytes += walk(child);
        if (value.kind() == JsonKind::Object) bytes += value.find(child.key()).has_value();
      }
      break;
  }
  return bytes;
}

std::string written(const JsonValue& value) {
  zel::records::JsonWriter writer;
  writer.value(value);
  auto text = std::move(writer).take_text();
  if (!text) std::abort();  // every value the reader gives can be written
  return std::move(*text);
}

// The same JSON value in both models. The reader nests at most 128 levels, so this walk does too.
bool same(const JsonValue& ours, const nlohmann::json& theirs) {
  switch (ours.kind()) {
    case JsonValue::Kind::Null:
      return theirs.is_null();
    case JsonValue::Kind::Boolean:
      return theirs.is_boolean() && theirs.get<bool>() == ours.boolean();
    case JsonValue::Kind::Unsigned:
      // "-0" is an integer 0 to the library and an unsigned 0 to us.
      if (theirs.is_number_unsigned()) return theirs.get<std::uint64_t>() == ours.unsigned_value();
      return theirs.is_number_integer() && theirs.get<std::int64_t>() == 0 && ours.unsigned_value() == 0;
    case JsonValue::Kind::Negative:
      return theirs.is_number_integer() && !theirs.is_number_unsigned() &&
             theirs.get<std::int64_t>() == ours.negative_value();
    case JsonValue::Kind::Float: {
      if (!theirs.is_number_float()) return false;
      const double a = ours.number(), b = theirs.get<double>();
      return a == b && std::signbit(a) == std::signbit(b);
    }
    case JsonValue::Kind::String:
      return theirs.is_string() && theirs.get_ref<const std::string&>() == ours.string();
    case JsonValue::Kind::Array: {
      if (!theirs.is_array() || theirs.size() != ours.size()) return false;
      for (std::size_t i = 0; i < ours.size(); ++i)
        if (!same(ours.elements()[i], theirs[i])) return false;
      return true;
    }
    case JsonValue::Kind::Object: {
      // Both keep each key once in ascending byte order.
      if (!theirs.is_object() || theirs.size() != ours.size()) return false;
      auto member = ours.members().begin();
      for (const auto& [key, value] : theirs.items()) {
        if (key != member->key || !same(member->value, value)) return false;
        ++member;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

ZEL_FUZZ_TARGET("json", 65'536) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto document = zel::records::JsonDocument::parse(text);
  auto value = zel::records::parse_json_value(text);
  if (document.has_value() != value.has_value()) std::abort();
  if (!document) return zel::fuzz::Verdict::Refused;
  volatile std::size_t sink = walk(document->root());
  (void)sink;

  const std::string once = written(*value);
  const auto again = zel::records::parse_json_value(once);
  if (!again || *again != *value || written(*again) != once) std::abort();

  const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (theirs.is_discarded() || !same(*value, theirs)) std::abort();
  return zel::fuzz::Verdict::Accepted;
}
