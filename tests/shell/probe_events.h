// The probe's reports: each is a line "probe <json>" on the launcher probe's standard output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/display_session.h"

namespace zel::testing {

// The next report that `wanted` accepts; a page error on the way is a test failure. Null, with a
// failure naming `what` and the output so far, when none came before the deadline.
inline nlohmann::json wait_probe_report(ChildProcess& child, const std::function<bool(const nlohmann::json&)>& wanted,
                                        std::chrono::steady_clock::time_point deadline, std::string_view what) {
  while (auto line = child.wait_for("probe ", deadline)) {
    auto json = nlohmann::json::parse(line->substr(6));
    if (json["event"] == "error") ADD_FAILURE() << "page error: " << json.dump();
    if (wanted(json)) return json;
  }
  ADD_FAILURE() << "no " << what << "; output so far:\n" << child.joined();
  return nullptr;
}

// The next report whose event is `event`.
inline nlohmann::json wait_probe_event(ChildProcess& child, std::string_view event,
                                       std::chrono::steady_clock::time_point deadline) {
  return wait_probe_report(child, [event](const nlohmann::json& json) { return json["event"] == event; }, deadline,
                           std::string(event) + " event");
}

}  // namespace zel::testing
