/*
 * Runs the workspace command against the fake platform with a session made by the real sign-in,
 * and checks both what is sent and the code the caller gets. The tests follow a call in order: the
 * checks that refuse it locally, the renewal of the token, the request itself and the mapping of
 * its answer. A recurring distinction is between reads, whose failure is just unavailable, and
 * changes, which may have been applied although no usable answer came back.
 */
#include "account_workspace/workspace_command.h"

#include <gtest/gtest.h>

#include <string>

#include "account_workspace/signed_in_fixture.h"
#include "account_workspace/workspace_samples.h"

namespace zel::account_workspace {
namespace {

using auth::LauncherAuthStatus;
using testing::Reply;
using namespace std::chrono_literals;

// The third group starts with 4, which marks a UUID of version 4; it serves as a request id that a
// create must refuse.
constexpr std::string_view kRequestV4 = "01890a5d-ac96-474b-bcce-b302099a8057";
// The common start of the reply and close paths; creating and listing name no ticket in the path.
const std::string kTicketPath = "/v2/launcher/support-tickets/" + std::string(kTicket);

const WorkspaceRequest kProfile = ProfileRequest{};
const WorkspaceRequest kOpenList = ListRequest{std::nullopt, RequestWord{records::TicketStatus::Open}};
const WorkspaceRequest kCreate = CreateRequest{str(kRequestV7), "Subject", {}, "Message"};
const WorkspaceRequest kReply = ReplyRequest{str(kTicket), str(kRequestV7), 4, "Thanks"};
const WorkspaceRequest kClose = CloseRequest{str(kTicket), str(kRequestV7), 4};

const std::string kEmptyList = R"({"schemaVersion":2,"tickets":[],"nextCursor":null})";
// Well formed for a create with version 1 and for a reply or close with version 5, one above the 4
// in those requests.
std::string change(std::uint64_t version, std::string_view status) {
  return R"({"schemaVersion":2,"ticketId":")" + str(kTicket) + R"(","version":)" + std::to_string(version) +
         R"(,"status":")" + str(status) + R"("})";
}
// An error body of the platform. Only its code varies between the cases.
std::string envelope(std::string_view code) {
  return R"({"code":")" + str(code) + R"(","messageKey":"k","requestId":"r"})";
}

class WorkspaceCommandTest : public testing::SignedInTest {
 protected:
  // The label names the caller; only the exact text "launcher" gets past it, so tests of a refusal
  // pass another one.
  WorkspaceAnswer call(const WorkspaceRequest& request, std::string_view label = "launcher") {
    return launcher_account_workspace(label, auth, request);
  }
  // Gives the error JSON, or the answer marked with "(ok) ", so an unexpected success can never
  // equal an expected code and is shown in the failure message.
  std::string error_of(const WorkspaceRequest& request) {
    const WorkspaceAnswer answer = call(request);
    return answer.ok ? "(ok) " + answer.json : answer.json;
  }
};

TEST_F(WorkspaceCommandTest, PostsTheExactPathAndBodyOnceWithTheBearerToken) {
  sign_in();
  fake.route("POST", "/v2/launcher/support-tickets/read", Reply::json(200, kEmptyList));
  // The charset parameter shows that the content type is matched by its media type and not as a
  // whole string.
  fake.route("POST", "/v1/launcher/profile/read",
             Reply{200, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"schemaVersion":1,"email":"a@b"})"});

  const WorkspaceAnswer list = call(kOpenList);
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.json, kEmptyList);
  const WorkspaceAnswer profile = call(kProfile);
  EXPECT_TRUE(profile.ok);
  EXPECT_EQ(profile.json, R"({"schemaVersion":1,"email":"a@b"})");

  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // Compared as text, so the key order counts. The absent cursor is sent as null, and the limit of
  // 50 is filled in although the request does not set one.
  EXPECT_EQ(requests[0].body, R"({"cursor":null,"limit":50,"schemaVersion":2,"status":"open"})");
  EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer access-1");
  EXPECT_EQ(requests[1].body, R"({"schemaVersion":1})");
}

TEST_F(WorkspaceCommandTest, RefusedBeforeAnythingIsLockedOrSent) {
  const WorkspaceRequest v4_create = CreateRequest{str(kRequestV4), "Subject", {}, "Message"};
  // Nobody is signed in: a request that cannot be sent is still invalid, and the caller is
  // checked before the request.
  EXPECT_EQ(error_of(IssueReadRequest{"0F8FAD5B-D9CB-469F-A165-70867728950E"}), R"({"code":"invalidRequest"})");
  EXPECT_EQ(error_of(kProfile), R"({"code":"authRequired"})");
  // A missing service is answered like a missing session.
  EXPECT_EQ(launcher_account_workspace("launcher", nullptr, kProfile).json, R"({"code":"authRequired"})");
  // From here on a session exists, so the refusals below cannot come from its absence.
  sign_in();
  EXPECT_EQ(error_of(v4_create), R"({"code":"invalidRequest"})");
  // The label is compared in full and by case: neither a capital letter nor an added digit is
  // accepted.
  EXPECT_EQ(call(kProfile, "Launcher").json, R"({"code":"invalidRequest"})");
  EXPECT_EQ(call(kProfile, "launcher2").json, R"({"code":"invalidRequest"})");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(status(), LauncherAuthStatus::Ready);
}

TEST_F(WorkspaceCommandTest, PlatformAnswersMapToTheirCodes) {
  sign_in();
  // Two mebibytes, enough to pass the cap on an answer's body.
  const std::string big(2 * 1024 * 1024, 'x');
  // The same status can map differently by request: 500 gives unknownOutcome for a create and
  // unavailable for a list. A 409 means closed only for JSON with the exact lower-case code,
  // otherwise conflict. Success means exactly 200, so 201 with a valid body still leaves a create
  // unknown. An oversized body outweighs the status: the 404 is not notFound and the 401 is not
  // authRequired.
  const struct {
    const char* name;
    const WorkspaceRequest& request;
    std::string path;
    Reply reply;
    std::string expected;
  } cases[] = {
      {"409 ticket_closed", kReply, kTicketPath + "/reply", Reply::json(409, envelope("ticket_closed")),
       R"({"code":"closed"})"},
      {"409 TICKET_CLOSED", kReply, kTicketPath + "/reply", Reply::json(409, envelope("TICKET_CLOSED")),
       R"({"code":"conflict"})"},
      {"409 as text", kReply, kTicketPath + "/reply", Reply::text(409, envelope("ticket_closed")),
       R"({"code":"conflict"})"},
      {"409 to a list", kOpenList, "/v2/launcher/support-tickets/read", Reply::json(409, envelope("x")),
       R"({"code":"conflict"})"},
      {"500 to a create", kCreate, "/v2/launcher/support-tickets", Reply::json(500, "{}"),
       R"({"code":"unknownOutcome"})"},
      {"500 to a list", kOpenList, "/v2/launcher/support-tickets/read", Reply::json(500, "{}"),
       R"({"code":"unavailable"})"},
      {"201 to a create", kCreate, "/v2/launcher/support-tickets", Reply::json(201, change(1, "open")),
       R"({"code":"unknownOutcome"})"},
      {"204 to a profile read", kProfile, "/v1/launcher/profile/read", Reply{204, {}, ""}, R"({"code":"unavailable"})"},
      {"400 to a create", kCreate, "/v2/launcher/support-tickets", Reply::json(400, envelope("bad")),
       R"({"code":"invalidRequest"})"},
      {"404 to a profile read", kProfile, "/v1/launcher/profile/read", Reply::json(404, envelope("none")),
       R"({"code":"notFound"})"},
      {"429", kClose, kTicketPath + "/close", Reply::json(429, "{}"), R"({"code":"rateLimited"})"},
      {"403", kClose, kTicketPath + "/close", Reply::json(403, "{}"), R"({"code":"authRequired"})"},
      {"reply answered without version + 1", kReply, kTicketPath + "/reply", Reply::json(200, change(4, "open")),
       R"({"code":"unknownOutcome"})"},
      {"close answered as text", kClose, kTicketPath + "/close", Reply::text(200, change(5, "closed")),
       R"({"code":"unknownOutcome"})"},
      {"list answered as text", kOpenList, "/v2/launcher/support-tickets/read", Reply::text(200, kEmptyList),
       R"({"code":"unavailable"})"},
      {"404 whose body passes the cap", kProfile, "/v1/launcher/profile/read", Reply::json(404, big),
       R"({"code":"unavailable"})"},
      {"401 whose body passes the cap, to a reply", kReply, kTicketPath + "/reply", Reply::json(401, big),
       R"({"code":"unknownOutcome"})"},
  };
  for (const auto& c : cases) {
    // Several rows share a path, so each sets its reply just before its own call.
    fake.route("POST", c.path, c.reply);
    EXPECT_EQ(error_of(c.request), c.expected) << c.name;
  }
  // One request each, never repeated.
  EXPECT_EQ(sent().size(), std::size(cases));
  // Neither the 403 nor the oversized 401 among the rows has ended the session.
  EXPECT_EQ(status(), LauncherAuthStatus::Ready);
}

TEST_F(WorkspaceCommandTest, RefusedTokenNeverDiscardsTheSession) {
  sign_in();
  fake.route("POST", "/v1/launcher/profile/read", Reply::json(401, envelope("unauthorized")));
  EXPECT_EQ(error_of(kProfile), R"({"code":"authRequired"})");
  EXPECT_EQ(status(), LauncherAuthStatus::Ready);
  EXPECT_TRUE(vault_holds_token());
  // The same session is used again without a new sign-in, which shows that the 401 left it usable
  // and not merely stored.
  fake.route("POST", "/v1/launcher/profile/read", Reply::json(200, R"({"schemaVersion":1,"email":"a@b"})"));
  EXPECT_TRUE(call(kProfile).ok);
}

TEST_F(WorkspaceCommandTest, ConnectionNeverMadeIsUnavailableAndATimeOutAfterItUnknown) {
  sign_in();
  fake.set_unreachable(true);
  // Even a create is only unavailable here: without a connection nothing can have been applied, so
  // the outcome is known.
  EXPECT_EQ(error_of(kCreate), R"({"code":"unavailable"})");
  fake.set_unreachable(false);

  // The body would be a valid success; only its failure to arrive makes the outcome unknown.
  Reply stalled = Reply::json(200, change(1, "open"));
  stalled.stall_after = 0;  // the head arrives, the body never does before the time-out
  fake.route("POST", "/v2/launcher/support-tickets", stalled);
  EXPECT_EQ(error_of(kCreate), R"({"code":"unknownOutcome"})");
  fake.release_stalls();
}

TEST_F(WorkspaceCommandTest, SignOutDuringTheRequestMakesEvenAnAppliedCreateStale) {
  sign_in();
  // The handler runs while the call is waiting for its answer, which places the sign-out exactly
  // between sending and reading.
  fake.route("POST", "/v2/launcher/support-tickets", [this](const testing::RecordedRequest&) {
    // A sign-out begins: it moves the generation on, then waits for the session lock.
    auth->generation().advance();
    // A valid answer to the create, so the moved generation alone accounts for stale.
    return Reply::json(200, change(1, "open"));
  });
  EXPECT_EQ(error_of(kCreate), R"({"code":"stale"})");
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(WorkspaceCommandTest, RenewalOutcomesDecideBeforeAnythingIsSent) {
  sign_in();
  // The token lasts an hour, so 30 seconds remain.
  clock.advance(59min + 30s);  // the token now expires within the minute: renewed before use
  fake.route("POST", "/v1/auth/refresh", Reply::json(200, session_body("access-2", "refresh-2", 1h)));
  fake.route("POST", "/v1/launcher/profile/read", Reply::json(200, R"({"schemaVersion":1,"email":"a@b"})"));
  EXPECT_TRUE(call(kProfile).ok);
  // The refresh went to the platform as well, but sent() leaves out the /v1/auth/ requests, so one
  // request means the profile read alone.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].header("Authorization").value_or(""), "Bearer access-2");
}

TEST_F(WorkspaceCommandTest, RenewalRefusedNeedsSignInAndRenewalUnreachableIsUnavailable) {
  sign_in();
  clock.advance(59min + 30s);  // the token now expires within the minute: renewed before use
  fake.set_unreachable(true);
  EXPECT_EQ(error_of(kProfile), R"({"code":"unavailable"})");
  fake.set_unreachable(false);
  // The second call tries the renewal again, so the unreachable attempt before it did not end the
  // session. This time the platform refuses the refresh token, and only a new sign-in helps.
  fake.route("POST", "/v1/auth/refresh", Reply::json(401, envelope("expired")));
  EXPECT_EQ(error_of(kProfile), R"({"code":"authRequired"})");
  // The profile read was never sent with the old token, although that still had 30 seconds left.
  EXPECT_TRUE(sent().empty());
}

// While a start without the platform keeps the stored session for the next launcher_initialize,
// no session is held: the call asks for a sign-in and leaves the kept session in the vault.
TEST_F(WorkspaceCommandTest, AnOfflineStartKeepsTheStoredSessionForTheRestore) {
  // Puts a refresh token in the vault without signing in, as if left by an earlier run.
  store_token("refresh-1");
  fake.set_unreachable(true);
  ASSERT_EQ(initialize(), R"({"status":"unavailable"})");
  EXPECT_EQ(error_of(kProfile), R"({"code":"authRequired"})");
  EXPECT_TRUE(vault_holds_token());
  // The status stays Unavailable although the call answered authRequired: asking for a sign-in
  // does not change the state of the session.
  EXPECT_EQ(status(), LauncherAuthStatus::Unavailable);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace zel::account_workspace
