/*
 * Feeds whole reports to report_validate and checks which are accepted. The tests start from a
 * card or manual sample that passes and alter it, either as a JSON value through `check_changes`
 * or as raw text through `replaced`, so a refusal can be put down to the change. Raw text is
 * needed for faults that nlohmann's writer would not produce, such as 2e0 or a repeated key. The
 * last test covers the JSON form of the errors themselves.
 */
#include "support_report/report_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/json_values.h"
#include "support_report/report_samples.h"

namespace zel::support_report {
namespace {

using namespace samples;

bool valid(const std::string& text) { return report_validate(text).has_value(); }

// Changes the first occurrence only. The pattern must match the compact form that dump() writes,
// without a space after the colon. One that is not found is reported by name, which is clearer
// than an unchanged report later failing as wrongly valid.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ReportValidate, HandsBackTheParsedDocument) {
  for (const Json& report : {card_report(), manual_report()}) {
    const auto checked = report_validate(report.dump());
    ASSERT_TRUE(checked) << report.dump();
    // Comparing with the converted sample shows that the check neither drops nor alters a member.
    EXPECT_EQ(*checked, testing::value_of(report));
  }
  const auto refused = report_validate("{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ReportErrorCode::InvalidReport);
}

TEST(ReportValidate, SizeIsJudgedOnTheRawText) {
  std::string text = card_report().dump();
  // The sample must be shorter than the limit, or resize would cut it instead of padding it. The
  // limit is inclusive: exactly kMaxReportBytes passes and one more space fails, although the
  // parsed document is the same.
  text.resize(kMaxReportBytes, ' ');  // trailing white space is still one JSON text
  EXPECT_TRUE(valid(text));
  text.push_back(' ');
  EXPECT_FALSE(valid(text));
}

// One alteration of a valid report, with the verdict expected after it.
struct Change {
  const char* name;
  std::function<void(Json&)> change;
  bool valid;
};

void check_changes(const Json& base, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    // A fresh copy for each case, so the changes do not add up.
    Json report = base;
    c.change(report);
    EXPECT_EQ(valid(report.dump()), c.valid) << c.name;
  }
}

// Optional members may be missing but not null: the report passes without `dota` and fails with
// `dota` null. The manual code and the manual section need each other, so either one alone is
// refused. A code must also have a catalogue entry, as ZEL-INSTALL-002 shows with its right form
// and no entry. It need not fit the sections, though: a start-up code passes beside the card's
// install section.
TEST(ReportValidate, TopLevelMembers) {
  // The longest overlay version is 60 letters plus "1.-_", which makes 64 characters and also
  // covers the punctuation allowed.
  check_changes(card_report(), {
      {"unchanged", [](Json&) {}, true},
      {"schemaVersion 1", [](Json& r) { r["schemaVersion"] = 1; }, false},
      {"schemaVersion 3", [](Json& r) { r["schemaVersion"] = 3; }, false},
      {"schemaVersion as text", [](Json& r) { r["schemaVersion"] = "2"; }, false},
      {"schemaVersion -2", [](Json& r) { r["schemaVersion"] = -2; }, false},
      {"another launcher version", [](Json& r) { r["launcherVersion"] = "0.2.68"; }, false},
      {"launcher version with a trailing space", [](Json& r) { r["launcherVersion"] = "0.2.67 "; }, false},
      {"created with an offset and a fraction",
       [](Json& r) { r["reportCreatedAt"] = "2026-12-13T10:00:00.123456789+03:00"; }, true},
      {"created in lower case", [](Json& r) { r["reportCreatedAt"] = "2026-12-13t10:00:00z"; }, true},
      {"created on a 13th month", [](Json& r) { r["reportCreatedAt"] = "2026-13-01T00:00:00Z"; }, false},
      {"created without a zone", [](Json& r) { r["reportCreatedAt"] = "2026-12-13T10:00:00"; }, false},
      {"created as a number", [](Json& r) { r["reportCreatedAt"] = 1765620000; }, false},
      {"empty overlay version", [](Json& r) { r["overlayVersion"] = ""; }, false},
      {"64-character overlay version", [](Json& r) { r["overlayVersion"] = std::string(60, 'a') + "1.-_"; }, true},
      {"65-character overlay version", [](Json& r) { r["overlayVersion"] = std::string(65, 'a'); }, false},
      {"overlay version with a plus", [](Json& r) { r["overlayVersion"] = "1.0.0+build"; }, false},
      {"overlay version with a space", [](Json& r) { r["overlayVersion"] = "1.0 0"; }, false},
      {"no optional sections", [](Json& r) { r.erase("overlayVersion"); r.erase("dota"); r.erase("launch"); r.erase("install"); }, true},
      {"dota notRunning", [](Json& r) { r["dota"] = "notRunning"; }, false},
      {"dota absent", [](Json& r) { r["dota"] = "absent"; }, true},
      {"dota null", [](Json& r) { r["dota"] = nullptr; }, false},
      {"a key outside the table", [](Json& r) { r["comment"] = "x"; }, false},
      {"no code", [](Json& r) { r.erase("code"); }, false},
      {"a code of the right form that no entry has", [](Json& r) { r["code"] = "ZEL-INSTALL-002"; }, false},
      {"a start-up code", [](Json& r) { r["code"] = "ZEL-START-002"; }, true},
      {"the manual code without a manual section", [](Json& r) { r["code"] = "ZEL-REPORT-001"; }, false},
      {"a catalogue code with a manual section",
       [](Json& r) { r["manual"] = manual_report()["manual"]; }, false},
  });
}

// The spelling counts, not just the value: 1e1 equals the accepted 10 and is still refused. A
// check that only compared numbers would let these through.
TEST(ReportValidate, NumbersMustBeWrittenAsIntegers) {
  const std::string card = card_report().dump();
  // If the unchanged card failed, the refusals below would prove nothing.
  EXPECT_TRUE(valid(card));
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("schemaVersion":2)", R"("schemaVersion":2.0)"},
           {R"("schemaVersion":2)", R"("schemaVersion":2e0)"},
           {R"("jobGeneration":3)", R"("jobGeneration":3.0)"},
           {R"("receivedBytes":10)", R"("receivedBytes":1e1)"},
           {R"("exitCode":1)", R"("exitCode":1.0)"},
       })
    EXPECT_FALSE(valid(replaced(card, from, to))) << to;
  EXPECT_FALSE(valid(replaced(manual_report().dump(), R"("capturedAtMs":5000)", R"("capturedAtMs":5000.0)")));
}

