/*
 * Covers the JSON answers for workspace tickets, profiles and issues, and the recovery answer. The
 * two families treat absent values differently: workspace answers always carry their keys and use
 * null, while the recovery answer leaves absent fields out. Workspace answers are read and written
 * again, and the comparisons are on exact text, so key order counts.
 */
#include <gtest/gtest.h>

#include "install_samples.h"
#include "records/recovery_response.h"
#include "records/workspace_records.h"

namespace zel::records::testing {
namespace {

// Used for messages as well as tickets, and built into the ticket text below, so it has to be
// defined first.
const std::string kTicketId = "0b9d7f3e-4a1c-4e8b-9f2d-6c5a3b2e1d0f";
// A ticket with null subject and category. It serves both as a list entry and as the starting
// point for the full ticket further down, which overwrites the fields it needs different.
const std::string kLegacyTicketText =
    R"({"ticketId":")" + kTicketId +
    R"(","subject":null,"category":null,"legacy":true,"status":"closed",)"
    R"("version":3,"createdAt":"2024-01-02T03:04:05Z","updatedAt":"2024-01-03T00:00:00Z"})";

// Workspace objects are closed: no key may be missing, even one whose value may be null, none may
// be added, and the array form that other records accept is refused.
TEST(WorkspaceAnswers, ReadObjectsWithEveryKeyOnly) {
  const std::string list = R"({"schemaVersion":2,"tickets":[)" + kLegacyTicketText + R"(],"nextCursor":null})";
  const auto read = read_json_text<TicketListResponse>(list);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Guards the index access below; without it an empty list would be read out of bounds.
  ASSERT_EQ(read->tickets.size(), 1u);
  EXPECT_TRUE(read->tickets[0].legacy);
  EXPECT_EQ(read->tickets[0].subject, std::nullopt);
  EXPECT_EQ(*serialize_workspace_response(*read), list);

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The same rules hold for a nested ticket as for the outer answer. A null subject reads, but a
  // ticket without the key fails. 65536 is 2^16, one past the largest u16.
  const std::vector<Case> cases = {
      {"without nextCursor", R"({"schemaVersion":2,"tickets":[]})", "missing field `nextCursor`"},
      {"with one more key", R"({"schemaVersion":2,"tickets":[],"nextCursor":null,"total":0})",
       "unknown field `total`, expected one of `schemaVersion`, `tickets`, `nextCursor`"},
      {"as an array", R"([2,[],null])", "invalid type: sequence, expected closed workspace object"},
      {"a ticket as an array",
       R"({"schemaVersion":2,"tickets":[["x",null,null,true,"open",1,"a","b"]],"nextCursor":null})",
       "invalid type: sequence, expected closed workspace object"},
      {"a ticket without its subject",
       R"({"schemaVersion":2,"tickets":[{"ticketId":"x","category":null,"legacy":true,"status":"open","version":1,)"
       R"("createdAt":"a","updatedAt":"b"}],"nextCursor":null})",
       "missing field `subject`"},
      {"schema above 16 bits", R"({"schemaVersion":65536,"tickets":[],"nextCursor":null})",
       "invalid value: integer, expected u16"},
      {"another operation's answer", R"({"schemaVersion":1,"email":"a@b.c"})",
       "unknown field `email`, expected one of `schemaVersion`, `tickets`, `nextCursor`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(read_json_text<TicketListResponse>(c.text)), c.error);
  }
}

TEST(WorkspaceAnswers, WriteEveryFormWithNullsAndNamesAsStrings) {
  // The status arrives as a map with one key, which the reader accepts as another spelling of the
  // name. The writer always uses the plain string, so the text read and the text written differ on
  // purpose.
  const std::string change_text =
      R"({"schemaVersion":2,"ticketId":")" + kTicketId + R"(","version":5,"status":{"closed":null}})";
  const auto change = read_json_text<TicketChangeResponse>(change_text);
  ASSERT_TRUE(change.has_value()) << change.error().message;
  EXPECT_EQ(*serialize_workspace_response(*change),
            R"({"schemaVersion":2,"ticketId":")" + kTicketId + R"(","version":5,"status":"closed"})");

  EXPECT_EQ(*serialize_workspace_response(ProfileResponse{1, "a@b.c"}), R"({"schemaVersion":1,"email":"a@b.c"})");
  // A missing issue is written as null and not left out, as the closed objects require.
  EXPECT_EQ(*serialize_workspace_response(IssueReadResponse{1, kTicketId, std::nullopt}),
            R"({"schemaVersion":1,"ticketId":")" + kTicketId + R"(","issue":null})");
  const TicketIssue issue{"i", "Crash on start", "overlay", IssueStatus::Released, "1.2.3", 4};
  EXPECT_EQ(*serialize_workspace_response(IssueReadResponse{1, kTicketId, issue}),
            R"({"schemaVersion":1,"ticketId":")" + kTicketId +
                R"(","issue":{"issueId":"i","title":"Crash on start","product":"overlay","status":"released",)"
                R"("fixedVersion":"1.2.3","version":4}})");

  // Starts from the legacy ticket and then replaces subject, category and the legacy flag, so
  // identity, status, version and times come from the shared text.
  TicketReadResponse ticket_read{2,
                                 *read_json_text<TicketSummary>(kLegacyTicketText),
                                 {{kTicketId, 0, MessageAuthor::Support, " Hello\n", "2024-01-02T03:04:05Z"}},
                                 "next_Page-2"};
  // The surrounding spaces, like those and the line break in the message, must survive writing and
  // reading; nothing is trimmed.
  ticket_read.ticket.subject = "  Subject ";
  ticket_read.ticket.category = TicketCategory::Billing;
  ticket_read.ticket.legacy = false;
  const auto text = serialize_workspace_response(ticket_read);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"schemaVersion":2,"ticket":{"ticketId":")" + kTicketId +
                       R"(","subject":"  Subject ","category":"billing","legacy":false,"status":"closed","version":3,)"
                       R"("createdAt":"2024-01-02T03:04:05Z","updatedAt":"2024-01-03T00:00:00Z"},"messages":[)"
                       R"({"messageId":")" +
                       kTicketId +
                       R"(","sequence":0,"author":"support","message":" Hello\n",)"
                       R"("createdAt":"2024-01-02T03:04:05Z"}],"nextCursor":"next_Page-2"})");
  EXPECT_EQ(*read_json_text<TicketReadResponse>(*text), ticket_read);
}

// Backups are a list and appear even when empty, as []. Version and data are optional and lose
// their keys when absent, so the shortest answer has just status and backups.
TEST(RecoveryResponse, AlwaysWritesBackupsAndLeavesOutWhatIsAbsent) {
  EXPECT_EQ(*serialize_recovery_response({"verified"}), R"({"status":"verified","backups":[]})");
  // Backups are written in the order given, here the newer one first. The data is JSON text
  // carried as a string: its line breaks and quotes come out escaped instead of becoming a nested
  // object.
  const RecoveryResponse exported{
      "exported", "1.2.3", {{"b1", 1700000000, "1.2.2"}, {"b0", 1600000000, "1.2.1"}}, "{\n  \"a\": 1\n}"};
  EXPECT_EQ(*serialize_recovery_response(exported),
            R"({"status":"exported","version":"1.2.3","backups":[{"id":"b1","createdAtSeconds":1700000000,)"
            R"("productVersion":"1.2.2"},{"id":"b0","createdAtSeconds":1600000000,"productVersion":"1.2.1"}],)"
            R"("data":"{\n  \"a\": 1\n}"})");
}

}  // namespace
}  // namespace zel::records::testing
