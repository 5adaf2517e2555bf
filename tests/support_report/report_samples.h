// Problem reports that pass the check, for tests to start from and spoil one detail at a time,
// written with the JSON library and handed to the launcher as text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zel::support_report::samples {

using Json = nlohmann::json;

inline constexpr const char* kAttemptId = "0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b";

inline Json launch_section() {
  return {{"reason", "originalProcessExited"},
          {"originalCode", "ZEL-LAUNCH-006"},
          {"exitCode", 1},
          {"originalDrained", true},
          {"diagnostic", {{"attemptId", kAttemptId}, {"stage", "running"}, {"cause", "unknown"}, {"elapsedMs", 1200}}}};
}

inline Json install_section() {
  return {{"reason", "storage"},
          {"releaseSequence", 7},
          {"jobGeneration", 3},
          {"receivedBytes", 10},
          {"expectedBytes", 20}};
}

// A report from an error card, with every optional section.
inline Json card_report() {
  return {{"schemaVersion", 2},
          {"launcherVersion", "0.2.67"},
          {"reportCreatedAt", "2026-12-13T10:00:00Z"},
          {"code", "ZEL-INSTALL-006"},
          {"overlayVersion", "0.2.15"},
          {"dota", "running"},
          {"launch", launch_section()},
          {"install", install_section()}};
}

inline Json runtime_event(std::uint64_t at_ms) {
  return {{"atMs", at_ms}, {"dota", "absent"}, {"overlay", "stopped"}};
}

inline Json runtime_section() {
  return {{"capturedAtMs", 5000},
          {"dota", "absent"},
          {"overlay", "stopped"},
          {"events", Json::array({runtime_event(1000), runtime_event(2000)})}};
}

inline Json manual_report(std::string description = "The overlay closes when a match starts.") {
  return {{"schemaVersion", 2},
          {"launcherVersion", "0.2.67"},
          {"reportCreatedAt", "2026-12-13T10:00:00.5Z"},
          {"code", "ZEL-REPORT-001"},
          {"dota", "absent"},
          {"manual", {{"description", std::move(description)}, {"runtime", runtime_section()}}}};
}

// `count` Cyrillic letters, two bytes each.
inline std::string cyrillic(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "ж";
  return text;
}

}  // namespace zel::support_report::samples
