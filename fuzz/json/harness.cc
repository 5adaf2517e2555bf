// The strict JSON reader under every record: a text in, a document or a refusal out. An
// accepted document is walked whole, so a node whose offsets point outside the document's
// storage shows as an out-of-bounds read.
#include <string_view>

#include "fuzz_target.h"
#include "records/json_document.h"

namespace {

using zel::records::JsonKind;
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

}  // namespace

ZEL_FUZZ_TARGET("json", 65'536) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto document = zel::records::JsonDocument::parse(text);
  if (!document) return zel::fuzz::Verdict::Refused;
  volatile std::size_t sink = walk(document->root());
  (void)sink;
  return zel::fuzz::Verdict::Accepted;
}
