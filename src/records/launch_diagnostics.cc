/*
 * Moves launch attempts, failures and journal events between their records and JSON. Most
 * functions here only name a template instance over the layouts in the header, so keys, their
 * order and what may be absent are decided there. Written out by hand are the identity's text form
 * and the bound on elapsed time, which the diagnostic's layout names as its field check.
 */
#include "records/launch_diagnostics.h"

#include "records/parsed_value.h"
#include "storage/random_id.h"

namespace zel::records {

RecordResult<void> read_json(JsonView value, AttemptId& out) {
  if (value.kind() != JsonKind::String) return unexpected(invalid_type(value, "a UUID string"));
  const std::optional<Uuid> uuid = uuid_parse_any_form(value.text());
  if (!uuid) return unexpected(RecordError{RecordErrorKind::InvalidValue, "invalid UUID text"});
  // Writing the UUID back and comparing refuses a text that parses but is spelled differently from
  // what write_json produces; out is still untouched then.
  if (storage::uuid_text(*uuid) != value.text())
    return unexpected(RecordError{RecordErrorKind::InvalidValue, "noncanonical diagnostic identity"});
  out.bytes = *uuid;
  return {};
}

void write_json(JsonWriter& writer, const AttemptId& id) { writer.string(storage::uuid_text(id.bytes)); }

RecordResult<void> check_diagnostic_elapsed(const std::uint32_t& elapsed_ms) {
  // The bound itself passes: 86,400,000 is accepted, 86,400,001 is not.
  if (elapsed_ms > kMaxDiagnosticElapsedMs)
    return unexpected(RecordError{RecordErrorKind::InvalidValue, "elapsed time exceeds diagnostic bound"});
  return {};
}

RecordResult<Document> deserialize_document(std::string_view text) { return read_json_text<Document>(text); }

void write_diagnostic_event(JsonWriter& writer, const DiagnosticEvent& event) { write_value(writer, event); }
void write_app_event(JsonWriter& writer, const AppEvent& event) { write_value(writer, event); }
void write_app_launch_failure(JsonWriter& writer, const AppLaunchFailure& failure) { write_value(writer, failure); }
void write_app_launch_diagnostic(JsonWriter& writer, const AppLaunchDiagnostic& diagnostic) {
  write_value(writer, diagnostic);
}

RecordResult<JsonValue> app_launch_failure_to_value(const AppLaunchFailure& failure) {
  // Goes through text that is parsed again, so an error can come from either step.
  return write_json_value(failure);
}
RecordResult<JsonValue> app_launch_diagnostic_to_value(const AppLaunchDiagnostic& diagnostic) {
  return write_json_value(diagnostic);
}

RecordResult<AppLaunchFailure> deserialize_app_launch_failure_content(const JsonValue& value) {
  return read_json_value<AppLaunchFailure>(value);
}

RecordResult<AppLaunchDiagnostic> deserialize_app_launch_diagnostic_content(const JsonValue& value) {
  return read_json_value<AppLaunchDiagnostic>(value);
}

}  // namespace zel::records
