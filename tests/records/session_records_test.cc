/*
 * Covers the readers for server answers: the login session, the API error envelope and the receipt
 * for a sent report. Each body is parsed as a whole, and a refusal is compared by its exact
 * message or by its mere presence. Two further checks work on records already read: one finds the
 * wait time of the daily report limit inside an error envelope, the other decides whether a
 * receipt holds a usable ticket id. The readers are lenient about content that these later checks
 * judge.
 */
#include "records/session_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.h"
#include "records/parsed_value.h"
#include "support/json_values.h"

namespace zel::records {
namespace {

TEST(LauncherSessionReader, ReadsObjectsWithNonEmptyTokensOnly) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: read
  };
  // Key order does not matter, but the set of keys does: a fifth key and a missing one are both
  // refused. Only the tokens must be non-empty, so a session that was read may still hold blank
  // expiry texts. The array form is refused even with all four values in place, unlike the report
  // receipt below.
  const std::vector<Case> cases = {
      {"declaration order",
       R"({"accessExpiresAt":"2030-01-01T00:00:00Z","accessToken":"a","refreshExpiresAt":"r","refreshToken":"t"})", ""},
      {"reverse order", R"({"refreshToken":"t","refreshExpiresAt":"r","accessToken":"a","accessExpiresAt":"e"})", ""},
      {"empty expiry text is left to the session check",
       R"({"accessExpiresAt":"","accessToken":"a","refreshExpiresAt":"","refreshToken":"t"})", ""},
      {"empty access token", R"({"accessExpiresAt":"e","accessToken":"","refreshExpiresAt":"r","refreshToken":"t"})",
       "empty session token"},
      {"empty refresh token", R"({"accessExpiresAt":"e","accessToken":"a","refreshExpiresAt":"r","refreshToken":""})",
       "empty session token"},
      {"fifth key", R"({"accessExpiresAt":"e","accessToken":"a","refreshExpiresAt":"r","refreshToken":"t","x":1})",
       "unknown field `x`, expected one of `accessExpiresAt`, `accessToken`, `refreshExpiresAt`, `refreshToken`"},
      {"missing refresh token", R"({"accessExpiresAt":"e","accessToken":"a","refreshExpiresAt":"r"})",
       "missing field `refreshToken`"},
      {"token as number", R"({"accessExpiresAt":"e","accessToken":7,"refreshExpiresAt":"r","refreshToken":"t"})",
       "invalid type: integer, expected a string"},
      {"array form", R"(["e","a","r","t"])", "invalid type: sequence, expected struct LauncherSession"},
      {"trailing text", R"({"accessExpiresAt":"e","accessToken":"a","refreshExpiresAt":"r","refreshToken":"t"} x)",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = deserialize_launcher_session(c.body);
    EXPECT_EQ(error_text(session), c.error.empty() ? "<read>" : c.error);
  }
}

TEST(LauncherSessionReader, ReadsTokensAndExpiryTextsAsSent) {
  const auto session = deserialize_launcher_session(
      R"({"accessExpiresAt":"2030-01-01T00:00:00Z","accessToken":"acc\u00e9ss","refreshExpiresAt":"2030-02-01 00:00:00+01:00","refreshToken":"refresh"})");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(session->access_token.view(), "acc\xC3\xA9ss");
  EXPECT_EQ(session->refresh_token.view(), "refresh");
  EXPECT_EQ(session->access_expires_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ(session->refresh_expires_at, "2030-02-01 00:00:00+01:00");
}

TEST(ApiErrorEnvelopeReader, ReadsDetailsAsAnyValueAndRefusesArrays) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;            // empty: read
    std::string details_as_text;  // what the details hold, written back; empty: none
  };
  const std::vector<Case> cases = {
      {"without details", R"({"code":"c","messageKey":"m","requestId":"r"})", "", ""},
      {"details null", R"({"code":"c","details":null,"messageKey":"m","requestId":"r"})", "", ""},
      {"details an array", R"({"code":"c","details":[1,"two"],"messageKey":"m","requestId":"r"})", "", R"([1,"two"])"},
      {"details nested, keys come out sorted",
       R"({"code":"c","details":{"b":{"y":true,"x":-1},"a":[]},"messageKey":"m","requestId":"r"})", "",
       R"({"a":[],"b":{"x":-1,"y":true}})"},
      {"without request id", R"({"code":"c","messageKey":"m"})", "missing field `requestId`", ""},
      {"unknown key", R"({"code":"c","messageKey":"m","requestId":"r","status":429})",
       "unknown field `status`, expected one of `code`, `details`, `messageKey`, `requestId`", ""},
      {"array of four", R"(["c",null,"m","r"])", "invalid type: sequence, expected struct ApiErrorEnvelope", ""},
      {"array of three", R"(["c","m","r"])", "invalid type: sequence, expected struct ApiErrorEnvelope", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto envelope = deserialize_api_error_envelope(c.body);
    // A wrong result ends the whole test here, so the field checks below run only on an envelope
    // whose outcome is the expected one.
    ASSERT_EQ(error_text(envelope), c.error.empty() ? "<read>" : c.error);
    // A refused body has no envelope to look into.
    if (!envelope) continue;
    EXPECT_EQ(envelope->code, "c");
    EXPECT_EQ(envelope->message_key, "m");
    EXPECT_EQ(envelope->request_id, "r");
    // Absent details and a JSON null both end up as no details, so code holding the envelope
    // cannot tell the two apart.
    if (c.details_as_text.empty()) {
      EXPECT_FALSE(envelope->details.has_value());
    } else {
      ASSERT_TRUE(envelope->details.has_value());
      EXPECT_EQ(zel::testing::text_of(*envelope->details), c.details_as_text);
    }
  }
}

TEST(ReportDailyLimit, FoundOnlyInTheExactEnvelope) {
  const std::string key = R"("messageKey":"errors.support.reportDailyLimit","requestId":"r")";
  // Code goes in without its quotes, while details must be complete JSON. For code `c` and details
  // `[]` the result is `{"code":"c","details":[],` followed by the fixed message key and request
  // id. It cannot leave the details out, which is why the last case below builds its body by hand.
  auto envelope_with = [&](const std::string& code, const std::string& details) {
    return R"({"code":")" + code + R"(","details":)" + details + "," + key + "}";
  };
  struct Case {
    std::string name;
    std::string body;
    // The wait in seconds, or nothing when the envelope does not count as the daily limit.
    std::optional<std::uint32_t> retry_after;
  };
  // The wait may run from 1 to 86400, the length of the window itself, so 0 and 86401 both give
  // nothing. The match is strict everywhere else: the code, the message key, a limit of 10 and
  // exactly three entries. Even 10.0 fails, because a number written with a fraction is not taken
  // for the integer 10.
  const std::vector<Case> cases = {
      {"daily limit", envelope_with("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":3600})"),
       3600},
      {"shortest wait", envelope_with("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":1})"),
       1},
      {"longest wait", envelope_with("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":86400})"),
       86400},
      {"fourth entry",
       envelope_with("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":3600,"x":0})"),
       std::nullopt},
      {"other limit", envelope_with("rate_limited", R"({"limit":5,"windowSeconds":86400,"retryAfterSeconds":3600})"),
       std::nullopt},
      {"no wait", envelope_with("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":0})"),
       std::nullopt},
      {"wait past the window",
       envelope_with("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":86401})"), std::nullopt},
      {"negative wait", envelope_with("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":-5})"),
       std::nullopt},
      {"limit written with a fraction",
       envelope_with("rate_limited", R"({"limit":10.0,"windowSeconds":86400,"retryAfterSeconds":3600})"), std::nullopt},
      {"details an array", envelope_with("rate_limited", R"([10,86400,3600])"), std::nullopt},
      {"other code", envelope_with("too_many", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":3600})"),
       std::nullopt},
      {"other message key",
       R"({"code":"rate_limited","details":{"limit":10,"windowSeconds":86400,"retryAfterSeconds":3600},"messageKey":"errors.other","requestId":"r"})",
       std::nullopt},
      {"no details", R"({"code":"rate_limited",)" + key + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto envelope = deserialize_api_error_envelope(c.body);
    // Each body must be a readable envelope, so that an empty result below comes from the limit
    // check and not from the reader.
    ASSERT_TRUE(envelope.has_value()) << envelope.error().message;
    EXPECT_EQ(report_daily_limit_details(*envelope), c.retry_after);
  }
}

