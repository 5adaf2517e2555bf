/*
 * Checks how platform answers are read against the request that asked for them, and how they are
 * written back as JSON. Small builders put together answer bodies that are valid by default, so
 * that a case can spoil one detail at a time. The first test runs a table of such bodies through
 * read_workspace_answer and expects either acceptance or InvalidResponse; the second passes
 * accepted answers on to the serializer and compares the text exactly.
 */
#include "account_workspace/workspace_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_workspace/workspace_samples.h"

namespace zel::account_workspace {
namespace {

// Stands wherever an id must differ from kTicket: an answer about the wrong ticket, a message
// after the opening one, a linked issue.
constexpr std::string_view kOtherTicket = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Adds the quotes but escapes nothing, so the text must already be valid inside a JSON string. A
// line feed in a title is therefore passed as a backslash and an n, which the reader decodes.
std::string in_quotes(std::string_view text) { return "\"" + str(text) + "\""; }

// A ticket of a list or read answer. The subject, category and version hold raw JSON, quotes
// included, so a case can put null or 1.0 there; the id and created time are plain text that
// json() quotes.
struct Ticket {
  std::string id = str(kTicket);
  std::string subject = R"("Printer")";
  std::string category = R"("general")";
  bool legacy = false;
  std::string version = "1";
  std::string created = "2024-05-01T10:00:00Z";

