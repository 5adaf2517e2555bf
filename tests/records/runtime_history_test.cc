/*
 * Checks runtime histories, and the manual diagnostics that carry one, in two separate stages. The
 * validity tests take records already built and judge event count, order, times, state words and
 * the characters of a description. The value tests write a history to a JSON value, read it back,
 * and pin the message for each shape the reader refuses. The reader does not judge the `dota`
 * word, so a record that was read without error can still be invalid.
 */
#include "records/runtime_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.h"
#include "records/parsed_value.h"
#include "support/json_values.h"

namespace zel::records {
namespace {

// The snapshot's own states are valid, so a verdict in these tests turns on the events or the time
// passed in. With the default time of 1000, an event may be stamped 1000 at the latest.
RuntimeHistory history_with(std::vector<Event> events, std::uint64_t captured_at_ms = 1000) {
  return RuntimeHistory{captured_at_ms, "running", OverlayStatus::Running, std::move(events)};
}

TEST(RuntimeHistoryValidity, HoldsTheBoundsOfTheHistory) {
  const Event early{10, "absent", OverlayStatus::Stopped};
  const Event late{900, "running", OverlayStatus::Starting};
  struct Case {
    std::string name;
    RuntimeHistory history;
    bool valid;
  };
  // The limits are tried from both sides: 12 events pass and 13 fail, an event at 1000 passes and
  // one at 1001 fails. Times may repeat but not go back, so 900 then 900 passes and 900 then 10
  // fails. Because equal times are fine, repeating `early` varies only the count.
  const std::vector<Case> cases = {
      {"empty at time zero, both unavailable", RuntimeHistory{0, "unavailable", OverlayStatus::Unavailable, {}}, true},
      {"twelve events", history_with(std::vector<Event>(12, early)), true},
      {"thirteen events", history_with(std::vector<Event>(13, early)), false},
      {"events in order", history_with({early, late}), true},
      {"two events at the same time", history_with({late, late}), true},
      {"an event before the one before it", history_with({late, early}), false},
      {"an event after the snapshot", history_with({Event{1001, "running", OverlayStatus::Running}}), false},
      {"an event at the snapshot", history_with({Event{1000, "running", OverlayStatus::Running}}), true},
      {"largest exact time", history_with({}, kMaxRuntimeHistoryMs), true},
      {"one past the largest exact time", history_with({}, kMaxRuntimeHistoryMs + 1), false},
      {"status record's word for not running", history_with({Event{5, "notRunning", OverlayStatus::Stopped}}), false},
      {"unknown state of the snapshot", RuntimeHistory{0, "Running", OverlayStatus::Running, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime_history_valid(c.history), c.valid);
  }
}

TEST(ManualDiagnosticValidity, CountsCharactersAndRefusesControlCharacters) {
  struct Case {
    std::string name;
    std::string description;
    bool valid;
  };
  std::string five_hundred_two_byte;
  // Each step adds one character of two bytes, so the text has 500 characters in 1000 bytes and a
  // limit counted in bytes would refuse it. One more `a` makes 501 characters, which fails.
  for (int i = 0; i < 500; ++i) five_hundred_two_byte += "\xC3\xA9";
  // Tab and line feed pass although they are control characters. U+0085 and U+00A0 both start with
  // the byte C2, but only the first is a control character, so the check has to look at whole
  // characters and not at lead bytes.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"500 characters in 1000 bytes", five_hundred_two_byte, true},
      {"501 characters", five_hundred_two_byte + "a", false},
      {"tab and line feed", "first\tline\nsecond", true},
      {"carriage return", "line\r\n", false},
      {"delete", "a\x7F", false},
      {"next line U+0085", "a\xC2\x85", false},
      {"no-break space U+00A0", "a\xC2\xA0", true},
      {"not UTF-8", "a\xC3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manual_diagnostic_valid(ManualDiagnostic{c.description, history_with({})}), c.valid);
  }
  // An empty description is valid by itself, so the refusal here can come only from the history's
  // time.
  EXPECT_FALSE(manual_diagnostic_valid(ManualDiagnostic{"", history_with({}, kMaxRuntimeHistoryMs + 1)}));
}

TEST(RuntimeHistoryValue, ListsKeysInByteOrderAndReadsBack) {
  const RuntimeHistory history =
      history_with({Event{10, "absent", OverlayStatus::Stopped}, Event{20, "running", OverlayStatus::Starting}});
  const auto value = runtime_history_to_value(history);
  ASSERT_TRUE(value.has_value());
  // Written keys are sorted, which puts `events` before `overlay`. The array form goes by position
  // instead, with the overlay state third and the events last, as the next test shows.
  EXPECT_EQ(zel::testing::text_of(*value),
            R"({"capturedAtMs":1000,"dota":"running","events":[{"atMs":10,"dota":"absent","overlay":"stopped"},)"
            R"({"atMs":20,"dota":"running","overlay":"starting"}],"overlay":"running"})");
  EXPECT_EQ(deserialize_runtime_history_content(*value), history);
  EXPECT_EQ(deserialize_runtime_event_content(runtime_event_to_value(history.events[1]).value()), history.events[1]);

  const ManualDiagnostic manual{"It stopped.", history};
  const JsonValue section = JsonValue::object({{"description", manual.description}, {"runtime", *value}});
  EXPECT_EQ(deserialize_manual_diagnostic_content(section), manual);
}

TEST(RuntimeHistoryValue, ReaderRefusesWhatIsNotExactlyTheRecord) {
  // An event read although invalid: the check, not the reader, refuses it.
  const auto not_running = deserialize_runtime_event_content(
      zel::testing::value_from_text(R"({"atMs":1,"dota":"notRunning","overlay":"stopped"})"));
  ASSERT_TRUE(not_running.has_value());
  EXPECT_EQ(not_running->dota, "notRunning");

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The first case gives the history and its event as arrays and the overlay state as an object
  // holding null, and all of it is read. Arrays of the wrong length are refused with different
  // messages: too short names the struct and its size, too long asks for fewer elements.
  const std::vector<Case> cases = {
      {"array of all four", R"({"description":"d","runtime":[5,"absent",{"stopped":null},[[1,"absent","stopped"]]]})",
       ""},
      {"further key in the section", R"({"description":"d","runtime":[5,"absent","stopped",[]],"x":1})",
       "unknown field `x`, expected `description` or `runtime`"},
      {"further key in the history",
       R"({"description":"d","runtime":{"capturedAtMs":5,"dota":"absent","overlay":"stopped","events":[],"x":1}})",
       "unknown field `x`, expected one of `capturedAtMs`, `dota`, `overlay`, `events`"},
      {"further key in an event",
       R"({"description":"d","runtime":[5,"absent","stopped",[{"atMs":1,"dota":"absent","overlay":"stopped","x":1}]]})",
       "unknown field `x`, expected one of `atMs`, `dota`, `overlay`"},
      {"event without overlay", R"({"description":"d","runtime":[5,"absent","stopped",[{"atMs":1,"dota":"absent"}]]})",
       "missing field `overlay`"},
      {"section without runtime", R"({"description":"d"})", "missing field `runtime`"},
      {"history array of three", R"({"description":"d","runtime":[5,"absent","stopped"]})",
       "invalid length 3, expected struct RuntimeHistory with 4 elements"},
      {"event array of four", R"({"description":"d","runtime":[5,"absent","stopped",[[1,"absent","stopped",0]]]})",
       "invalid length 4, expected fewer elements in array"},
      {"negative time", R"({"description":"d","runtime":[-5,"absent","stopped",[]]})",
       "invalid value: integer, expected u64"},
      {"fractional time", R"({"description":"d","runtime":[5.5,"absent","stopped",[]]})",
       "invalid type: floating point, expected u64"},
      {"unknown overlay state", R"({"description":"d","runtime":[5,"absent","paused",[]]})",
       "unknown variant, expected one of `stopped`, `starting`, `running`, `stopping`, `unavailable`"},
      {"history as text", R"({"description":"d","runtime":"none"})",
       "invalid type: string, expected struct RuntimeHistory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(deserialize_manual_diagnostic_content(zel::testing::value_from_text(c.text))),
              c.error.empty() ? "<read>" : c.error);
  }
}

}  // namespace
}  // namespace zel::records
