// Overlay settings documents that pass the schema, for tests to start from, written with the
// JSON library and handed to the launcher as text (support/json_values.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zel::recovery::samples {

using Json = nlohmann::json;

// Braces holding pairs that start with a string become a JSON object. The index only sets the id,
// so widget(1) is "w1" and several widgets can differ by id alone. A null timerId leaves the
// widget unlinked to a timer.
inline Json widget(int i) {
  return {{"widgetId", "w" + std::to_string(i)},
          {"type", "timer"},
          {"timerId", nullptr},
          {"x", -20},
          {"y", 40},
          {"width", 200},
          {"height", 80},
          {"opacity", 0.5},
          {"scale", 1},
          {"locked", false},
          {"visible", true}};
}

// Ids follow the same pattern as widgets with another prefix, so timer(1) is "t1".
inline Json timer(int i) {
  return {{"id", "t" + std::to_string(i)},
          {"label", "Rune"},
          {"icon", "rune"},
          {"startAtSeconds", 0},
          {"periodSeconds", 120},
          {"enabled", true},
          {"notificationSeconds", 15}};
}

// Each call builds a new document, so a test can change or erase members without affecting others.
// The backup tests rely on some values: a snapGrid of 8 and the presence of editMode, localGsiPort
// and dotaPath, which they strip to get portable settings.
inline Json settings() {
  return {{"editMode", false},
          {"snapGrid", 8},
          {"localGsiPort", 31978},
          {"dotaPath", nullptr},
          {"language", "ru"},
          {"widgets", Json::array({widget(1)})},
          {"timers", Json::array({timer(1)})},
          {"economyMetrics", Json::array({"kd", "gpm"})},
          {"notifications", {{"opacity", 0.9}, {"sound", true}, {"x", 10}, {"y", 10}, {"durationMs", 4000}}},
          {"editModeHotkey", {{"code", "KeyE"}, {"label", "E"}, {"ctrl", true}, {"shift", false}, {"alt", false}}},
          {"timerSettings", {{"iconStyle", "round"}, {"layout", {{"startX", -5}, {"columns", 2}}}}},
          {"builds", {{"sections", {{"talents", true}}}, {"holdKey", "Alt"}}},
          {"meta", {{"hotKey", "F8"}}},
          {"counterpick", {{"enabled", true}}},
          {"presentation", {{"hideWhenDotaInactive", true}}}};
}

}  // namespace zel::recovery::samples