  std::string json() const {
    // The key order matters to the write-back test, which compares the serialized list with this
    // text byte for byte.
    return R"({"ticketId":)" + in_quotes(id) + R"(,"subject":)" + subject + R"(,"category":)" + category +
           R"(,"legacy":)" + (legacy ? "true" : "false") + R"(,"status":"open","version":)" + version +
           R"(,"createdAt":)" + in_quotes(created) + R"(,"updatedAt":"2024-05-02T10:00:00Z"})";
  }
};

// The next cursor is raw JSON too: null by default, or a string with its own quotes.
std::string list_of(const std::vector<Ticket>& tickets, std::string next = "null") {
  std::string out = R"({"schemaVersion":2,"tickets":[)";
  for (std::size_t i = 0; i < tickets.size(); ++i) out += (i ? "," : "") + tickets[i].json();
  return out + R"(],"nextCursor":)" + next + "}";
}
// The tickets are all alike, id included, so the accepted list of 50 also shows that repeated
// ticket ids are not refused.
std::string list_of_count(std::size_t count) { return list_of(std::vector<Ticket>(count)); }

// The sequence has no default and must be given. The default id is the ticket's own, which is what
// the opening message, sequence 0, has to carry.
struct Message {
  std::uint64_t sequence;
  std::string id = str(kTicket);
  std::string text = "hello";
};
// The ticket in the answer is always kTicket, so a mismatch is tested by changing the request, not
// the body.
std::string read_of(const std::vector<Message>& messages) {
  std::string out = R"({"schemaVersion":2,"ticket":)" + Ticket{}.json() + R"(,"messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    out += (i ? "," : "") + (R"({"messageId":)" + in_quotes(m.id) + R"(,"sequence":)" + std::to_string(m.sequence) +
                             R"(,"author":"support","message":)" + in_quotes(m.text) +
                             R"(,"createdAt":"2024-05-01T10:00:00Z"})");
  }
  return out + R"(],"nextCursor":null})";
}
// Later messages get ids of their own.
std::vector<Message> sequences(std::initializer_list<std::uint64_t> values) {
  std::vector<Message> out;
  // Sequence 0 gets the ticket's id and the others share kOtherTicket. In the accepted 0, 1, 5 the
  // last two messages thus have the same id, which the reader lets through.
  for (const std::uint64_t v : values) out.push_back({v, v == 0 ? str(kTicket) : str(kOtherTicket)});
  return out;
}

std::string profile_of(std::string email) { return R"({"schemaVersion":1,"email":)" + in_quotes(email) + "}"; }

// The fixed version is raw JSON, null or a quoted string, because whether it may be null depends
// on the status: released needs one, investigating must not have one.
std::string issue_of(std::string status, std::string fixed, std::string title = "Crash on start",
                     std::string product = "corvane-overlay") {
  return R"({"schemaVersion":1,"ticketId":)" + in_quotes(kTicket) + R"(,"issue":{"issueId":)" + in_quotes(kOtherTicket) +
         R"(,"title":)" + in_quotes(title) + R"(,"product":)" + in_quotes(product) + R"(,"status":)" + in_quotes(status) +
         R"(,"fixedVersion":)" + fixed + R"(,"version":2}})";
}

// The status is raw JSON, so that closed can be given as a string or as an object with a null
// member.
std::string change_of(std::string_view ticket, std::uint64_t version, std::string status) {
  return R"({"schemaVersion":2,"ticketId":)" + in_quotes(ticket) + R"(,"version":)" + std::to_string(version) +
         R"(,"status":)" + status + "}";
}

const WorkspaceRequest kList = ListRequest{};
const WorkspaceRequest kRead = ReadRequest{str(kTicket), std::nullopt};
const WorkspaceRequest kProfile = ProfileRequest{};
const WorkspaceRequest kIssue = IssueReadRequest{str(kTicket)};
const WorkspaceRequest kCreate = CreateRequest{str(kRequestV7), "s", {}, "m"};
// The 4 is the ticket version the reply was written against. An accepted answer must name exactly
// 5: both 4 and 6 are refused, and kClose follows the same count.
const WorkspaceRequest kReply = ReplyRequest{str(kTicket), str(kRequestV7), 4, "m"};
const WorkspaceRequest kClose = CloseRequest{str(kTicket), str(kRequestV7), 4};

TEST(WorkspaceAnswers, ReadCheckedAndMatchedToTheRequest) {
  // The text before the zeros has 20 characters and the Z adds one, so 43 zeros give 64 bytes and
  // 44 give 65, the two sides of the length limit.
  const std::string time64 = "2024-05-01T10:00:00." + repeat("0", 43) + "Z";  // 64 bytes
  const std::string time65 = "2024-05-01T10:00:00." + repeat("0", 44) + "Z";
  ASSERT_EQ(time64.size(), 64u);
  // Limits are tested from both sides where possible: 50 and 51 tickets, 4000 and 4001 letters,
  // 2^53 - 1 and 2^53. The longest e-mail is 250 letters plus the four characters of "@b.c", 254
  // in all. The subject of 200 letters has 202 characters with its outer spaces and still passes.
  // Message sequences must rise strictly but may have gaps or start above 0, since a page need not
  // be the first.
  const struct {
    const char* name;
    // Two rows pass a request made on the spot. Initializing the aggregate with braces extends the
    // life of that temporary to the life of the table; building rows through a function would
    // leave the reference dangling.
    const WorkspaceRequest& request;
    std::string body;
    bool accepted;
  } cases[] = {
      {"empty list", kList, list_of({}), true},
      {"list without nextCursor", kList, R"({"schemaVersion":2,"tickets":[]})", false},
      {"list with one more key", kList, R"({"schemaVersion":2,"tickets":[],"nextCursor":null,"x":1})", false},
      {"list of schema 1", kList, R"({"schemaVersion":1,"tickets":[],"nextCursor":null})", false},
      {"list as an array", kList, R"([2,[],null])", false},
      {"50 tickets", kList, list_of_count(50), true},
      {"51 tickets", kList, list_of_count(51), false},
      {"legacy ticket", kList, list_of({Ticket{.subject = "null", .category = "null", .legacy = true}}), true},
      {"legacy ticket with a subject", kList, list_of({Ticket{.category = "null", .legacy = true}}), false},
      {"ticket without subject", kList, list_of({Ticket{.subject = "null"}}), false},
      {"ticket without category", kList, list_of({Ticket{.category = "null"}}), false},
      {"ticket missing a nullable key", kList,
       R"({"schemaVersion":2,"tickets":[{"ticketId":")" + str(kTicket) +
           R"(","category":"general","legacy":false,"status":"open","version":1,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"}],"nextCursor":null})",
       false},
      {"subject of 200 letters with spaces around", kList, list_of({Ticket{.subject = in_quotes(" " + repeat("a", 200) + " ")}}),
       true},
      {"subject of spaces only", kList, list_of({Ticket{.subject = R"("   ")"}}), false},
      {"ticket id in upper case", kList, list_of({Ticket{.id = "0F8FAD5B-D9CB-469F-A165-70867728950E"}}), false},
      {"nil ticket id", kList, list_of({Ticket{.id = "00000000-0000-0000-0000-000000000000"}}), false},
      {"ticket version 0", kList, list_of({Ticket{.version = "0"}}), false},
      {"ticket version 2^53", kList, list_of({Ticket{.version = "9007199254740992"}}), false},
      {"ticket version 2^53 - 1", kList, list_of({Ticket{.version = "9007199254740991"}}), true},
      {"ticket version 1.0", kList, list_of({Ticket{.version = "1.0"}}), false},
      {"time with fraction and offset", kList, list_of({Ticket{.created = "2024-05-01T10:00:00.25+03:00"}}), true},
      {"time with a space and no offset", kList, list_of({Ticket{.created = "2024-05-01 10:00:00"}}), false},
      {"time of 64 bytes", kList, list_of({Ticket{.created = time64}}), true},
      {"time of 65 bytes", kList, list_of({Ticket{.created = time65}}), false},
      {"cursor of every allowed kind", kList, list_of({}, R"("aZ09-_")"), true},
      {"cursor with =", kList, list_of({}, R"("ab=")"), false},
      {"empty cursor", kList, list_of({}, R"("")"), false},
      {"sequences 0, 1, 5", kRead, read_of(sequences({0, 1, 5})), true},
      {"sequences 0, 2, 2", kRead, read_of(sequences({0, 2, 2})), false},
      {"sequences 3, 1", kRead, read_of(sequences({3, 1})), false},
      {"a page that starts at 7", kRead, read_of(sequences({7, 8})), true},
      {"opening message with another id", kRead, read_of({Message{0, str(kOtherTicket)}}), false},
      {"message of 4000 letters", kRead, read_of({Message{0, str(kTicket), repeat("a", 4000)}}), true},
      {"message of 4001 letters", kRead, read_of({Message{0, str(kTicket), repeat("a", 4001)}}), false},
      {"message of spaces only", kRead, read_of({Message{0, str(kTicket), "  "}}), false},
      {"read of another ticket", ReadRequest{str(kOtherTicket), std::nullopt}, read_of({}), false},
      {"e-mail of three characters", kProfile, profile_of("a@b"), true},
      {"e-mail without an at sign", kProfile, profile_of("abc"), false},
      {"e-mail with two at signs", kProfile, profile_of("a@b@c"), false},
      {"e-mail with nothing before the at sign", kProfile, profile_of("@bc"), false},
      {"e-mail with nothing after the at sign", kProfile, profile_of("ab@"), false},
      {"e-mail with a leading space", kProfile, profile_of(" a@b"), false},
      {"e-mail with a space inside", kProfile, profile_of("a b@c"), false},
      {"e-mail with a no-break space inside", kProfile, profile_of("a\u00a0b@c"), false},
      {"e-mail of 254 characters", kProfile, profile_of(repeat("a", 250) + "@b.c"), true},
      {"e-mail of 255 characters", kProfile, profile_of(repeat("a", 251) + "@b.c"), false},
      {"profile of schema 2", kProfile, R"({"schemaVersion":2,"email":"a@b"})", false},
      {"profile with an unknown key", kProfile, R"({"schemaVersion":1,"email":"a@b","name":"x"})", false},
      {"profile answered with a list", kProfile, list_of({}), false},
      {"no linked issue", kIssue, R"({"schemaVersion":1,"ticketId":")" + str(kTicket) + R"(","issue":null})", true},
      {"released with a fixed version", kIssue, issue_of("released", R"("1.4.0-rc.2")"), true},
      {"released without a fixed version", kIssue, issue_of("released", "null"), false},
      {"investigating with a fixed version", kIssue, issue_of("investigating", R"("1.4.0")"), false},
      {"needing information", kIssue, issue_of("needsInformation", "null"), true},
      {"title with a line feed", kIssue, issue_of("investigating", "null", "Crash\\non start"), false},
      {"title with white space at an end", kIssue, issue_of("investigating", "null", "Crash "), false},
      {"product with a space", kIssue, issue_of("investigating", "null", "Crash", "corvane overlay"), false},
      {"issue of another ticket", IssueReadRequest{str(kOtherTicket)}, issue_of("investigating", "null"), false},
      {"reply to version 4 answered 5", kReply, change_of(kTicket, 5, R"("open")"), true},
      {"reply answered with the same version", kReply, change_of(kTicket, 4, R"("open")"), false},
      {"reply answered two versions on", kReply, change_of(kTicket, 6, R"("open")"), false},
      {"reply answered closed", kReply, change_of(kTicket, 5, R"("closed")"), false},
      {"reply answered for another ticket", kReply, change_of(kOtherTicket, 5, R"("open")"), false},
      {"close answered closed", kClose, change_of(kTicket, 5, R"({"closed":null})"), true},
      {"close answered open", kClose, change_of(kTicket, 5, R"("open")"), false},
      {"create answered version 1", kCreate, change_of(kOtherTicket, 1, R"("open")"), true},
      {"create answered version 2", kCreate, change_of(kOtherTicket, 2, R"("open")"), false},
      {"change of schema 1", kCreate, R"({"schemaVersion":1,"ticketId":")" + str(kTicket) + R"(","version":1,"status":"open"})",
       false},
  };
  for (const auto& c : cases) {
    // The request decides which kind of answer is expected, so a well-formed list is refused when
    // a profile was asked for.
    const auto answer = read_workspace_answer(c.request, c.body);
    EXPECT_EQ(answer.has_value(), c.accepted) << c.name;
    // The error may be read only when there is no value. Every refusal must be InvalidResponse,
    // whether the JSON is malformed, a limit is passed or the answer belongs to another request.
    if (!answer) {
      EXPECT_EQ(answer.error().kind, platform::PlatformErrorKind::InvalidResponse) << c.name;
    }
  }
}

// Reading and writing are not mirror images for a status: closed arrives as an object and leaves
// as the plain string "closed".
TEST(WorkspaceAnswers, WrittenBackAsReceivedWithEnumerationsAsNames) {
  // Version 5 is needed for the answer to be accepted at all, since kClose names version 4.
  const auto change = read_workspace_answer(kClose, change_of(kTicket, 5, R"({"closed":null})"));
  ASSERT_TRUE(change.has_value());
  // A failed write turns into an empty string, which shows up as a failed comparison.
  EXPECT_EQ(records::serialize_workspace_response(*change).value_or(""),
            R"({"schemaVersion":2,"ticketId":")" + str(kTicket) + R"(","version":5,"status":"closed"})");

  // The first subject keeps its outer spaces, which proves that the check for blank text does not
  // trim the value itself. The legacy ticket shows that null subject and category are written out
  // as null and not left out.
  const std::string list = list_of({Ticket{.subject = R"(" Printer ")"}, Ticket{.subject = "null", .category = "null", .legacy = true}},
                                   R"("next_2")");
  const auto answer = read_workspace_answer(kList, list);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(records::serialize_workspace_response(*answer).value_or(""), list);
}

}  // namespace
}  // namespace zel::account_workspace
