/*
 * Exercises the manual report from its parts up to the command. The time text and the assembler
 * are called directly with fixed times, so their output can be compared exactly. The command then
 * runs on the fixture, with a lifecycle service and a version reader that a test replaces before
 * it calls `prepare`. A successful command leaves its report in the slot of `reports`, and while
 * an unsent report is there the next command is refused. The last tests end the session while a
 * report is being made.
 */
#include "support_report/manual_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "process/lifecycle.h"
#include "storage/random_id.h"
#include "support/json_values.h"
#include "support_report/report_commands.h"
#include "support_report/report_document.h"
#include "support_report/report_samples.h"
#include "support_report/reports_fixture.h"

namespace zel::support_report {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using records::JsonValue;

// Takes nanoseconds so that a case can state any fraction. The cast cuts to the clock's own tick,
// so the 1 ns cases hold only while that tick is no coarser than a nanosecond.
Clock::SystemTime at(std::chrono::nanoseconds since_epoch) {
  return Clock::SystemTime(std::chrono::duration_cast<Clock::SystemTime::duration>(since_epoch));
}

TEST(ReportTimeText, WritesTheFractionOnlyWhenThereIsOne) {
  // Zeros at the end of the fraction are dropped and those at its start kept: 123,456,780 ns gives
  // .12345678, while 1 ns needs all nine digits. A time before the epoch must round down to its
  // second: -1 ns is second -1 plus 999,999,999 ns, where rounding toward zero would leave a
  // negative fraction. 951,782,400 is midnight of 29 February 2000, so the last case covers a leap
  // day.
  constexpr std::chrono::seconds kNoon{1'765'627'200};  // 2025-12-13T12:00:00Z
  const struct {
    std::chrono::nanoseconds since_epoch;
    const char* text;
  } cases[] = {
      {kNoon, "2025-12-13T12:00:00Z"},
      {kNoon + 500ms, "2025-12-13T12:00:00.5Z"},
      {kNoon + 1ns, "2025-12-13T12:00:00.000000001Z"},
      {kNoon + 123'456'780ns, "2025-12-13T12:00:00.12345678Z"},
      {kNoon + 999'999'999ns, "2025-12-13T12:00:00.999999999Z"},
      {0ns, "1970-01-01T00:00:00Z"},
      {-1ns, "1969-12-31T23:59:59.999999999Z"},
      {std::chrono::seconds(951'782'400) + 86'399s, "2000-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_time_text(at(c.since_epoch)), c.text) << c.text;
}

// The manual sample's runtime section, converted to the project's own JSON type, which the
// assembler takes.
JsonValue history() { return testing::value_of(samples::manual_report()["manual"]["runtime"]); }

// A failure with its exit code and diagnostic filled in, so that the full launch section is
// written; a test that wants less resets the fields in its copy.
records::AppLaunchFailure exited_failure() {
  records::AppLaunchFailure failure;
  failure.reason = records::AppLaunchReason::OriginalProcessExited;
  failure.exit_code = 3;
  failure.original_drained = true;
  records::AppLaunchDiagnostic diagnostic;
  // kAttemptId must be a canonical UUID, as the parse result is dereferenced at once.
  diagnostic.attempt_id.bytes = *records::canonical_uuid_parse(samples::kAttemptId);
  diagnostic.stage = records::AppLaunchStage::Running;
  diagnostic.cause = records::AppLaunchCause::Unknown;
  diagnostic.elapsed_ms = 2500;
  failure.diagnostic = diagnostic;
  return failure;
}

// The 250 ms show up as ".25" in the expected text, so the assembler is seen to pass the fraction
// on.
const Clock::SystemTime kNow = at(std::chrono::seconds(1'765'627'200) + 250ms);

TEST(ManualReportAssemble, WritesThePrettyTextInCodePointOrder) {
  const auto text = manual_report_assemble("Привет\tмир", history(), std::nullopt, std::nullopt, kNow);
  ASSERT_TRUE(text) << report_error_serialize(text.error());
  // The comparison is on raw text because parsing would hide the key order, the two-space indent
  // and the lack of a final line feed. The tab must come out as the escape \t, while the Cyrillic
  // letters stay as plain UTF-8. The version and the failure were not given, and their keys are
  // left out rather than written as null.
  EXPECT_EQ(text->text,
            "{\n"
            "  \"code\": \"ZEL-REPORT-001\",\n"
            "  \"dota\": \"absent\",\n"
            "  \"launcherVersion\": \"0.2.67\",\n"
            "  \"manual\": {\n"
            "    \"description\": \"Привет\\tмир\",\n"
            "    \"runtime\": {\n"
            "      \"capturedAtMs\": 5000,\n"
            "      \"dota\": \"absent\",\n"
            "      \"events\": [\n"
            "        {\n"
            "          \"atMs\": 1000,\n"
            "          \"dota\": \"absent\",\n"
            "          \"overlay\": \"stopped\"\n"
            "        },\n"
            "        {\n"
            "          \"atMs\": 2000,\n"
            "          \"dota\": \"absent\",\n"
            "          \"overlay\": \"stopped\"\n"
            "        }\n"
            "      ],\n"
            "      \"overlay\": \"stopped\"\n"
            "    }\n"
            "  },\n"
            "  \"reportCreatedAt\": \"2025-12-13T12:00:00.25Z\",\n"
            "  \"schemaVersion\": 2\n"
            "}");
}

TEST(ManualReportAssemble, AddsTheVersionAndTheLaunchFailureWithItsCode) {
  const auto text = manual_report_assemble("", history(), "0.2.15", exited_failure(), kNow);
  ASSERT_TRUE(text) << report_error_serialize(text.error());
  const Json report = Json::parse(text->text);
  EXPECT_EQ(report["overlayVersion"], "0.2.15");
  EXPECT_EQ(report["manual"]["description"], "");
  // The failure carries no code of its own: originalCode is derived from the reason. Equality of
  // JSON objects ignores key order, so the order is checked on the text below.
  EXPECT_EQ(report["launch"], (Json{{"reason", "originalProcessExited"},
                                         {"originalCode", "ZEL-LAUNCH-006"},
                                         {"exitCode", 3},
                                         {"originalDrained", true},
                                         {"diagnostic",
                                          {{"attemptId", samples::kAttemptId},
                                           {"stage", "running"},
                                           {"cause", "unknown"},
                                           {"elapsedMs", 2500}}}}));
  // Keys of every level in code-point order: launch's come before launcherVersion.
  EXPECT_LT(text->text.find("\"launch\""), text->text.find("\"launcherVersion\""));
  // The shared prefix "original" leaves C against D to decide.
  EXPECT_LT(text->text.find("\"originalCode\""), text->text.find("\"originalDrained\""));

  // The two missing values are written differently: no exit code becomes null, no diagnostic drops
  // its key. The report check asks for just that, refusing a launch section without exitCode and
  // one whose diagnostic is null.
  records::AppLaunchFailure bare = exited_failure();
  bare.exit_code.reset();
  bare.diagnostic.reset();
  const Json without = Json::parse(manual_report_assemble("", history(), std::nullopt, bare, kNow)->text);
  EXPECT_EQ(without["launch"], (Json{{"reason", "originalProcessExited"},
                                          {"originalCode", "ZEL-LAUNCH-006"},
                                          {"exitCode", nullptr},
                                          {"originalDrained", true}}));
  EXPECT_FALSE(without.contains("overlayVersion"));
}

// Input that would make a bad report comes back as invalidReport instead of text. The description
// limit counts characters, not bytes: 500 Cyrillic letters take two bytes each in UTF-8 and still
// pass, while one more letter fails.
TEST(ManualReportAssemble, EndsWithTheReportCheck) {
  const struct {
    const char* name;
    std::string description;
    std::optional<std::string> version;
    JsonValue history;
    bool valid;
  } cases[] = {
      {"500 Cyrillic characters", samples::cyrillic(500), std::nullopt, history(), true},
      {"501 Cyrillic characters", samples::cyrillic(501), std::nullopt, history(), false},
      {"a carriage return", "a\rb", std::nullopt, history(), false},
      {"a version with a plus", "", "1.0.0+build", history(), false},
      {"a history without its Dota 2 state", "", std::nullopt,
       testing::value_from_text(R"({"capturedAtMs":1,"overlay":"stopped","events":[]})"), false},
  };
  for (const auto& c : cases) {
    const auto text = manual_report_assemble(c.description, c.history, c.version, std::nullopt, kNow);
    EXPECT_EQ(text.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(text.error(), ReportErrorCode::InvalidReport) << c.name;
    }
  }
}

// --- the command ------------------------------------------------------------------

class ManualReportTest : public ReportsFixture {
 protected:

  // Reads the members at the time of the call, so a test changes `read_version`, `lifecycle` or
  // the session first and then prepares.
  ReportAnswer prepare(std::string_view description, std::string_view label = "launcher") {
    return launcher_prepare_manual_support_report(label, auth, reports, *lifecycle, read_version, description);
  }

  // The state is handed over at construction, so a test that needs a past launch failure builds a
  // new service and puts it in place of the default one. The default state has no failure, and the
  // report then has no launch section.
  std::shared_ptr<process::LifecycleService> make_lifecycle(process::LifecycleService::LifecycleState state = {}) {
    return std::make_shared<process::LifecycleService>(
        std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), clock, std::nullopt,
                                                     std::nullopt),
        clock, std::move(state));
  }

  std::shared_ptr<process::LifecycleService> lifecycle = make_lifecycle();
  // Absence has two layers: an error means that the read failed, an empty optional that there is
  // no version to tell. The default is the second, which leaves overlayVersion out of the report.
  InstalledVersionRead read_version = [] { return Result<std::optional<std::string>, SyncError>(std::nullopt); };
};

TEST_F(ManualReportTest, AnswersTheRequestIdAndTheTextItPrepared) {
  read_version = [] { return Result<std::optional<std::string>, SyncError>(std::string("0.2.15")); };
  const ReportAnswer answer = prepare("The overlay closes.");
  ASSERT_TRUE(answer.ok) << answer.json;
  ASSERT_TRUE(answer.json.starts_with(R"({"requestId":")"));
  const Json result = Json::parse(answer.json);
  // The report is a string inside the answer's JSON, so it has to be parsed a second time to look
  // at its members.
  const std::string text = result["report"];
  EXPECT_TRUE(text.starts_with("{\n  \"code\": \"ZEL-REPORT-001\","));
  EXPECT_FALSE(text.ends_with("\n"));

  const Json report = Json::parse(text);
  EXPECT_EQ(report["overlayVersion"], "0.2.15");
  EXPECT_FALSE(report.contains("launch"));
  EXPECT_TRUE(report["reportCreatedAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(testing::value_of(report["manual"]["runtime"]), lifecycle->runtime_history_value());
  // The answer carries text while the slot keeps a parsed document under the request's ID; both
  // must describe the same report.
  const auto prepared = reports.hold().slot();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(storage::uuid_text(prepared->request_id), result["requestId"]);
  EXPECT_EQ(*prepared->report, testing::value_of(report));
}

TEST_F(ManualReportTest, CarriesTheLastLaunchFailure) {
  process::LifecycleService::LifecycleState state;
  state.last_launch_failure = exited_failure();
  lifecycle = make_lifecycle(state);
  const ReportAnswer answer = prepare("");
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json report = Json::parse(Json::parse(answer.json)["report"].get<std::string>());
  EXPECT_EQ(report["launch"]["originalCode"], "ZEL-LAUNCH-006");
  EXPECT_FALSE(report.contains("overlayVersion"));
}

// Signed out, 2,001 bytes still answer invalidReport, so the size is judged first; 2,000 bytes get
// past it and meet the session check. A null session object is answered like a signed-out one.
TEST_F(ManualReportTest, TheByteLimitComesBeforeTheSession) {
  sign_out();
  EXPECT_EQ(prepare(std::string(2001, 'a')).json, R"({"code":"invalidReport"})");
  EXPECT_EQ(prepare(std::string(2000, 'a')).json, R"({"code":"authRequired"})");
  EXPECT_EQ(prepare("", "overlay").json, R"({"code":"authRequired"})");
  EXPECT_EQ(launcher_prepare_manual_support_report("launcher", nullptr, reports, *lifecycle, read_version, "").json,
            R"({"code":"authRequired"})");
}

// Two limits apply here: 2,000 bytes on entry and 500 characters in the report check. The 2,000
// letters "a" pass the first and fail the second, and the caller sees the same code for either.
TEST_F(ManualReportTest, DescriptionLimits) {
  const struct {
    const char* name;
    std::string description;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"500 Cyrillic characters", samples::cyrillic(500), true},
      {"501 Cyrillic characters", samples::cyrillic(501), false},
      {"2,000 bytes of one character", std::string(2000, 'a'), false},
      {"a carriage return", "one\r\ntwo", false},
  };
  for (const auto& c : cases) {
    const ReportAnswer answer = prepare(c.description);
    EXPECT_EQ(answer.ok, c.ok) << c.name << ": " << answer.json;
    if (!c.ok) {
      EXPECT_EQ(answer.json, R"({"code":"invalidReport"})") << c.name;
    }
    // An accepted case leaves its report in the slot, and the next `prepare` would then answer
    // conflict, so the slot is freed after each case.
    report_cancel(reports, slot() ? storage::uuid_text(slot()->request_id) : std::string());
  }
}

// Card and manual reports share the slot. The one already there stays untouched, as its code still
// shows.
TEST_F(ManualReportTest, AnUnsentCardReportHoldsTheSlot) {
  const auto card = launcher_prepare_support_report("launcher", auth, reports, samples::card_report().dump());
  ASSERT_TRUE(card.ok);
  EXPECT_EQ(prepare("").json, R"({"code":"conflict"})");
  EXPECT_EQ(slot()->report->find("code")->string(), "ZEL-INSTALL-006");
}

// A failed read is not taken for "no version": the command stops and stores nothing.
TEST_F(ManualReportTest, AFailedVersionReadIsUnavailable) {
  read_version = [] { return Result<std::optional<std::string>, SyncError>(unexpected(SyncError::Panicked)); };
  EXPECT_EQ(prepare("").json, R"({"code":"unavailable"})");
  EXPECT_FALSE(slot());
}

// The command calls the reader midway, so signing out inside it ends the session after the first
// session check. That is why the answer is stale and not authRequired.
TEST_F(ManualReportTest, ASessionThatEndedDuringTheReadIsStale) {
  read_version = [this] {
    sign_out();
    return Result<std::optional<std::string>, SyncError>(std::nullopt);
  };
  EXPECT_EQ(prepare("").json, R"({"code":"stale"})");
  EXPECT_FALSE(slot());
}

TEST_F(ManualReportTest, AReportPreparedForAnEndedSessionIsTakenBack) {
  // The generation is taken before the report is prepared, as a mark of the session it belongs to.
  // While it is still current, the call hands the ID back and leaves the slot alone.
  const auto g = auth->generation().value();
  const auto id = report_prepare(reports, *auth, samples::manual_report().dump());
  ASSERT_TRUE(id);
  EXPECT_EQ(manual_report_keep_if_current(reports, *auth, g, *id), *id);
  EXPECT_TRUE(slot());

  // Advancing the generation makes `g` outdated. The same call then fails and also empties the
  // slot, so the report does not outlast its session.
  ASSERT_TRUE(auth->generation().advance().advanced);
  EXPECT_EQ(manual_report_keep_if_current(reports, *auth, g, *id).error(), ReportErrorCode::Stale);
  EXPECT_FALSE(slot());
}

}  // namespace
}  // namespace zel::support_report
