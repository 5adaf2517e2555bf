/*
 * Moves runtime histories, single events and manual report sections between records and parsed
 * JSON values, and tests their content. Reading and testing are separate steps: the deserialize
 * functions don't call the validity functions, so a caller that needs a valid record must run the
 * check after the read.
 */
#include "records/runtime_history.h"

#include <algorithm>

#include "records/parsed_value.h"
#include "records/unicode_text.h"

namespace zel::records {
namespace {

bool is_dota_state(std::string_view text) {
  return text == kDotaAbsent || text == kDotaRunning || text == kDotaUnavailable;
}

// Works on decoded code points, not bytes. Carriage return is refused, so a description with CR LF
// line ends fails.
bool is_description_character(char32_t c) {
  if (c == U'\t' || c == U'\n') return true;
  return c >= 0x20 && !(c >= 0x7F && c <= 0x9F);
}

}  // namespace

RecordResult<JsonValue> runtime_history_to_value(const RuntimeHistory& history) { return write_json_value(history); }
RecordResult<JsonValue> runtime_event_to_value(const Event& event) { return write_json_value(event); }

RecordResult<ManualDiagnostic> deserialize_manual_diagnostic_content(const JsonValue& value) {
  return read_json_value<ManualDiagnostic>(value);
}

RecordResult<RuntimeHistory> deserialize_runtime_history_content(const JsonValue& value) {
  return read_json_value<RuntimeHistory>(value);
}

RecordResult<Event> deserialize_runtime_event_content(const JsonValue& value) { return read_json_value<Event>(value); }

bool runtime_history_valid(const RuntimeHistory& history) {
  if (history.captured_at_ms > kMaxRuntimeHistoryMs || !is_dota_state(history.dota)) return false;
  if (history.events.size() > kMaxRuntimeEvents) return false;
  // Starting at 0 lets the first event have any time up to the capture. Equal times pass: with a
  // capture at 100, events at 40, 40, 100 are valid and 40, 30 are not.
  std::uint64_t previous = 0;
  for (const Event& event : history.events) {
    if (!is_dota_state(event.dota) || event.at_ms > history.captured_at_ms || event.at_ms < previous) return false;
    previous = event.at_ms;
  }
  return true;
}

bool manual_diagnostic_valid(const ManualDiagnostic& manual) {
  if (!runtime_history_valid(manual.runtime)) return false;
  const std::optional<std::u32string> characters = decode_utf8(manual.description);
  // The limit counts code points: 500 two-byte characters fit although they take 1000 bytes.
  return characters && characters->size() <= kMaxManualDescriptionChars &&
         std::all_of(characters->begin(), characters->end(), is_description_character);
}

}  // namespace zel::records