// Covers no text at all, JSON that is no object, a character after the end, a missing closing
// brace and a repeated key. In the last case the second `code` is the valid one, and it does not
// save the report. The pattern relies on "code" sorting first among the card's keys in the dump.
TEST(ReportValidate, TextThatIsNoSingleObject) {
  const std::string card = card_report().dump();
  for (const std::string& text : {std::string(), std::string("[]"), std::string("null"), card + "x",
                                  card.substr(0, card.size() - 1), replaced(card, R"({"code":)", R"({"code":"x","code":)")})
    EXPECT_FALSE(valid(text)) << text;
}

// exitCode must be present but may be null, while diagnostic may be missing but not null.
// originalCode has to belong to the reason: ZEL-LAUNCH-005 fails with the card's own reason and
// passes once the reason is "interrupted". The catalogue knows more reasons than a report may
// carry, so originalUnresolved is refused even with its right code. The longest elapsed time is 24
// × 60 × 60 × 1000 = 86,400,000 ms, inclusive.
TEST(ReportValidate, LaunchSection) {
  check_changes(card_report(), {
      {"exitCode null", [](Json& r) { r["launch"]["exitCode"] = nullptr; }, true},
      {"no exitCode", [](Json& r) { r["launch"].erase("exitCode"); }, false},
      {"no diagnostic", [](Json& r) { r["launch"].erase("diagnostic"); }, true},
      {"diagnostic null", [](Json& r) { r["launch"]["diagnostic"] = nullptr; }, false},
      {"the code of another reason", [](Json& r) { r["launch"]["originalCode"] = "ZEL-LAUNCH-005"; }, false},
      {"an install code", [](Json& r) { r["launch"]["originalCode"] = "ZEL-INSTALL-006"; }, false},
      {"no originalCode", [](Json& r) { r["launch"].erase("originalCode"); }, false},
      {"a reason with its code",
       [](Json& r) { r["launch"]["reason"] = "interrupted"; r["launch"]["originalCode"] = "ZEL-LAUNCH-005"; }, true},
      {"a catalogue-only reason",
       [](Json& r) { r["launch"]["reason"] = "originalUnresolved"; r["launch"]["originalCode"] = "ZEL-LAUNCH-008"; }, false},
      {"a fifth diagnostic key", [](Json& r) { r["launch"]["diagnostic"]["note"] = 1; }, false},
      {"a key beside the section's", [](Json& r) { r["launch"]["note"] = 1; }, false},
      {"a stage outside the list", [](Json& r) { r["launch"]["diagnostic"]["stage"] = "boot"; }, false},
      {"an upper-case attempt id",
       [](Json& r) { r["launch"]["diagnostic"]["attemptId"] = "0190F0A8-1C2D-7E3F-8A4B-5C6D7E8F9A0B"; }, false},
      {"elapsed one day", [](Json& r) { r["launch"]["diagnostic"]["elapsedMs"] = 86'400'000; }, true},
      {"elapsed past one day", [](Json& r) { r["launch"]["diagnostic"]["elapsedMs"] = 86'400'001; }, false},
      {"drained as text", [](Json& r) { r["launch"]["originalDrained"] = "true"; }, false},
  });
}

