// What the launcher knows about a launch of the overlay: one attempt's diagnostic, the
// failure of a launch, and the entries of the install diagnostics journal that carry
// them. The launch code fills them, the lifecycle service keeps the last failure, the
// install engine journals them and problem reports embed a failure. Plain values; the
// readers and writers are pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/enumerations.h"
#include "records/json_record.h"
#include "records/uuid_text.h"

namespace zel::records {

inline constexpr std::uint32_t kMaxDiagnosticElapsedMs = 86'400'000;  // one day

// A launch attempt's identity, written only in canonical UUID text. Read from text that
// names a UUID in another form, it fails as "noncanonical diagnostic identity", so a
// stored identity always compares byte for byte.
struct AttemptId {
  Uuid bytes{};
  friend bool operator==(const AttemptId&, const AttemptId&) = default;
};
RecordResult<void> read_json(JsonView value, AttemptId& out);
void write_json(JsonWriter& writer, const AttemptId& id);

struct AppLaunchDiagnostic {
  AttemptId attempt_id;
  AppLaunchStage stage = AppLaunchStage::Reservation;
  AppLaunchCause cause = AppLaunchCause::Unknown;
  std::uint32_t elapsed_ms = 0;  // at most kMaxDiagnosticElapsedMs; the producers cap it
  friend bool operator==(const AppLaunchDiagnostic&, const AppLaunchDiagnostic&) = default;
};

struct AppLaunchFailure {
  AppLaunchReason reason = AppLaunchReason::Interrupted;
  std::optional<std::uint32_t> exit_code;
  bool original_drained = false;
  std::optional<AppLaunchDiagnostic> diagnostic;
  friend bool operator==(const AppLaunchFailure&, const AppLaunchFailure&) = default;
};

// The launch payload of a journal entry.
struct AppEvent {
  AppLaunchDiagnostic diagnostic;
  std::optional<AppLaunchFailure> failure;
  friend bool operator==(const AppEvent&, const AppEvent&) = default;
};

struct DiagnosticEvent {
  std::uint64_t unix_ms = 0;
  DiagnosticStage stage = DiagnosticStage::Started;
  std::optional<DiagnosticCode> code;
  std::optional<AppEvent> app_launch;
  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;
};

// The whole journal file. The journal keeps its own limits (version, count, size); the
// reader takes any version and any number of events.
struct Document {
  std::uint8_t schema_version = 0;
  std::vector<DiagnosticEvent> events;  // oldest first
  friend bool operator==(const Document&, const Document&) = default;
};

RecordResult<void> check_diagnostic_elapsed(const std::uint32_t& elapsed_ms);

constexpr auto json_layout(std::type_identity<AppLaunchDiagnostic>) {
  return record_layout<AppLaunchDiagnostic>(
      "struct AppLaunchDiagnostic", field("attemptId", &AppLaunchDiagnostic::attempt_id),
      field("stage", &AppLaunchDiagnostic::stage), field("cause", &AppLaunchDiagnostic::cause),
      checked_field("elapsedMs", &AppLaunchDiagnostic::elapsed_ms, &check_diagnostic_elapsed));
}

// Keys it does not know are skipped: a failure written by a newer launcher still reads.
constexpr auto json_layout(std::type_identity<AppLaunchFailure>) {
  return record_layout_skipping_unknown_keys<AppLaunchFailure>(
      "struct AppLaunchFailure", field("reason", &AppLaunchFailure::reason),
      optional_field("exitCode", &AppLaunchFailure::exit_code, WhenNone::WriteNull),
      field("originalDrained", &AppLaunchFailure::original_drained),
      trailing_optional_field("diagnostic", &AppLaunchFailure::diagnostic));
}

constexpr auto json_layout(std::type_identity<AppEvent>) {
  return record_layout<AppEvent>("struct AppEvent", field("diagnostic", &AppEvent::diagnostic),
                                 optional_field("failure", &AppEvent::failure));
}

constexpr auto json_layout(std::type_identity<DiagnosticEvent>) {
  return record_layout<DiagnosticEvent>("struct DiagnosticEvent", field("unixMs", &DiagnosticEvent::unix_ms),
                                        field("stage", &DiagnosticEvent::stage),
                                        optional_field("code", &DiagnosticEvent::code),
                                        trailing_optional_field("appLaunch", &DiagnosticEvent::app_launch));
}

constexpr auto json_layout(std::type_identity<Document>) {
  return record_layout<Document>("struct Document", field("schemaVersion", &Document::schema_version),
                                 field("events", &Document::events));
}

// The whole text of "install-diagnostics.v1.json"; only white space may follow.
RecordResult<Document> deserialize_document(std::string_view text);

// Compact text, appended to the writer: keys in declaration order, `exitCode` always
// (null when unknown), other absent optional keys left out.
void write_diagnostic_event(JsonWriter& writer, const DiagnosticEvent& event);
void write_app_event(JsonWriter& writer, const AppEvent& event);
void write_app_launch_failure(JsonWriter& writer, const AppLaunchFailure& failure);
void write_app_launch_diagnostic(JsonWriter& writer, const AppLaunchDiagnostic& diagnostic);

// Parsed values, for problem reports: the same keys, listed in ascending byte order once
// the value becomes text.
RecordResult<JsonValue> app_launch_failure_to_value(const AppLaunchFailure& failure);
RecordResult<JsonValue> app_launch_diagnostic_to_value(const AppLaunchDiagnostic& diagnostic);
RecordResult<AppLaunchFailure> deserialize_app_launch_failure_content(const JsonValue& value);
RecordResult<AppLaunchDiagnostic> deserialize_app_launch_diagnostic_content(const JsonValue& value);

}  // namespace zel::records
