/*
 * Pins how launch diagnostics, launch failures and the diagnostic journal pass between JSON text,
 * JSON values and records. Reader tests hand tables of texts to expect_reads, which compares
 * either the record or the exact error message, so a reworded error fails here just as a wrong
 * value does. Writer tests compare whole strings and then read the text back, which fixes key
 * order as well as content. The shared constants and diagnostic_text describe one and the same
 * diagnostic, so a change to one of them has to be carried through the others and through the
 * texts spelled out in full.
 */
#include "records/launch_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.h"
#include "records/parsed_value.h"
#include "support/json_values.h"

namespace zel::records {
namespace {

// Text form of kAttemptId below; the two must change together. The bytes stand in the order the
// digits are written, so "3f2b8c1e" is 0x3f, 0x2b, 0x8c, 0x1e. Several cases repeat this identity
// inside longer literals instead of using the constant.
constexpr std::string_view kAttempt = "3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b";
const AttemptId kAttemptId{
    {0x3f, 0x2b, 0x8c, 0x1e, 0x9d, 0x4a, 0x4e, 0x6b, 0x8f, 0x0a, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b}};

// Pastes its arguments in unescaped. The elapsed time gets no quotes, which lets a case supply
// "-1" or "4294967296" as a JSON number that no std::uint32_t could carry. The extra text lands
// just before the closing brace, so it has to bring its own leading comma, as in `,"note":1`.
std::string diagnostic_text(std::string_view attempt, std::string_view elapsed, std::string_view extra = "") {
  return R"({"attemptId":")" + std::string(attempt) + R"(","stage":"childCreate","cause":"deadline","elapsedMs":)" +
         std::string(elapsed) + std::string(extra) + "}";
}

// The record that diagnostic_text(kAttempt, "1500") has to read as; its stage and cause match the
// words fixed in that function.
const AppLaunchDiagnostic kDiagnostic{kAttemptId, AppLaunchStage::ChildCreate, AppLaunchCause::Deadline, 1500};

// Identity errors come in two kinds. Text that is a UUID in another spelling (upper case, braces,
// urn prefix, no hyphens) is "noncanonical", while text that is no UUID at all, such as one ending
// in the non-hex digit g or an empty one, is "invalid UUID text". The all-zero identity passes, so
// a reader must not treat it as absent.
TEST(AppLaunchDiagnosticReader, AcceptsOnlyCanonicalIdentitiesAndBoundedTimes) {
  // Copies the shared diagnostic and changes the time alone, so a bound case can differ from
  // kDiagnostic in nothing else.
  auto with_elapsed = [](std::uint32_t ms) {
    AppLaunchDiagnostic d = kDiagnostic;
    d.elapsed_ms = ms;
    return d;
  };
  // Time is checked twice with different messages. One day is 24 * 60 * 60 * 1000 = 86400000 ms
  // and still reads; 86400001 fits in 32 bits and meets the diagnostic bound; 4294967296 is 2^32
  // and already fails the integer width. A stage may be a string or a map with one key whose value
  // is null, and the whole record may be an array in field order.
  expect_reads<AppLaunchDiagnostic>({
      {"canonical", diagnostic_text(kAttempt, "1500"), kDiagnostic},
      {"nil identity is canonical", diagnostic_text("00000000-0000-0000-0000-000000000000", "1500"),
       AppLaunchDiagnostic{AttemptId{}, AppLaunchStage::ChildCreate, AppLaunchCause::Deadline, 1500}},
      {"upper case", diagnostic_text("3F2B8C1E-9D4A-4E6B-8F0A-1C2D3E4F5A6B", "1500"),
       "noncanonical diagnostic identity"},
      {"braces", diagnostic_text("{3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b}", "1500"), "noncanonical diagnostic identity"},
      {"urn", diagnostic_text("urn:uuid:3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b", "1500"),
       "noncanonical diagnostic identity"},
      {"32 digits", diagnostic_text("3f2b8c1e9d4a4e6b8f0a1c2d3e4f5a6b", "1500"), "noncanonical diagnostic identity"},
      {"no UUID", diagnostic_text("3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6g", "1500"), "invalid UUID text"},
      {"empty identity", diagnostic_text("", "1500"), "invalid UUID text"},
      {"one day", diagnostic_text(kAttempt, "86400000"), with_elapsed(86'400'000)},
      {"past one day", diagnostic_text(kAttempt, "86400001"), "elapsed time exceeds diagnostic bound"},
      {"past u32", diagnostic_text(kAttempt, "4294967296"), "invalid value: integer, expected u32"},
      {"negative time", diagnostic_text(kAttempt, "-1"), "invalid value: integer, expected u32"},
      {"further key", diagnostic_text(kAttempt, "1500", R"(,"note":1)"),
       "unknown field `note`, expected one of `attemptId`, `stage`, `cause`, `elapsedMs`"},
      {"stage as map",
       R"({"attemptId":"3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b","stage":{"childCreate":null},"cause":"deadline","elapsedMs":1500})",
       kDiagnostic},
      {"stage as map with a value",
       R"({"attemptId":"3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b","stage":{"running":1},"cause":"deadline","elapsedMs":1500})",
       "invalid type: integer, expected unit variant"},
      {"stage in an array",
       R"({"attemptId":"3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b","stage":["running"],"cause":"deadline","elapsedMs":1500})",
       "invalid type: sequence, expected string or map"},
      {"cleanup stage of an ended session", R"(["3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b","cleanup","unknown",0])",
       AppLaunchDiagnostic{kAttemptId, AppLaunchStage::Cleanup, AppLaunchCause::Unknown, 0}},
  });
}

// Unlike the diagnostic, this reader skips keys it does not know, whatever is nested in their
// values. The leniency stops at its own level: a diagnostic inside a failure still goes through
// the strict identity check and fails the whole failure.
TEST(AppLaunchFailureReader, SkipsUnknownKeysAndLetsTheDiagnosticTrailOff) {
  // The expected result for several spellings of the same thing: a missing exit code or diagnostic
  // and an explicit null both read as nullopt.
  const AppLaunchFailure bare{AppLaunchReason::Interrupted, std::nullopt, false, std::nullopt};
  // 3221225477 is 0xC0000005, the Windows access violation status. It is above 2147483647, so the
  // exit code has to be held unsigned; a signed 32-bit field could not represent it.
  const AppLaunchFailure with_code{AppLaunchReason::OriginalProcessExited, 3'221'225'477u, true, std::nullopt};
  // In array form only the trailing diagnostic may be missing. Three elements read like four with
  // a null at the end, two fail because the drained flag is not reached, and a fifth element is
  // refused rather than skipped, although unknown keys of the object form are. The exit code place
  // must be filled, with null if there is none.
  expect_reads<AppLaunchFailure>({
      {"reason and drained flag only", R"({"reason":"interrupted","originalDrained":false})", bare},
      {"exit code null", R"({"reason":"interrupted","exitCode":null,"originalDrained":false})", bare},
      {"diagnostic null", R"({"reason":"interrupted","originalDrained":false,"diagnostic":null})", bare},
      {"further keys skipped with their values",
       R"({"future":{"deep":[1,{"x":null}]},"reason":"interrupted","originalDrained":false,"other":"x"})", bare},
      {"access violation exit code",
       R"({"reason":"originalProcessExited","exitCode":3221225477,"originalDrained":true})", with_code},
      {"negative exit code", R"({"reason":"interrupted","exitCode":-1,"originalDrained":false})",
       "invalid value: integer, expected u32"},
      {"diagnostic inside",
       R"({"reason":"startupUnavailable","originalDrained":true,"diagnostic":)" + diagnostic_text(kAttempt, "1500") +
           "}",
       AppLaunchFailure{AppLaunchReason::StartupUnavailable, std::nullopt, true, kDiagnostic}},
      {"diagnostic inside is still strict",
       R"({"reason":"interrupted","originalDrained":false,"diagnostic":)" +
           diagnostic_text("3F2B8C1E-9D4A-4E6B-8F0A-1C2D3E4F5A6B", "1500") + "}",
       "noncanonical diagnostic identity"},
      {"array of three", R"(["interrupted",null,false])", bare},
      {"array of four", R"(["interrupted",null,false,null])", bare},
      {"array of two", R"(["interrupted",null])", "invalid length 2, expected struct AppLaunchFailure with 4 elements"},
      {"array of five", R"(["interrupted",null,false,null,1])", "invalid length 5, expected fewer elements in array"},
      {"missing drained flag", R"({"reason":"interrupted"})", "missing field `originalDrained`"},
  });
}

// Goes from the inside out: the launch payload, then the event that carries it, then the document
// holding the events. The strictness about keys differs from that of the failure record, so each
// level has cases of its own.
TEST(DiagnosticJournalReader, ReadsEventsAndDocumentsByTheirRules) {
  // Shared by the event and document cases, so both levels have to agree on what a minimal event
  // reads as.
  const DiagnosticEvent started{5, DiagnosticStage::Started, std::nullopt, std::nullopt};
  // The diagnostic is required and the failure optional. A lone null failure is therefore reported
  // as a missing diagnostic, not as a bad failure.
  expect_reads<AppEvent>({
      {"diagnostic only", R"({"diagnostic":)" + diagnostic_text(kAttempt, "1500") + "}",
       AppEvent{kDiagnostic, std::nullopt}},
      {"without diagnostic", R"({"failure":null})", "missing field `diagnostic`"},
  });
  // The time uses the full unsigned 64-bit range, up to 2^64 - 1 = 18446744073709551615. An object
  // may leave out both the code and the launch payload, but an array may leave out only the
  // payload, so [5,"started"] fails while the object with the same two values reads. Codes match
  // by exact case, hence "storage" is no variant although "Storage" is. The error lists the
  // variants in order, so adding or moving one changes the expected text.
  expect_reads<DiagnosticEvent>({
      {"code null", R"({"unixMs":5,"stage":"started","code":null})", started},
      {"stage and code that only some writers record",
       R"({"unixMs":5,"stage":"originalChildExitCode101","code":"NetworkUnavailable"})",
       DiagnosticEvent{5, DiagnosticStage::OriginalChildExitCode101, DiagnosticCode::NetworkUnavailable, std::nullopt}},
      {"largest time", R"({"unixMs":18446744073709551615,"stage":"finished"})",
       DiagnosticEvent{18446744073709551615u, DiagnosticStage::Finished, std::nullopt, std::nullopt}},
      {"array without the launch payload", R"([5,"started",null])", started},
      {"array without the code", R"([5,"started"])",
       "invalid length 2, expected struct DiagnosticEvent with 4 elements"},
      {"further key", R"({"unixMs":5,"stage":"started","note":1})",
       "unknown field `note`, expected one of `unixMs`, `stage`, `code`, `appLaunch`"},
      {"code in another case", R"({"unixMs":5,"stage":"started","code":"storage"})",
       "unknown variant, expected one of `Disabled`, `Denied`, `Stale`, `Conflict`, `Verification`, `Storage`, "
       "`SettingsBackup`, `RecoveryFailed`, `RepairRequired`, `Unavailable`, `Invalid`, `MissingGamePath`, "
       "`AccessUnavailable`, `NetworkUnavailable`, `BootstrapUnavailable`, `Interrupted`, `Transport`, "
       "`InvalidResponse`, `RateLimited`, `ServiceUnavailable`"},
  });
  // The reader enforces the width of the version and not its value: 2 reads, while 256 is one past
  // the largest u8. Events are not skipped one by one; a single unknown stage makes the whole
  // document fail with that event's error.
  expect_reads<Document>({
      {"another version is still read", R"({"schemaVersion":2,"events":[{"unixMs":5,"stage":"started"}]})",
       Document{2, {started}}},
      {"version past u8", R"({"schemaVersion":256,"events":[]})", "invalid value: integer, expected u8"},
      {"one bad event fails the document", R"({"schemaVersion":1,"events":[{"unixMs":5,"stage":"begun"}]})",
       "unknown variant, expected one of `started`, `authenticate`, `candidateAdmission`, `recover`, `download`, "
       "`stagePayload`, `publish`, `currentHealthPreparation`, `childWait`, `healthReservation`, "
       "`custodyPreparation`, `custodyReady`, `jobCreate`, `childCreate`, `childResume`, `originalChildEnded`, "
       "`originalChildExitZero`, `originalChildExitOne`, `originalChildExitCode101`, `originalChildExitOther`, "
       "`originalChildExitUnknown`, `healthDeferred`, `finished`, `appLaunch`"},
  });
}

// Exact bytes are compared before reading back, because a round trip alone would not notice a
// changed key order or an added null.
TEST(DiagnosticJournalWriter, WritesExactBytesThatReadBack) {
  // Its diagnostic differs from kDiagnostic in stage, cause and time, so a writer that mixed up
  // the inner and outer diagnostics would produce the wrong text. The time sits on the upper bound
  // and has to appear as 86400000.
  const AppLaunchFailure failure{
      AppLaunchReason::OriginalCompletionUnknown, 1, false,
      AppLaunchDiagnostic{kAttemptId, AppLaunchStage::Cleanup, AppLaunchCause::Unknown, kMaxDiagnosticElapsedMs}};
  // The three events cover a code without a launch payload, a payload with a failure, and a
  // payload without one. An absent code, payload or failure leaves its key out of the text
  // completely.
  const Document document{1,
                          {DiagnosticEvent{7, DiagnosticStage::JobCreate, DiagnosticCode::BootstrapUnavailable},
                           DiagnosticEvent{8, DiagnosticStage::AppLaunch, std::nullopt, AppEvent{kDiagnostic, failure}},
                           DiagnosticEvent{9, DiagnosticStage::AppLaunch, std::nullopt, AppEvent{kDiagnostic}}}};
  const std::string diagnostic =
      R"({"attemptId":"3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b","stage":"childCreate","cause":"deadline","elapsedMs":1500})";
  // Keys follow the order of the record's fields, so stage comes before cause here; the value form
  // tested further down sorts them instead.
  const std::string expected =
      R"({"schemaVersion":1,"events":[{"unixMs":7,"stage":"jobCreate","code":"BootstrapUnavailable"},)"
      R"({"unixMs":8,"stage":"appLaunch","appLaunch":{"diagnostic":)" +
      diagnostic +
      R"(,"failure":{"reason":"originalCompletionUnknown","exitCode":1,"originalDrained":false,"diagnostic":)"
      R"({"attemptId":"3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b","stage":"cleanup","cause":"unknown","elapsedMs":86400000}}}},)"
      R"({"unixMs":9,"stage":"appLaunch","appLaunch":{"diagnostic":)" +
      diagnostic + "}}]}";
  const auto text = write_json_text(document);
  // Stops the test on a failed write, since the next lines dereference the result.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, expected);
  EXPECT_EQ(deserialize_document(*text), document);

  // The lifecycle status record's form: a failure read without an exit code gains it as null.
  const auto read = read_json_text<AppLaunchFailure>(R"({"reason":"interrupted","originalDrained":false,"x":1})");
  ASSERT_TRUE(read.has_value());
  // Writes the failure on its own, outside any document. The unknown key x was dropped on reading
  // and does not come back, and the absent diagnostic leaves no key, whereas the absent exit code
  // does.
  JsonWriter writer;
  write_app_launch_failure(writer, *read);
  EXPECT_EQ(std::move(writer).take_text().value(),
            R"({"reason":"interrupted","exitCode":null,"originalDrained":false})");
}

// The value form orders keys by their bytes, not by field order. The diagnostic thus moves to the
// front of the failure, and inside it cause and elapsedMs come before stage. Anything that
// compares texts must not mix this form with the output of the streaming writer.
TEST(LaunchFailureValues, ListKeysInByteOrderAndReadBack) {
  const AppLaunchFailure failure{AppLaunchReason::BuildUnavailable, std::nullopt, true, kDiagnostic};
  const auto value = app_launch_failure_to_value(failure);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(zel::testing::text_of(*value),
            R"({"diagnostic":{"attemptId":"3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b","cause":"deadline","elapsedMs":1500,)"
            R"("stage":"childCreate"},"exitCode":null,"originalDrained":true,"reason":"buildUnavailable"})");
  // Readers look keys up by name, so the sorted order does not get in the way of reading the value
  // back.
  EXPECT_EQ(deserialize_app_launch_failure_content(*value), failure);
  EXPECT_EQ(deserialize_app_launch_diagnostic_content(app_launch_diagnostic_to_value(kDiagnostic).value()),
            kDiagnostic);

  // Has no field for an accepted value: error_text gives "<read>" on success, so a value that
  // reads by mistake shows up as a text mismatch.
  struct ValueCase {
    std::string name;
    JsonValue value;
    std::string error;
  };
  // These go through the value reader, not the text reader. A variant given as a map needs exactly
  // one key, so {} is an invalid value, while a number is already the wrong type.
  const std::vector<ValueCase> refused = {
      {"a string", "interrupted", "invalid type: string, expected struct AppLaunchFailure"},
      {"reason as an empty map",
       zel::testing::value_from_text(R"({"reason":{},"originalDrained":false})"),
       "invalid value: map, expected map with a single key"},
      {"reason as a number",
       zel::testing::value_from_text(R"({"reason":3,"originalDrained":false})"),
       "invalid type: integer, expected string or map"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(deserialize_app_launch_failure_content(c.value)), c.error);
  }
}

}  // namespace
}  // namespace zel::records