TEST(ReportValidate, InstallSection) {
  // 9,007,199,254,740,991, the largest integer up to which a double holds every whole number
  // exactly.
  static constexpr std::uint64_t kMax = (std::uint64_t{1} << 53) - 1;
  // The card has received 10 bytes, so an expected size of 9 is refused and 10 accepted; null
  // passes too. An expected size of 0 fails even with nothing received. The release sequence and
  // job generation must be at least 1, whereas receivedBytes may be 0. The reason settingsBackup
  // has a code in the catalogue lookup but is not accepted in this section.
  check_changes(card_report(), {
      {"expectedBytes null", [](Json& r) { r["install"]["expectedBytes"] = nullptr; }, true},
      {"expected below received", [](Json& r) { r["install"]["expectedBytes"] = 9; }, false},
      {"expected equal to received", [](Json& r) { r["install"]["expectedBytes"] = 10; }, true},
      {"expected 0", [](Json& r) { r["install"]["receivedBytes"] = 0; r["install"]["expectedBytes"] = 0; }, false},
      {"releaseSequence 0", [](Json& r) { r["install"]["releaseSequence"] = 0; }, false},
      {"releaseSequence 2^53-1", [](Json& r) { r["install"]["releaseSequence"] = kMax; }, true},
      {"releaseSequence 2^53", [](Json& r) { r["install"]["releaseSequence"] = kMax + 1; }, false},
      {"jobGeneration 0", [](Json& r) { r["install"]["jobGeneration"] = 0; }, false},
      {"receivedBytes 0", [](Json& r) { r["install"]["receivedBytes"] = 0; }, true},
      {"receivedBytes -1", [](Json& r) { r["install"]["receivedBytes"] = -1; }, false},
      {"reason settingsBackup", [](Json& r) { r["install"]["reason"] = "settingsBackup"; }, false},
      {"reason recoveryFailed", [](Json& r) { r["install"]["reason"] = "recoveryFailed"; }, true},
      {"no expectedBytes", [](Json& r) { r["install"].erase("expectedBytes"); }, false},
      {"a sixth key", [](Json& r) { r["install"]["note"] = 1; }, false},
  });
}

