// The recent Dota 2 and overlay states that a manual problem report carries: the
// lifecycle service builds a history as a parsed value, the problem report check reads
// the manual section back and tests it. Times are milliseconds on the monotonic clock
// since the lifecycle service was created, not Unix time. Plain values; the readers,
// writers and checks are pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/enumerations.h"
#include "records/json_record.h"

namespace zel::records {

inline constexpr std::size_t kMaxRuntimeEvents = 12;
inline constexpr std::uint64_t kMaxRuntimeHistoryMs = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kMaxManualDescriptionChars = 500;

// The Dota 2 states as the history spells them ("absent" where status records say
// "notRunning"). Carried as text: a history is read whatever it holds, then checked.
inline constexpr std::string_view kDotaAbsent = "absent";
inline constexpr std::string_view kDotaRunning = "running";
inline constexpr std::string_view kDotaUnavailable = "unavailable";

// One recorded state change.
struct Event {
  std::uint64_t at_ms = 0;
  std::string dota;
  OverlayStatus overlay = OverlayStatus::Stopped;
  friend bool operator==(const Event&, const Event&) = default;
};

struct RuntimeHistory {
  std::uint64_t captured_at_ms = 0;
  std::string dota;
  OverlayStatus overlay = OverlayStatus::Stopped;
  std::vector<Event> events;  // oldest first
  friend bool operator==(const RuntimeHistory&, const RuntimeHistory&) = default;
};

// The manual section of a problem report.
struct ManualDiagnostic {
  std::string description;
  RuntimeHistory runtime;
  friend bool operator==(const ManualDiagnostic&, const ManualDiagnostic&) = default;
};

constexpr auto json_layout(std::type_identity<Event>) {
  return record_layout<Event>("struct Event", field("atMs", &Event::at_ms), field("dota", &Event::dota),
                              field("overlay", &Event::overlay));
}

constexpr auto json_layout(std::type_identity<RuntimeHistory>) {
  return record_layout<RuntimeHistory>("struct RuntimeHistory", field("capturedAtMs", &RuntimeHistory::captured_at_ms),
                                       field("dota", &RuntimeHistory::dota), field("overlay", &RuntimeHistory::overlay),
                                       field("events", &RuntimeHistory::events));
}

constexpr auto json_layout(std::type_identity<ManualDiagnostic>) {
  return record_layout<ManualDiagnostic>("struct ManualDiagnostic",
                                         field("description", &ManualDiagnostic::description),
                                         field("runtime", &ManualDiagnostic::runtime));
}

// As object values: once written as text their keys come out in ascending byte order
// (capturedAtMs, dota, events, overlay; atMs, dota, overlay). Fails only for a Dota 2
// state that is not UTF-8 text.
RecordResult<JsonValue> runtime_history_to_value(const RuntimeHistory& history);
RecordResult<JsonValue> runtime_event_to_value(const Event& event);

RecordResult<ManualDiagnostic> deserialize_manual_diagnostic_content(const JsonValue& value);
RecordResult<RuntimeHistory> deserialize_runtime_history_content(const JsonValue& value);
RecordResult<Event> deserialize_runtime_event_content(const JsonValue& value);

// A history is valid when its time fits a double exactly, every Dota 2 state is one of
// the three texts, it holds at most 12 events, and their times never decrease nor pass
// the time of the snapshot.
bool runtime_history_valid(const RuntimeHistory& history);
// A manual section is valid when its history is, and its description holds at most 500
// characters, none of them a control character other than tab and line feed.
bool manual_diagnostic_valid(const ManualDiagnostic& manual);

}  // namespace zel::records
