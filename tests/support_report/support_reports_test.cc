/*
 * Runs the launcher's prepare, send and cancel commands against a fake platform and a settable
 * clock, and compares their answers as exact JSON text. Preparing puts a report in a single slot
 * under a new request id; sending and cancelling must name that id. The tests then read the slot
 * to see whether the report was kept, dropped or given a ticket, and count the requests that
 * reached the platform. Report age and session generation are varied separately, since either can
 * end a report's life.
 */
#include "support_report/support_reports.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "storage/random_id.h"
#include "support_report/report_commands.h"
#include "support_report/report_document.h"
#include "support_report/report_samples.h"
#include "support_report/reports_fixture.h"

namespace zel::support_report {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

constexpr std::string_view kReportsPath = "/v1/launcher/support-reports";
constexpr const char* kTicket = "0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b";

// The ticket is pasted in unescaped and unchecked, so the mapping table can also build replies
// with upper-case, braced or nil tickets.
std::string ticket_reply(std::string_view ticket = kTicket) {
  return std::string(R"({"ticketId":")") + std::string(ticket) + R"("})";
}

class ReportsTest : public ReportsFixture {
 protected:

  // Successive calls share the fixture's `auth` and `reports`, so each one meets the slot as the
  // previous call left it.
  ReportAnswer prepare(std::string_view text, std::string_view label = "launcher") {
    return launcher_prepare_support_report(label, auth, reports, text);
  }
  // The request id of a freshly prepared card report.
  std::string prepared() {
    // A failed prepare is recorded but does not stop the test here, because gtest's ASSERT macros
    // cannot be used in a function that returns a value. An answer without a request id then
    // yields an empty string.
    const ReportAnswer answer = prepare(card);
    EXPECT_TRUE(answer.ok) << answer.json;
    return nlohmann::json::parse(answer.json).value("requestId", "");
  }
  ReportAnswer send(std::string_view id, std::string_view label = "launcher") {
    return launcher_send_support_report(label, auth, reports, id);
  }
  ReportAnswer cancel(std::string_view id, std::string_view label = "launcher") {
    return launcher_cancel_support_report(label, reports, id);
  }
  // Routing the same path again replaces the earlier reply, which lets one test walk a prepared
  // report through many platform answers.
  void answer_reports(Reply reply) { fake.route("POST", std::string(kReportsPath), std::move(reply)); }

  std::size_t posts() { return fake.requests_to(kReportsPath).size(); }

  // `dump()` writes compact text with keys in sorted order. The send test looks for this exact
  // text inside the posted body.
  std::string card = samples::card_report().dump();
};

const std::string kAuthRequired = R"({"code":"authRequired"})";
const std::string kStale = R"({"code":"stale"})";
const std::string kConflict = R"({"code":"conflict"})";
const std::string kInvalid = R"({"code":"invalidReport"})";
const std::string kUnknownOutcome = R"({"code":"unknownOutcome"})";

// In the 36-character text, index 14 is the version digit (8 + 1 + 4 + 1) and index 19 the first
// digit of the fourth group. Its top two bits must be binary 10, which leaves 8, 9, a or b.
TEST_F(ReportsTest, RequestIdsAreVersionSevenTextOfTheWallClock) {
  const std::string id = prepared();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '7');
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  const auto uuid = records::canonical_uuid_parse(id);
  ASSERT_TRUE(uuid);
  EXPECT_TRUE(records::is_uuid_v7(*uuid));
  std::uint64_t ms = 0;
  // Bytes 0 to 5 are the big-endian millisecond time. Leading bytes 01 90 give 1, then 1 * 256 +
  // 144 = 400, and so on through six bytes.
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | (*uuid)[static_cast<std::size_t>(i)];
  EXPECT_EQ(ms, static_cast<std::uint64_t>(clock.unix_ms()));
}

TEST_F(ReportsTest, RequestIdNeedsRandomBytesAndAClockAfter1970) {
  const RandomFill broken = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(report_request_id_new(clock, broken).error(), ReportErrorCode::Unavailable);
  SupportReports unlucky(clock, broken);
  EXPECT_EQ(launcher_prepare_support_report("launcher", auth, unlucky, card).json, R"({"code":"unavailable"})");

  // The time field of a version 7 id is unsigned, so one millisecond before 1970 has no valid
  // value and is refused, while exactly zero is accepted.
  clock.set_system(Clock::SystemTime(-1ms));
  EXPECT_EQ(report_request_id_new(clock, system_random()).error(), ReportErrorCode::Unavailable);
  clock.set_system(Clock::SystemTime(0ms));
  EXPECT_TRUE(report_request_id_new(clock, system_random()));
}

// The session is ended first, so an answer of `invalidReport` shows that the text was judged
// before the session was looked at. The valid card then gets `authRequired`, which proves the
// launcher really was signed out.
TEST_F(ReportsTest, ValidationComesBeforeTheSession) {
  sign_out();
  EXPECT_EQ(prepare("{}").json, kInvalid);
  EXPECT_EQ(prepare(std::string(kMaxReportBytes + 1, ' ')).json, kInvalid);
  EXPECT_EQ(prepare(card).json, kAuthRequired);
  EXPECT_FALSE(slot());
}

TEST_F(ReportsTest, OnlyTheLauncherWindowWithASignInServiceIsServed) {
  // With the slot already taken, a prepare that reached it would answer `conflict`. Getting
  // `authRequired` shows that the label and the sign-in service are checked earlier.
  const std::string id = prepared();
  EXPECT_EQ(prepare(card, "overlay").json, kAuthRequired);
  EXPECT_EQ(send(id, "overlay").json, kAuthRequired);
  EXPECT_EQ(cancel(id, "overlay").json, kAuthRequired);
  EXPECT_EQ(launcher_prepare_support_report("launcher", nullptr, reports, card).json, kAuthRequired);
  EXPECT_EQ(launcher_send_support_report("launcher", nullptr, reports, id).json, kAuthRequired);
  ASSERT_TRUE(slot());
  EXPECT_EQ(storage::uuid_text(slot()->request_id), id);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(ReportsTest, AnUnsentReportHoldsTheSlotFor1200Seconds) {
  const std::string first = prepared();
  EXPECT_EQ(prepare(card).json, kConflict);
  clock.advance(1200s);
  EXPECT_EQ(prepare(card).json, kConflict) << "exactly 1,200 s is still within";
  // The limit is inclusive: at 1,200 s the old report still blocks a new one, and a single
  // nanosecond more frees the slot.
  clock.advance(1ns);
  const std::string second = prepared();
  EXPECT_NE(second, first);
  EXPECT_EQ(storage::uuid_text(slot()->request_id), second);
}

TEST_F(ReportsTest, TheFirstReportStaysSendableAfterAConflict) {
  const std::string first = prepared();
  EXPECT_EQ(prepare(card).json, kConflict);
  answer_reports(Reply::json(200, ticket_reply()));
  EXPECT_EQ(send(first).json, ticket_reply());
}

// The clock never moves here, so neither replacement can be put down to expiry: the first follows
// from the stored ticket, the second from the new session.
TEST_F(ReportsTest, ASentReportOrOneOfAnEarlierSessionIsReplacedAtOnce) {
  answer_reports(Reply::json(200, ticket_reply()));
  const std::string sent = prepared();
  ASSERT_TRUE(send(sent).ok);
  const std::string after_send = prepared();
  EXPECT_NE(after_send, sent);

  sign_out();
  sign_in();
  const std::string after_new_session = prepared();
  EXPECT_NE(after_new_session, after_send);
}

TEST_F(ReportsTest, CancelNeedsTheExactRequestIdText) {
  const std::string id = prepared();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case and braced forms name the same UUID but are different text, so they must not
  // match. Cancel answers `null` whether or not it matched, so only the slot shows the difference.
  for (const std::string& other : {upper, "{" + id + "}", std::string("0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0c"),
                                   std::string()}) {
    const ReportAnswer answer = cancel(other);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    ASSERT_TRUE(slot()) << other;
  }
  EXPECT_EQ(cancel(id).json, "null");
  EXPECT_FALSE(slot());
}

TEST_F(ReportsTest, CancellingASentReportEndsItsRepeats) {
  answer_reports(Reply::json(200, ticket_reply()));
  const std::string id = prepared();
  ASSERT_TRUE(send(id).ok);
  cancel(id);
  // Cancelling drops the stored ticket with the report, so a later send finds an empty slot and
  // cannot repeat the ticket.
  EXPECT_EQ(send(id).json, kStale);
}

TEST_F(ReportsTest, SendPostsTheReportOnceAndRepeatsItsTicket) {
  answer_reports(Reply::json(200, ticket_reply()));
  const std::string id = prepared();
  const ReportAnswer answer = send(id);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, ticket_reply());
  // The second send is answered from the ticket kept in the slot, so the count of posts stays at
  // one.
  EXPECT_EQ(send(id).json, ticket_reply());
  ASSERT_EQ(posts(), 1u);

  const auto request = sent().back();
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(request.body, R"({"report":)" + card + R"(,"requestId":")" + id + R"("})");
  ASSERT_TRUE(slot());
  EXPECT_EQ(slot()->ticket_id, kTicket);
}

// An empty slot answers `stale`, while a slot holding a report under another id answers `conflict`
// and keeps that report.
TEST_F(ReportsTest, SendMatchesTheSlotBeforeAnythingElse) {
  EXPECT_EQ(send("0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b").json, kStale);
  const std::string id = prepared();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(send(upper).json, kConflict);
  EXPECT_EQ(send("0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0c").json, kConflict);
  EXPECT_TRUE(slot());
  EXPECT_EQ(posts(), 0u);
}

TEST_F(ReportsTest, SendHonoursTheLifetimeToTheNanosecond) {
  answer_reports(Reply::json(200, ticket_reply()));
  const std::string within = prepared();
  clock.advance(1200s);
  EXPECT_EQ(send(within).json, ticket_reply());

  // Expiry is checked before the stored ticket is repeated. The total age is now 1,200 s and 1 ns,
  // so even a sent report is dropped from the slot.
  clock.advance(1ns);
  EXPECT_EQ(send(within).json, kStale) << "a sent report expires too";
  EXPECT_FALSE(slot());

  const std::string late = prepared();
  clock.advance(1200s + 1ns);
  EXPECT_EQ(send(late).json, kStale);
  EXPECT_FALSE(slot());
  // The one post is that of the first send; neither expired attempt reached the platform.
  EXPECT_EQ(posts(), 1u);
}

TEST_F(ReportsTest, AReportOfAnEndedSessionIsNeverSent) {
  const std::string id = prepared();
  sign_out();
  sign_in();
  EXPECT_EQ(send(id).json, kStale);
  EXPECT_FALSE(slot());
  EXPECT_EQ(posts(), 0u);
}

// `details` goes in as raw JSON, so a case can control its exact spelling, such as 3600.0 in place
// of 3600.
std::string envelope(std::string_view code, std::string_view details,
                     std::string_view key = "errors.support.reportDailyLimit") {
  return std::string(R"({"code":")") + std::string(code) + R"(","messageKey":")" + std::string(key) +
         R"(","requestId":"r-1","details":)" + std::string(details) + "}";
}