TEST(ReportReceipt, TicketIdMustBeACanonicalNonNilUuid) {
  struct Case {
    std::string name;
    std::string body;
    // Reading and checking are separate outcomes: a receipt can be read and still hold an id that
    // the check turns down.
    bool read;
    bool names_ticket;
  };
  // The reader takes any of these ticket texts, even an empty one. Upper case, missing hyphens and
  // braces spell the same id as the canonical case, yet only the lower-case hyphenated form passes
  // the check. The nil id has the right form and fails for its value.
  const std::vector<Case> cases = {
      {"canonical", R"({"ticketId":"3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b"})", true, true},
      {"array form", R"(["3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b"])", true, true},
      {"upper case", R"({"ticketId":"3F2B8C1E-9D4A-4E6B-8F0A-1C2D3E4F5A6B"})", true, false},
      {"without hyphens", R"({"ticketId":"3f2b8c1e9d4a4e6b8f0a1c2d3e4f5a6b"})", true, false},
      {"in braces", R"({"ticketId":"{3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b}"})", true, false},
      {"nil", R"({"ticketId":"00000000-0000-0000-0000-000000000000"})", true, false},
      {"empty", R"({"ticketId":""})", true, false},
      {"second key", R"({"ticketId":"3f2b8c1e-9d4a-4e6b-8f0a-1c2d3e4f5a6b","status":"open"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto receipt = deserialize_report_receipt(c.body);
    ASSERT_EQ(receipt.has_value(), c.read);
    // The case with a second key yields no receipt, so its `names_ticket` is not looked at.
    if (receipt) {
      EXPECT_EQ(report_ticket_id_check(*receipt), c.names_ticket);
    }
  }
}

}  // namespace
}  // namespace zel::records
