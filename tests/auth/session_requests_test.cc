// Sign-in, renewal and sign-out requests as the platform sees them, and how their answers are
// read.

#include "auth/session_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sign_in_fixture.h"

namespace zel::auth {
namespace {

using platform::PlatformErrorKind;

// A refused request is recorded as a failure and read as an empty string, so the test goes on
// without touching a missing value.
std::string body_of(const Result<PlatformRequest, PlatformError>& request) {
  EXPECT_TRUE(request.has_value());
  return request ? std::string(request->http.json_body->view()) : std::string();
}

TEST(SessionBodies, AreCompactObjectsWithTheirMembersInOrder) {
  // The password holds quotes, a backslash and a line break, each of which has to be escaped in
  // the body. The raw string below shows the escapes exactly as they are sent.
  EXPECT_EQ(body_of(login_body({}, "launcher", "a@b.example", "p \"w\"\\\n")),
            R"({"clientKind":"launcher","email":"a@b.example","password":"p \"w\"\\\n"})");
  EXPECT_EQ(body_of(refresh_body({}, "r-token")), R"({"refreshToken":"r-token"})");
  const std::string logout = body_of(logout_body({}, "launcher"));
  EXPECT_EQ(logout, R"({"clientKind":"launcher"})");
  // Counted out: two braces, 12 bytes for the quoted name, a colon and 10 for the quoted value
  // make 25, so a single added space would fail.
  EXPECT_EQ(logout.size(), 25u);
  EXPECT_EQ(body_of(heartbeat_body({}, Heartbeat{1, "visitor", "launcher", "launcher", true, "0.2.67"})),
            R"({"schemaVersion":1,"visitorId":"visitor","source":"launcher","location":"launcher",)"
            R"("productRunning":true,"launcherVersion":"0.2.67"})");
  // The password alone is 262,144 bytes and the other members come on top. The refusal happens
  // while the body is built, with no client involved.
  const auto too_large = login_body({}, "launcher", "a@b.example", std::string(262'144, 'p'));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind, PlatformErrorKind::InvalidRequest);
}

class SessionRequestTest : public SignInTest {
 protected:
  // A client of its own, aimed at the fake platform, lets these tests call the request functions
  // without the sign-in service. The base class is built first, so the fake's address and
  // certificate file are ready here.
  std::shared_ptr<const PlatformClient> client = *PlatformClient::create(
      {.base_address = fake.base_url(), .connect_timeout = 2s, .request_timeout = 5s, .ca_file = fake.ca_file()});
};

TEST_F(SessionRequestTest, SignOutSucceedsOnlyOnAnEmpty204) {
  struct Case {
    Reply reply;
    // No value means the sign-out must succeed.
    std::optional<PlatformErrorKind> error;
    std::uint16_t status = 0;
  };
  // A body on a 204 makes the answer invalid and leaves the status at 0. Any other code here, even
  // 200, is an unexpected status, and the error carries that code.
  const std::vector<Case> cases = {
      {Reply{.status = 204}, std::nullopt},
      {Reply::json(204, "{}"), PlatformErrorKind::InvalidResponse},
      {Reply{.status = 200}, PlatformErrorKind::UnexpectedStatus, 200},
      {Reply::json(401, R"({"code":"c","messageKey":"k","requestId":"r"})"), PlatformErrorKind::UnexpectedStatus, 401},
  };
  for (const auto& c : cases) {
    answer_logout(c.reply);
    const std::string token = "T";
    const auto result = platform_logout(*client, testing::as_bytes(token));
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.error);
    EXPECT_EQ(result.error().status, c.status);
  }
  // Runs over the requests of all four cases, so the body and headers are shown not to depend on
  // how the platform answered.
  for (const auto& request : fake.requests()) {
    EXPECT_EQ(request.body, R"({"clientKind":"launcher"})");
    EXPECT_EQ(request.header("Authorization"), "Bearer T");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), std::nullopt);
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
  }
}

TEST_F(SessionRequestTest, SignOutDoesNotTellConnectionFailuresApart) {
  fake.set_unreachable(true);
  const auto result = platform_logout(*client, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, PlatformErrorKind::Transport);
  // Renewal does.
  const auto renewal = platform_refresh(*client, testing::as_bytes("r"));
  ASSERT_FALSE(renewal.has_value());
  // The kind has to differ from other transport failures: an unreachable platform is the case in
  // which a renewal keeps the session and puts the refresh token back.
  EXPECT_EQ(renewal.error().kind, PlatformErrorKind::Connection);
}

