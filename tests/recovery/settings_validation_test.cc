/*
 * Runs table rows and edge inputs through the checks that decide whether overlay settings are
 * accepted. A sample from settings() is the common start: a test bends one part of it and expects
 * a yes or no. The full document goes through overlay_settings_check, while
 * portable_settings_from_bytes parses raw bytes and returns a document without its machine keys,
 * as snapshot_settings_check wants it. The last test looks at how number text becomes a value.
 */
#include "recovery/settings_validation.h"

#include "recovery/settings_samples.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/json_values.h"

namespace zel::recovery {
namespace {

using records::JsonValue;
using testing::value_of;
using namespace samples;

// Calls make with 0 up to count - 1 in order, so a limit can be tried on both sides, as with 128
// and 129 widgets. A count of 0 gives an empty array, not null.
Json many(std::function<Json(int)> make, int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(make(i));
  return list;
}

// One row: change edits a fresh sample in place, and valid is the verdict expected afterwards.
struct Change {
  const char* name;
  std::function<void(Json&)> change;
  bool valid;
};

// Several rows sit on both sides of a limit, such as port 65535 accepted and 65536 refused, so
// that a shifted bound shows up. Some keys depend on each other: duration may replace durationMs,
// but both at once are refused.
TEST(OverlaySettingsCheck, AcceptsOnlyTheSchema) {
  const std::vector<Change> changes = {
      {"unchanged", [](Json&) {}, true},
      {"both durations", [](Json& s) { s["notifications"]["duration"] = 4; }, false},
      {"duration alone", [](Json& s) { s["notifications"].erase("durationMs"); s["notifications"]["duration"] = 4; }, true},
      {"port 0", [](Json& s) { s["localGsiPort"] = 0; }, false},
      {"port 1", [](Json& s) { s["localGsiPort"] = 1; }, true},
      {"port 65535", [](Json& s) { s["localGsiPort"] = 65535; }, true},
      {"port 65536", [](Json& s) { s["localGsiPort"] = 65536; }, false},
      {"port 8080.5", [](Json& s) { s["localGsiPort"] = 8080.5; }, false},
      {"no port", [](Json& s) { s.erase("localGsiPort"); }, false},
      {"128 widgets", [](Json& s) { s["widgets"] = many(widget, 128); }, true},
      {"129 widgets", [](Json& s) { s["widgets"] = many(widget, 129); }, false},
      {"32 timers", [](Json& s) { s["timers"] = many(timer, 32); }, true},
      {"33 timers", [](Json& s) { s["timers"] = many(timer, 33); }, false},
      {"a repeated metric", [](Json& s) { s["economyMetrics"] = Json::array({"kd", "kd"}); }, true},
      {"7 metrics", [](Json& s) { s["economyMetrics"] = {"kd", "gpm", "xpm", "kda", "netWorth", "kd", "kd"}; }, false},
      {"an unknown metric", [](Json& s) { s["economyMetrics"] = {"apm"}; }, false},
      {"metrics as text", [](Json& s) { s["economyMetrics"] = "kd"; }, false},
      {"a 512-byte label", [](Json& s) { s["timers"][0]["label"] = std::string(512, 'a'); }, true},
      {"a 513-byte label", [](Json& s) { s["timers"][0]["label"] = std::string(513, 'a'); }, false},
      {"a label with NUL", [](Json& s) { s["timers"][0]["label"] = std::string("a\0b", 3); }, false},
      {"a null label", [](Json& s) { s["timers"][0]["label"] = nullptr; }, false},
      {"x 1.5", [](Json& s) { s["widgets"][0]["x"] = 1.5; }, false},
      {"width -1", [](Json& s) { s["widgets"][0]["width"] = -1; }, false},
      {"x -20", [](Json& s) { s["notifications"]["x"] = -20; }, true},
      {"opacity 2e6", [](Json& s) { s["widgets"][0]["opacity"] = 2e6; }, false},
      {"opacity -1000000", [](Json& s) { s["widgets"][0]["opacity"] = -1'000'000; }, true},
      {"a number over a million under any key", [](Json& s) { s["snapGrid"] = 1'000'001; }, false},
      {"a widget without a timer", [](Json& s) { s["widgets"][0].erase("timerId"); }, true},
      {"dotaPath as text", [](Json& s) { s["dotaPath"] = "/games/dota"; }, true},
      {"an unknown top-level key", [](Json& s) { s["theme"] = "dark"; }, false},
      {"an unknown widget key", [](Json& s) { s["widgets"][0]["rotation"] = 0; }, false},
      {"an unknown layout key", [](Json& s) { s["timerSettings"]["layout"]["depth"] = 1; }, false},
      {"no sound in notifications", [](Json& s) { s["notifications"].erase("sound"); }, false},
      {"a hotkey missing a key", [](Json& s) { s["editModeHotkey"].erase("alt"); }, false},
      {"an object as hotKey", [](Json& s) { s["meta"]["hotKey"] = {{"code", "F8"}}; }, false},
      {"an array as sections", [](Json& s) { s["builds"]["sections"] = Json::array(); }, false},
      {"widgets as an object", [](Json& s) { s["widgets"] = Json::object(); }, false},
      {"timers as null", [](Json& s) { s["timers"] = nullptr; }, false},
      {"a widget holding an array", [](Json& s) { s["widgets"][0]["type"] = Json::array(); }, false},
      {"editMode as text", [](Json& s) { s["editMode"] = "false"; }, false},
      {"a boolean as text", [](Json& s) { s["counterpick"]["showHint"] = "yes"; }, false},
      {"a language as a number", [](Json& s) { s["language"] = 1; }, false},
  };
  for (const Change& c : changes) {
    Json document = settings();
    c.change(document);
    EXPECT_EQ(overlay_settings_check(value_of(document)), c.valid) << c.name;
  }
  EXPECT_FALSE(overlay_settings_check(JsonValue::array()));
}

// The second argument lists the keys an object may have, the third those it must have. A key
// outside the first list or one missing from the third argument's list is enough to refuse.
TEST(SettingsObjectCheck, SplitsTheWordListsAtWhiteSpace) {
  const JsonValue value = JsonValue::object({{"a", true}, {"b", 1}});
  // Tabs, line breaks and doubled spaces part words without yielding empty ones: a, b and c are
  // allowed here, a and b required. The allowed c may be absent.
  EXPECT_TRUE(settings_object_check(value, " a\tb\n c ", "a  b"));
  EXPECT_TRUE(settings_object_check(value, "a b", ""));
  EXPECT_FALSE(settings_object_check(value, "a", ""));
  EXPECT_FALSE(settings_object_check(value, "a b c", "c"));
  EXPECT_FALSE(settings_object_check(JsonValue::array(), "a", ""));
}

TEST(PortableSettings, DropTheMachineKeysOfAValidDocument) {
  const std::string text = settings().dump();
  // The span borrows the buffer of text, which has to stay alive and unchanged during the call.
  const auto portable = portable_settings_from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(portable);
  EXPECT_FALSE(portable->contains("editMode"));
  EXPECT_FALSE(portable->contains("localGsiPort"));
  EXPECT_FALSE(portable->contains("dotaPath"));
  EXPECT_EQ(*portable->find("widgets"), value_of(settings()["widgets"]));
  EXPECT_TRUE(snapshot_settings_check(*portable));

  // One machine key put back is enough for a refusal, so a full document does not pass as a
  // portable one.
  JsonValue with_machine_key = *portable;
  with_machine_key.set("editMode", true);
  EXPECT_FALSE(snapshot_settings_check(with_machine_key));
  JsonValue broken = *portable;
  broken.erase("timers");
  EXPECT_FALSE(snapshot_settings_check(broken));
  EXPECT_FALSE(snapshot_settings_check(JsonValue("settings")));
}

TEST(PortableSettings, RefuseWhatIsNoValidDocument) {
  const auto from = [](const std::string& text) {
    return portable_settings_from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  std::string padded = settings().dump();
  EXPECT_TRUE(from(padded));
  // This pads only while the sample is shorter than kMaxSettingsBytes; a longer one would be cut
  // and fail to parse. Trailing spaces are valid JSON white space, so exactly the limit passes and
  // one byte more is refused.
  padded.resize(kMaxSettingsBytes, ' ');
  EXPECT_TRUE(from(padded));
  padded.push_back(' ');
  EXPECT_FALSE(from(padded));
  EXPECT_FALSE(from("{"));
  EXPECT_FALSE(from("[]"));
  // Cutting the last brace and appending a second snapGrid with its own brace gives text that
  // differs from the accepted sample just by that added key.
  const std::string twice = settings().dump();
  EXPECT_FALSE(from(twice.substr(0, twice.size() - 1) + R"(,"snapGrid":8})")) << "a key given twice";
}

TEST(SettingsValueFromText, NumbersReadAsTheirNearestDouble) {
  // 1e-400 is too small for a double and becomes 0, while 4.9e-324 rounds to the smallest positive
  // double and stays above 0.
  const auto tiny = settings_value_from_text(R"({"opacity":1e-400,"scale":4.9e-324})");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->find("opacity")->number(), 0.0);
  EXPECT_GT(tiny->find("scale")->number(), 0.0);
  // Overflow is not treated like underflow: 1e400 has no finite double near it, so the text is
  // refused.
  EXPECT_FALSE(settings_value_from_text(R"({"opacity":1e400})"));
  const auto integers = settings_value_from_text(R"({"x":-20,"y":20,"z":1.0})");
  ASSERT_TRUE(integers);
  // The kind follows how the number is written: a minus sign gives Negative, plain digits
  // Unsigned, and 1.0 stays Float although its value is whole.
  EXPECT_EQ(integers->find("x")->kind(), JsonValue::Kind::Negative);
  EXPECT_EQ(integers->find("y")->kind(), JsonValue::Kind::Unsigned);
  EXPECT_EQ(integers->find("z")->kind(), JsonValue::Kind::Float);
}

}  // namespace
}  // namespace zel::recovery