TEST(ReportValidate, ManualSection) {
  // Events at 0, 100, 200 ms and so on. Even 13 of them end at 1,200 ms, well before the sample's
  // capture at 5,000 ms and in rising order, so only their number can cause a refusal.
  const auto events = [](std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(runtime_event(100 * i));
    return list;
  };
  // Tab and line feed are the control characters accepted here; U+0085 takes two bytes in UTF-8,
  // so it has to be judged as a character, not byte by byte. Event times may repeat but not go
  // back, and none may pass capturedAtMs: 5,001 fails against 5,000. Events and the runtime must
  // be objects, and an array with the same values in order is refused. A launch section is allowed
  // beside the manual one.
  check_changes(manual_report(), {
      {"unchanged", [](Json&) {}, true},
      {"empty description", [](Json& r) { r["manual"]["description"] = ""; }, true},
      {"500 Cyrillic characters", [&](Json& r) { r["manual"]["description"] = cyrillic(500); }, true},
      {"501 Cyrillic characters", [&](Json& r) { r["manual"]["description"] = cyrillic(501); }, false},
      {"a carriage return", [](Json& r) { r["manual"]["description"] = "line\r\nline"; }, false},
      {"U+007F", [](Json& r) { r["manual"]["description"] = "a\x7f"; }, false},
      {"U+0085", [](Json& r) { r["manual"]["description"] = "a\xc2\x85"; }, false},
      {"tabs and line feeds", [](Json& r) { r["manual"]["description"] = "a\tb\nc"; }, true},
      {"12 events", [&](Json& r) { r["manual"]["runtime"]["events"] = events(12); }, true},
      {"13 events", [&](Json& r) { r["manual"]["runtime"]["events"] = events(13); }, false},
      {"no events", [&](Json& r) { r["manual"]["runtime"]["events"] = events(0); }, true},
      {"two events at one time",
       [](Json& r) { r["manual"]["runtime"]["events"] = {runtime_event(1000), runtime_event(1000)}; }, true},
      {"an event going back",
       [](Json& r) { r["manual"]["runtime"]["events"] = {runtime_event(2000), runtime_event(1000)}; }, false},
      {"an event after the capture",
       [](Json& r) { r["manual"]["runtime"]["events"] = {runtime_event(5001)}; }, false},
      {"an event with a fourth key",
       [](Json& r) { r["manual"]["runtime"]["events"][0]["note"] = 1; }, false},
      {"an event as an array",
       [](Json& r) { r["manual"]["runtime"]["events"][0] = {1000, "absent", "stopped"}; }, false},
      {"an event's Dota 2 word", [](Json& r) { r["manual"]["runtime"]["events"][0]["dota"] = "notRunning"; }, false},
      {"a runtime key too many", [](Json& r) { r["manual"]["runtime"]["note"] = 1; }, false},
      {"a runtime as an array",
       [](Json& r) { r["manual"]["runtime"] = {5000, "absent", "stopped", Json::array()}; }, false},
      {"an overlay word outside the list", [](Json& r) { r["manual"]["runtime"]["overlay"] = "paused"; }, false},
      {"a manual key too many", [](Json& r) { r["manual"]["note"] = 1; }, false},
      {"no runtime", [](Json& r) { r["manual"].erase("runtime"); }, false},
      {"the manual report with a launch section",
       [](Json& r) { r["launch"] = launch_section(); }, true},
  });
}

TEST(ReportErrorSerialize, WritesTheCodeAndOnlyTheDailyLimitsSeconds) {
  EXPECT_EQ(report_error_serialize(ReportErrorCode::AuthRequired), R"({"code":"authRequired"})");
  EXPECT_EQ(report_error_serialize(ReportErrorCode::UnknownOutcome), R"({"code":"unknownOutcome"})");
  // The daily limit carries a wait in seconds, so it is built by its own function; the plain codes
  // above convert to an error without one, and the key is then left out.
  EXPECT_EQ(report_error_serialize(ReportError::daily_limit(3600)), R"({"code":"dailyLimit","retryAfterSeconds":3600})");
}

}  // namespace
}  // namespace zel::support_report