// A 429 becomes `dailyLimit` only if the code, the message key, the limit of 10 and the window of
// 86400 all match, `details` has no further member, and the retry time is a whole number in range:
// 1 passes, 0 and 86401 do not. Any other 429 falls back to `rateLimited`. A ticket counts only
// with status 200, a JSON content type and a body of just one canonical, non-nil id; a 201
// carrying a good ticket is still `unknownOutcome`.
TEST_F(ReportsTest, PlatformAnswersMapToReportErrors) {
  const std::string limit = R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":3600})";
  const struct {
    const char* name;
    Reply reply;
    std::string answer;
  } cases[] = {
      {"400", Reply::json(400, "{}"), kInvalid},
      {"401", Reply::json(401, ""), kAuthRequired},
      {"403", Reply::json(403, ""), kAuthRequired},
      {"409", Reply::json(409, ""), kConflict},
      {"daily limit", Reply::json(429, envelope("rate_limited", limit)),
       R"({"code":"dailyLimit","retryAfterSeconds":3600})"},
      {"daily limit of one second",
       Reply::json(429, envelope("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":1})")),
       R"({"code":"dailyLimit","retryAfterSeconds":1})"},
      {"retry after 0",
       Reply::json(429, envelope("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":0})")),
       R"({"code":"rateLimited"})"},
      {"retry after 86401",
       Reply::json(429, envelope("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":86401})")),
       R"({"code":"rateLimited"})"},
      {"limit 11",
       Reply::json(429, envelope("rate_limited", R"({"limit":11,"windowSeconds":86400,"retryAfterSeconds":3600})")),
       R"({"code":"rateLimited"})"},
      {"window 3600",
       Reply::json(429, envelope("rate_limited", R"({"limit":10,"windowSeconds":3600,"retryAfterSeconds":3600})")),
       R"({"code":"rateLimited"})"},
      {"a fourth member",
       Reply::json(429, envelope("rate_limited",
                                 R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":3600,"x":1})")),
       R"({"code":"rateLimited"})"},
      {"retry after 3600.0",
       Reply::json(429, envelope("rate_limited", R"({"limit":10,"windowSeconds":86400,"retryAfterSeconds":3600.0})")),
       R"({"code":"rateLimited"})"},
      {"another code", Reply::json(429, envelope("too_many", limit)), R"({"code":"rateLimited"})"},
      {"another message key", Reply::json(429, envelope("rate_limited", limit, "errors.support.reportHourlyLimit")),
       R"({"code":"rateLimited"})"},
      {"empty 429", Reply::json(429, ""), R"({"code":"rateLimited"})"},
      {"429 not JSON", Reply::text(429, "slow down"), R"({"code":"rateLimited"})"},
      {"201", Reply::json(201, ticket_reply()), kUnknownOutcome},
      {"204", Reply{204, {}, ""}, kUnknownOutcome},
      {"402", Reply::json(402, "{}"), kUnknownOutcome},
      {"404", Reply::json(404, "{}"), kUnknownOutcome},
      {"428", Reply::json(428, "{}"), kUnknownOutcome},
      {"500", Reply::json(500, "{}"), kUnknownOutcome},
      {"503", Reply::text(503, "down"), kUnknownOutcome},
      {"upper-case ticket", Reply::json(200, ticket_reply("0190F0A8-1C2D-7E3F-8A4B-5C6D7E8F9A0B")), kUnknownOutcome},
      {"braced ticket", Reply::json(200, ticket_reply("{0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b}")), kUnknownOutcome},
      {"nil ticket", Reply::json(200, ticket_reply("00000000-0000-0000-0000-000000000000")), kUnknownOutcome},
      {"a second member", Reply::json(200, R"({"ticketId":")" + std::string(kTicket) + R"(","x":1})"),
       kUnknownOutcome},
      {"ticket as plain text", Reply::text(200, ticket_reply()), kUnknownOutcome},
      {"not JSON", Reply::json(200, "ticket"), kUnknownOutcome},
      {"oversized", Reply::sized(2'000'000), kUnknownOutcome},
  };
  const std::string id = prepared();
  // One report goes through every case. Each send must add exactly one post, which shows that no
  // failure was remembered as a result and that none was retried within a send.
  std::size_t expected_posts = 0;
  for (const auto& c : cases) {
    answer_reports(c.reply);
    EXPECT_EQ(send(id).json, c.answer) << c.name;
    EXPECT_EQ(posts(), ++expected_posts) << c.name;
    // Every such answer leaves the report as it was, unsent, for another try.
    ASSERT_TRUE(slot()) << c.name;
    EXPECT_FALSE(slot()->ticket_id) << c.name;
  }
  // After all those failures the same request id still earns a ticket, so a user's retry needs no
  // new prepare.
  answer_reports(Reply::json(200, ticket_reply()));
  EXPECT_EQ(send(id).json, ticket_reply());
}

