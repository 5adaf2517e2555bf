/*
 * Checks the three stages that a workspace request goes through, each on its own: reading JSON
 * into a WorkspaceRequest, validating its values, and building the path segments and JSON body to
 * send. The reader judges only shape and types, so it accepts a ticket id of "x" that validation
 * would refuse. Validation returns a plain bool, while the reader returns either a request or an
 * error with a message. Each stage runs over a table of cases, and the expected bodies are
 * compared as exact text.
 */
#include "account_workspace/workspace_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_workspace/workspace_samples.h"
#include "records/json_document.h"

namespace zel::account_workspace {
namespace {

// A parse failure and a reader refusal both come back as an error here. A case meant to test the
// reader's refusal must therefore be well-formed JSON, or it passes without reaching the reader.
// The document is destroyed on return, so the request must not point into its text.
records::RecordResult<WorkspaceRequest> read(std::string_view json) {
  auto document = records::JsonDocument::parse(json);
  if (!document) return unexpected(std::move(document).error());
  return read_workspace_request(document->root());
}

TEST(WorkspaceRequestReader, AcceptsObjectAndArrayForms) {
  using records::TicketCategory;
  using records::TicketStatus;
  // The members stand in a different order from the fields of CloseRequest, which shows that the
  // object form matches by name. The array form goes by position instead.
  const std::string close = R"({"operation":"close","expectedVersion":3,"requestId":")" + str(kRequestV7) +
                            R"(","ticketId":")" + str(kTicket) + R"("})";
  // A missing optional field and an explicit null both read as nullopt. A status or category may
  // be a bare word or an object with that word as its single key, holding null or an empty object.
  // The reply row carries the largest 64-bit version: the reader takes it whole, and the lower
  // limit of 2^53 - 1 belongs to validation.
  const struct {
    std::string json;
    WorkspaceRequest expected;
  } cases[] = {
      {R"({"operation":"profile"})", ProfileRequest{}},
      {R"(["profile"])", ProfileRequest{}},
      {R"({"operation":"list"})", ListRequest{}},
      {R"({"operation":"list","cursor":null,"status":null})", ListRequest{}},
      {R"({"status":"closed","operation":"list"})", ListRequest{std::nullopt, RequestWord{TicketStatus::Closed}}},
      {R"({"operation":"list","status":{"closed":null}})", ListRequest{std::nullopt, RequestWord{TicketStatus::Closed}}},
      {R"({"operation":"list","status":{"open":{}}})", ListRequest{std::nullopt, RequestWord{TicketStatus::Open}}},
      {R"(["list",null,"open"])", ListRequest{std::nullopt, RequestWord{TicketStatus::Open}}},
      {R"(["read",")" + str(kTicket) + R"(",null])", ReadRequest{str(kTicket), std::nullopt}},
      {R"({"operation":"issueRead","ticketId":"x"})", IssueReadRequest{"x"}},
      {R"({"operation":"create","requestId":"r","subject":"s","category":{"billing":null},"message":"m"})",
       CreateRequest{"r", "s", RequestWord{TicketCategory::Billing}, "m"}},
      {R"(["reply","t","r",18446744073709551615,"m"])", ReplyRequest{"t", "r", UINT64_MAX, "m"}},
      {close, CloseRequest{str(kTicket), str(kRequestV7), 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto request = read(c.json);
    // This has to be an assertion that ends the test, because the next line dereferences the
    // result.
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(*request, c.expected);
  }
}

TEST(WorkspaceRequestReader, RefusesWhatIsNotExactlyARequest) {
  // Array forms need their exact length. "read" takes two fields, so one value is too few even
  // though the cursor may be null, and three are too many. In the object form an unknown or
  // surplus member is refused, words are case-sensitive, and a word written as an object must have
  // exactly one key with no real content.
  const char* cases[] = {
      R"({"operation":"profile","cursor":null})",  // profile has no fields
      R"({"operation":"Profile"})",
      R"({"op":"profile"})",
      R"({"operation":7})",
      R"({"operation":{"profile":null}})",  // the tag is a plain string
      R"("profile")",
      R"(null)",
      R"([])",
      R"({"operation":"list","status":"Closed"})",
      R"({"operation":"list","status":{"open":1}})",
      R"({"operation":"list","status":{"open":null,"closed":null}})",
      R"({"operation":"list","status":{}})",
      R"({"operation":"list","cursor":5})",
      R"(["read","t"])",
      R"(["read","t",null,null])",
      R"({"operation":"issueRead"})",
      R"({"operation":"close","ticketId":"t","requestId":"r","expectedVersion":-1})",
      R"({"operation":"close","ticketId":"t","requestId":"r","expectedVersion":1.5})",
      R"({"operation":"close","ticketId":"t","requestId":"r","expectedVersion":"1"})",
      R"({"operation":"close","ticketId":"t","requestId":"r","expectedVersion":1,"message":"m"})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(read(json).has_value());
  }
}

TEST(WorkspaceRequestReader, ErrorTextsNeverQuoteTheValue) {
  // The word is a well-formed string but no known status, so the refusal comes from the reader's
  // word lookup, where echoing the input would be easiest. Callers can then pass the message on
  // without repeating what the user sent.
  const auto refused = read(R"({"operation":"list","status":"secret-word"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.find("secret-word"), std::string::npos) << refused.error().message;
}

// Fills in a valid request id and a default category, so that the subject or the message alone
// decides whether the request is valid.
CreateRequest create_with(std::string subject, std::string message = "hello") {
  return CreateRequest{str(kRequestV7), std::move(subject), {}, std::move(message)};
}

TEST(WorkspaceRequestValidate, IdentifiersCursorsTextsAndVersions) {
  const std::string letters200 = repeat("a", 200);
  // Lengths are limited twice. Characters are counted after trimming: 200 letters between two
  // spaces pass, and 67 three-byte characters pass although they take 201 bytes. Bytes are counted
  // before trimming: "a" with 800 spaces is 801 bytes and fails, although one letter would remain.
  // The longest valid cursor is 51 * 5 + 1 = 256 bytes. A request id needs 7 as the first digit of
  // its third group and 8 to b as the first digit of its fourth.
  const struct {
    const char* name;
    WorkspaceRequest request;
    bool valid;
  } cases[] = {
      {"profile", ProfileRequest{}, true},
      {"ticket id of any version", IssueReadRequest{str(kTicket)}, true},
      {"ticket id in upper case", IssueReadRequest{"0F8FAD5B-D9CB-469F-A165-70867728950E"}, false},
      {"ticket id in braces", IssueReadRequest{"{" + str(kTicket) + "}"}, false},
      {"ticket id without hyphens", IssueReadRequest{"0f8fad5bd9cb469fa16570867728950e"}, false},
      {"nil ticket id", IssueReadRequest{"00000000-0000-0000-0000-000000000000"}, false},
      {"request id of version 4", CreateRequest{"01890a5d-ac96-474b-bcce-b302099a8057", "s", {}, "m"}, false},
      {"request id of version 7, variant 8", CreateRequest{"01890a5d-ac96-774b-8cce-b302099a8057", "s", {}, "m"}, true},
      {"request id of version 7, variant c", CreateRequest{"01890a5d-ac96-774b-ccce-b302099a8057", "s", {}, "m"}, false},
      {"empty cursor", ListRequest{"", std::nullopt}, false},
      {"cursor of 256 bytes", ListRequest{repeat("aZ-_9", 51) + "x", std::nullopt}, true},
      {"cursor of 257 bytes", ListRequest{repeat("a", 257), std::nullopt}, false},
      {"cursor with a full stop", ReadRequest{str(kTicket), "ab.c"}, false},
      {"cursor with =", ListRequest{"abc=", std::nullopt}, false},
      {"cursor with +", ListRequest{"a+b", std::nullopt}, false},
      {"cursor with /", ListRequest{"a/b", std::nullopt}, false},
      {"cursor with a non-ASCII byte", ListRequest{"a\xc3\xa9", std::nullopt}, false},
      {"subject of 200 letters with spaces around", create_with(" " + letters200 + " "), true},
      {"subject of spaces only", create_with("   "), false},
      {"subject of 201 letters", create_with(letters200 + "a"), false},
      {"subject of 67 three-byte characters", create_with(repeat("\xe2\x82\xac", 67)), true},
      {"subject over 800 bytes, mostly white space", create_with("a" + repeat(" ", 800)), false},
      {"subject of 200 four-byte characters", create_with(repeat("\xf0\x9f\x98\x80", 200)), true},
      {"message of 4000 letters", create_with("s", repeat("a", 4000)), true},
      {"message of 4001 letters", create_with("s", repeat("a", 4001)), false},
      {"message over 16000 bytes, mostly white space", create_with("s", "a" + repeat(" ", 16000)), false},
      {"expected version 0", CloseRequest{str(kTicket), str(kRequestV7), 0}, false},
      {"expected version 1", CloseRequest{str(kTicket), str(kRequestV7), 1}, true},
      {"expected version 2^53 - 1", CloseRequest{str(kTicket), str(kRequestV7), (1ull << 53) - 1}, true},
      {"expected version 2^53", ReplyRequest{str(kTicket), str(kRequestV7), 1ull << 53, "m"}, false},
      {"reply of spaces only", ReplyRequest{str(kTicket), str(kRequestV7), 1, " \t\n"}, false},
  };
  for (const auto& c : cases) {
    // A plain expectation lets the remaining rows run after a failure, and the name tells which
    // row it was.
    EXPECT_EQ(workspace_request_validate(c.request), c.valid) << c.name;
  }
}

TEST(WorkspaceRequestBuild, PathsAndBodiesWithSortedKeys) {
  using records::TicketCategory;
  using records::TicketStatus;
  const std::string t = str(kTicket);
  const std::string r = str(kRequestV7);
  // The ticket id goes into the path and never into the body, and schemaVersion matches the number
  // in the first segment. An absent cursor or status is written as null, not left out. The subject
  // keeps its outer spaces, so the trimming in validation only measures and does not change what
  // is sent.
  const struct {
    WorkspaceRequest request;
    std::vector<std::string> path;
    std::string body;
  } cases[] = {
      {ProfileRequest{}, {"v1", "launcher", "profile", "read"}, R"({"schemaVersion":1})"},
      {ListRequest{},
       {"v2", "launcher", "support-tickets", "read"},
       R"({"cursor":null,"limit":50,"schemaVersion":2,"status":null})"},
      {ListRequest{"next-1", RequestWord{TicketStatus::Closed}},
       {"v2", "launcher", "support-tickets", "read"},
       R"({"cursor":"next-1","limit":50,"schemaVersion":2,"status":"closed"})"},
      {ReadRequest{t, std::nullopt},
       {"v2", "launcher", "support-tickets", t, "read"},
       R"({"cursor":null,"limit":50,"schemaVersion":2})"},
      {IssueReadRequest{t}, {"v1", "launcher", "support-tickets", t, "issue", "read"}, R"({"schemaVersion":1})"},
      {CreateRequest{r, " Subject ", RequestWord{TicketCategory::Technical}, "line\n\"q\""},
       {"v2", "launcher", "support-tickets"},
       R"({"category":"technical","message":"line\n\"q\"","requestId":")" + r +
           R"(","schemaVersion":2,"subject":" Subject "})"},
      {ReplyRequest{t, r, 4, "thanks"},
       {"v2", "launcher", "support-tickets", t, "reply"},
       R"({"expectedVersion":4,"message":"thanks","requestId":")" + r + R"(","schemaVersion":2})"},
      {CloseRequest{t, r, 9},
       {"v2", "launcher", "support-tickets", t, "close"},
       R"({"expectedVersion":9,"requestId":")" + r + R"(","schemaVersion":2})"},
  };
  for (const auto& c : cases) {
    records::JsonWriter body;
    // The segments are views, which may point into the request. The request lives in the table for
    // the whole loop, so they stay valid until they are copied for the comparison.
    const std::vector<std::string_view> segments = workspace_request_build(c.request, body);
    EXPECT_EQ(std::vector<std::string>(segments.begin(), segments.end()), c.path);
    // The fallback text equals none of the expected bodies, so a writer failure shows up as a
    // mismatch.
    EXPECT_EQ(std::move(body).take_text().value_or("(failed)"), c.body);
  }
}

}  // namespace
}  // namespace zel::account_workspace