TEST_F(SessionRequestTest, OnlyA200JsonValidSessionIsASession) {
  const std::string later = rfc3339(now() + 600);
  // Builds an otherwise valid session answer with one part to vary. The extra text lands just
  // before the closing brace, so it must bring its own leading comma.
  const auto body = [&](std::string access_at, std::string refresh_at, std::string access = "a",
                        std::string extra = "") {
    return R"({"accessExpiresAt":")" + access_at + R"(","accessToken":")" + access + R"(","refreshExpiresAt":")" +
           refresh_at + R"(","refreshToken":"r")" + extra + "}";
  };
  struct Case {
    const char* name;
    Reply reply;
    std::optional<PlatformErrorKind> error;
    std::uint16_t status = 0;
    // Whether the error should carry the platform's own error object, which takes a JSON content
    // type as well as a fitting body.
    bool envelope = false;
  };
  // The status is judged before the body: a perfect session under 201 is still refused. Expiry
  // times are checked for form only, so past ones pass, and 10:00:00.5+03:00 is accepted as
  // 07:00:00.5 UTC. A time without an offset names no definite moment and is refused.
  const std::vector<Case> cases = {
      {"valid", Reply::json(200, body(later, later)), std::nullopt},
      {"in the past is still a session", Reply::json(200, body(rfc3339(now() - 600), rfc3339(now() - 60))),
       std::nullopt},
      {"any separator byte and an offset", Reply::json(200, body("2030-01-01 10:00:00.5+03:00", later)),
       std::nullopt},
      {"not JSON", Reply::text(200, body(later, later)), PlatformErrorKind::InvalidResponse},
      {"no content type", Reply{.status = 200, .body = body(later, later)}, PlatformErrorKind::InvalidResponse},
      {"empty access token", Reply::json(200, body(later, later, "")), PlatformErrorKind::InvalidResponse},
      {"date without time", Reply::json(200, body(later, "2030-01-01")), PlatformErrorKind::InvalidResponse},
      {"time without offset", Reply::json(200, body(later, "2030-01-01T10:00:00")),
       PlatformErrorKind::InvalidResponse},
      {"a fifth member", Reply::json(200, body(later, later, "a", R"(,"scope":"x")")),
       PlatformErrorKind::InvalidResponse},
      {"201", Reply::json(201, body(later, later)), PlatformErrorKind::UnexpectedStatus, 201},
      {"401 with an envelope", Reply::json(401, R"({"code":"bad","messageKey":"k","requestId":"r"})"),
       PlatformErrorKind::UnexpectedStatus, 401, true},
      {"401 not JSON", Reply::text(401, R"({"code":"bad","messageKey":"k","requestId":"r"})"),
       PlatformErrorKind::UnexpectedStatus, 401},
  };
  for (const auto& c : cases) {
    answer_refresh(c.reply);
    const auto session = platform_refresh(*client, testing::as_bytes("stored"));
    if (!c.error) {
      ASSERT_TRUE(session.has_value()) << c.name;
      EXPECT_EQ(session->access_token.view(), "a") << c.name;
      EXPECT_EQ(session->refresh_token.view(), "r") << c.name;
      continue;
    }
    ASSERT_FALSE(session.has_value()) << c.name;
    EXPECT_EQ(session.error().kind, *c.error) << c.name;
    EXPECT_EQ(session.error().status, c.status) << c.name;
    EXPECT_EQ(session.error().envelope.has_value(), c.envelope) << c.name;
  }
}

TEST_F(SessionRequestTest, RenewalSendsTheStoredTokenOrNothingThatIsNotText) {
  answer_refresh(session_reply("a", "r"));
  ASSERT_TRUE(platform_refresh(*client, testing::as_bytes("stored-token")).has_value());
  // These two bytes are not UTF-8 and cannot go into JSON. The request is still made, with an
  // empty token, and succeeds here because the fake answers it like the first.
  ASSERT_TRUE(platform_refresh(*client, testing::as_bytes("\xFF\xFE")).has_value());
  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, R"({"refreshToken":"stored-token"})");
  EXPECT_EQ(log[1].body, R"({"refreshToken":""})");
  // The refresh token travels in the body alone; no bearer header goes with it.
  EXPECT_EQ(log[0].header("Authorization"), std::nullopt);
}

TEST_F(SessionRequestTest, SignInSendsNothingWithoutAnAddressOrWithAnOversizedPassword) {
  answer_login(session_reply("a", "r"));
  for (const auto& [email, password] : std::vector<std::pair<std::string, std::string>>{
           {"", "password"}, {"user@example.com", std::string(262'144, 'p')}}) {
    const auto session = platform_login(*client, email, testing::as_bytes(password));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind, PlatformErrorKind::InvalidRequest);
  }
  // Looked at before the valid sign-in below, so an empty log proves that both refusals came
  // before anything was sent.
  EXPECT_TRUE(fake.requests().empty());
  ASSERT_TRUE(platform_login(*client, "User@Example.com", testing::as_bytes("  pass word  ")).has_value());
  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  // The address keeps its capitals and the password its outer spaces. Trimming either would change
  // what the user typed.
  EXPECT_EQ(log[0].body, R"({"clientKind":"launcher","email":"User@Example.com","password":"  pass word  "})");
  EXPECT_EQ(log[0].header("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace zel::auth