TEST_F(ReportsTest, AnUnreachablePlatformIsUnavailable) {
  const std::string id = prepared();
  fake.set_unreachable(true);
  EXPECT_EQ(send(id).json, R"({"code":"unavailable"})");
  fake.set_unreachable(false);
  EXPECT_TRUE(slot());
}

// Here the platform received the request before falling silent, so the launcher cannot tell
// whether the report was filed. An unreachable platform gives `unavailable` instead.
TEST_F(ReportsTest, ATimedOutRequestHasAnUnknownOutcome) {
  Reply hang = Reply::json(200, ticket_reply());
  hang.stall_after = 0;  // headers, then nothing until the client's time-out ends it
  answer_reports(hang);
  const std::string id = prepared();
  EXPECT_EQ(send(id).json, kUnknownOutcome);
  fake.release_stalls();
  EXPECT_EQ(posts(), 1u) << "the request is never repeated";
}

TEST_F(ReportsTest, ASignOutDuringTheRequestMakesEvenATicketStale) {
  Reply held = Reply::json(200, ticket_reply());
  held.stall_after = 0;
  answer_reports(held);
  const std::string id = prepared();
  auto sending = std::async(std::launch::async, [&] { return send(id); });
  // Waiting for the stall places the sign-out after the request has gone out and before its body
  // arrives.
  ASSERT_TRUE(fake.wait_until_stalled(1, 10s));
  // A sign-out moves the generation on first and only then waits for the session lock,
  // which the send holds.
  ASSERT_TRUE(auth->generation().advance().advanced);
  // The whole `sign_out()` helper would block at this point: it needs the session lock held by the
  // send, and the send is waiting for this release.
  fake.release_stalls();
  EXPECT_EQ(sending.get().json, kStale);
  // The ticket did arrive, but under a generation that had already moved on, so it is not stored.
  // The report itself stays in the slot.
  ASSERT_TRUE(slot());
  EXPECT_FALSE(slot()->ticket_id);
}

}  // namespace
}  // namespace zel::support_report
