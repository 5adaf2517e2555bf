#include "recovery/settings_validation.h"

#include "recovery/settings_samples.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zel::recovery {
namespace {

using records::JsonValue;
using namespace samples;

JsonValue many(std::function<JsonValue(int)> make, int count) {
  JsonValue list = JsonValue::array();
  for (int i = 0; i < count; ++i) list.push_back(make(i));
  return list;
}

struct Change {
  const char* name;
  std::function<void(JsonValue&)> change;
  bool valid;
};

TEST(OverlaySettingsCheck, AcceptsOnlyTheSchema) {
  const std::vector<Change> changes = {
      {"unchanged", [](JsonValue&) {}, true},
      {"both durations", [](JsonValue& s) { s["notifications"]["duration"] = 4; }, false},
      {"duration alone", [](JsonValue& s) { s["notifications"].erase("durationMs"); s["notifications"]["duration"] = 4; }, true},
      {"port 0", [](JsonValue& s) { s["localGsiPort"] = 0; }, false},
      {"port 1", [](JsonValue& s) { s["localGsiPort"] = 1; }, true},
      {"port 65535", [](JsonValue& s) { s["localGsiPort"] = 65535; }, true},
      {"port 65536", [](JsonValue& s) { s["localGsiPort"] = 65536; }, false},
      {"port 8080.5", [](JsonValue& s) { s["localGsiPort"] = 8080.5; }, false},
      {"no port", [](JsonValue& s) { s.erase("localGsiPort"); }, false},
      {"128 widgets", [](JsonValue& s) { s["widgets"] = many(widget, 128); }, true},
      {"129 widgets", [](JsonValue& s) { s["widgets"] = many(widget, 129); }, false},
      {"32 timers", [](JsonValue& s) { s["timers"] = many(timer, 32); }, true},
      {"33 timers", [](JsonValue& s) { s["timers"] = many(timer, 33); }, false},
      {"a repeated metric", [](JsonValue& s) { s["economyMetrics"] = JsonValue::array({"kd", "kd"}); }, true},
      {"7 metrics", [](JsonValue& s) { s["economyMetrics"] = {"kd", "gpm", "xpm", "kda", "netWorth", "kd", "kd"}; }, false},
      {"an unknown metric", [](JsonValue& s) { s["economyMetrics"] = {"apm"}; }, false},
      {"metrics as text", [](JsonValue& s) { s["economyMetrics"] = "kd"; }, false},
      {"a 512-byte label", [](JsonValue& s) { s["timers"][0]["label"] = std::string(512, 'a'); }, true},
      {"a 513-byte label", [](JsonValue& s) { s["timers"][0]["label"] = std::string(513, 'a'); }, false},
      {"a label with NUL", [](JsonValue& s) { s["timers"][0]["label"] = std::string("a\0b", 3); }, false},
      {"a null label", [](JsonValue& s) { s["timers"][0]["label"] = nullptr; }, false},
      {"x 1.5", [](JsonValue& s) { s["widgets"][0]["x"] = 1.5; }, false},
      {"width -1", [](JsonValue& s) { s["widgets"][0]["width"] = -1; }, false},
      {"x -20", [](JsonValue& s) { s["notifications"]["x"] = -20; }, true},
      {"opacity 2e6", [](JsonValue& s) { s["widgets"][0]["opacity"] = 2e6; }, false},
      {"opacity -1000000", [](JsonValue& s) { s["widgets"][0]["opacity"] = -1'000'000; }, true},
      {"a number over a million under any key", [](JsonValue& s) { s["snapGrid"] = 1'000'001; }, false},
      {"a widget without a timer", [](JsonValue& s) { s["widgets"][0].erase("timerId"); }, true},
      {"dotaPath as text", [](JsonValue& s) { s["dotaPath"] = "/games/dota"; }, true},
      {"an unknown top-level key", [](JsonValue& s) { s["theme"] = "dark"; }, false},
      {"an unknown widget key", [](JsonValue& s) { s["widgets"][0]["rotation"] = 0; }, false},
      {"an unknown layout key", [](JsonValue& s) { s["timerSettings"]["layout"]["depth"] = 1; }, false},
      {"no sound in notifications", [](JsonValue& s) { s["notifications"].erase("sound"); }, false},
      {"a hotkey missing a key", [](JsonValue& s) { s["editModeHotkey"].erase("alt"); }, false},
      {"an object as hotKey", [](JsonValue& s) { s["meta"]["hotKey"] = {{"code", "F8"}}; }, false},
      {"an array as sections", [](JsonValue& s) { s["builds"]["sections"] = JsonValue::array(); }, false},
      {"widgets as an object", [](JsonValue& s) { s["widgets"] = JsonValue::object(); }, false},
      {"timers as null", [](JsonValue& s) { s["timers"] = nullptr; }, false},
      {"a widget holding an array", [](JsonValue& s) { s["widgets"][0]["type"] = JsonValue::array(); }, false},
      {"editMode as text", [](JsonValue& s) { s["editMode"] = "false"; }, false},
      {"a boolean as text", [](JsonValue& s) { s["counterpick"]["showHint"] = "yes"; }, false},
      {"a language as a number", [](JsonValue& s) { s["language"] = 1; }, false},
  };
  for (const Change& c : changes) {
    JsonValue document = settings();
    c.change(document);
    EXPECT_EQ(overlay_settings_check(document), c.valid) << c.name;
  }
  EXPECT_FALSE(overlay_settings_check(JsonValue::array()));
}

TEST(SettingsObjectCheck, SplitsTheWordListsAtWhiteSpace) {
  const JsonValue value = {{"a", true}, {"b", 1}};
  EXPECT_TRUE(settings_object_check(value, " a\tb\n c ", "a  b"));
  EXPECT_TRUE(settings_object_check(value, "a b", ""));
  EXPECT_FALSE(settings_object_check(value, "a", ""));
  EXPECT_FALSE(settings_object_check(value, "a b c", "c"));
  EXPECT_FALSE(settings_object_check(JsonValue::array(), "a", ""));
}

TEST(PortableSettings, DropTheMachineKeysOfAValidDocument) {
  const std::string text = settings().dump();
  const auto portable = portable_settings_from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(portable);
  EXPECT_FALSE(portable->contains("editMode"));
  EXPECT_FALSE(portable->contains("localGsiPort"));
  EXPECT_FALSE(portable->contains("dotaPath"));
  EXPECT_EQ((*portable)["widgets"], settings()["widgets"]);
  EXPECT_TRUE(snapshot_settings_check(*portable));

  JsonValue with_machine_key = *portable;
  with_machine_key["editMode"] = true;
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
  padded.resize(kMaxSettingsBytes, ' ');
  EXPECT_TRUE(from(padded));
  padded.push_back(' ');
  EXPECT_FALSE(from(padded));
  EXPECT_FALSE(from("{"));
  EXPECT_FALSE(from("[]"));
  const std::string twice = settings().dump();
  EXPECT_FALSE(from(twice.substr(0, twice.size() - 1) + R"(,"snapGrid":8})")) << "a key given twice";
}

TEST(SettingsValueFromText, NumbersReadAsTheirNearestDouble) {
  const auto tiny = settings_value_from_text(R"({"opacity":1e-400,"scale":4.9e-324})");
  ASSERT_TRUE(tiny);
  EXPECT_EQ((*tiny)["opacity"].get<double>(), 0.0);
  EXPECT_GT((*tiny)["scale"].get<double>(), 0.0);
  EXPECT_FALSE(settings_value_from_text(R"({"opacity":1e400})"));
  const auto integers = settings_value_from_text(R"({"x":-20,"y":20,"z":1.0})");
  ASSERT_TRUE(integers);
  EXPECT_TRUE((*integers)["x"].is_number_integer());
  EXPECT_TRUE((*integers)["y"].is_number_unsigned());
  EXPECT_TRUE((*integers)["z"].is_number_float());
}

}  // namespace
}  // namespace zel::recovery
