// The account workspace's records: support tickets, their messages and linked known
// issues, and the platform's five answers (profile, ticket list, ticket read, known
// issue, ticket change). The platform's answers are read strictly, as objects only, with
// every key present (null where a value may be missing), and the validated answer is
// what the workspace command hands to the interface, written back with every key in
// declaration order. Read an answer with read_json_text<ProfileResponse>(body) and so
// on. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/enumerations.h"
#include "records/json_record.h"

namespace zel::records {

inline constexpr std::string_view kWorkspaceRecordExpected = "closed workspace object";

// A support ticket. A legacy ticket has neither subject nor category.
struct TicketSummary {
  std::string ticket_id;
  std::optional<std::string> subject;
  std::optional<TicketCategory> category;
  bool legacy = false;
  TicketStatus status = TicketStatus::Open;
  std::uint64_t version = 0;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const TicketSummary&, const TicketSummary&) = default;
};
constexpr auto json_layout(std::type_identity<TicketSummary>) {
  using R = TicketSummary;
  return objects_only(record_layout<R>(
      kWorkspaceRecordExpected, field("ticketId", &R::ticket_id), field("subject", &R::subject),
      field("category", &R::category), field("legacy", &R::legacy), field("status", &R::status),
      field("version", &R::version), field("createdAt", &R::created_at), field("updatedAt", &R::updated_at)));
}

struct TicketMessage {
  std::string message_id;
  std::uint64_t sequence = 0;
  MessageAuthor author = MessageAuthor::Account;
  std::string message;
  std::string created_at;
  friend bool operator==(const TicketMessage&, const TicketMessage&) = default;
};
constexpr auto json_layout(std::type_identity<TicketMessage>) {
  using R = TicketMessage;
  return objects_only(record_layout<R>(kWorkspaceRecordExpected, field("messageId", &R::message_id),
                                       field("sequence", &R::sequence), field("author", &R::author),
                                       field("message", &R::message), field("createdAt", &R::created_at)));
}

// The known issue the maker linked to a ticket.
struct TicketIssue {
  std::string issue_id;
  std::string title;
  std::string product;
  IssueStatus status = IssueStatus::Investigating;
  std::optional<std::string> fixed_version;
  std::uint64_t version = 0;
  friend bool operator==(const TicketIssue&, const TicketIssue&) = default;
};
constexpr auto json_layout(std::type_identity<TicketIssue>) {
  using R = TicketIssue;
  return objects_only(record_layout<R>(kWorkspaceRecordExpected, field("issueId", &R::issue_id),
                                       field("title", &R::title), field("product", &R::product),
                                       field("status", &R::status), field("fixedVersion", &R::fixed_version),
                                       field("version", &R::version)));
}

struct ProfileResponse {
  std::uint16_t schema_version = 0;
  std::string email;
  friend bool operator==(const ProfileResponse&, const ProfileResponse&) = default;
};
constexpr auto json_layout(std::type_identity<ProfileResponse>) {
  using R = ProfileResponse;
  return objects_only(record_layout<R>(kWorkspaceRecordExpected, field("schemaVersion", &R::schema_version),
                                       field("email", &R::email)));
}

struct TicketListResponse {
  std::uint16_t schema_version = 0;
  std::vector<TicketSummary> tickets;
  std::optional<std::string> next_cursor;  // none on the last page
  friend bool operator==(const TicketListResponse&, const TicketListResponse&) = default;
};
constexpr auto json_layout(std::type_identity<TicketListResponse>) {
  using R = TicketListResponse;
  return objects_only(record_layout<R>(kWorkspaceRecordExpected, field("schemaVersion", &R::schema_version),
                                       field("tickets", &R::tickets), field("nextCursor", &R::next_cursor)));
}

struct TicketReadResponse {
  std::uint16_t schema_version = 0;
  TicketSummary ticket;
  std::vector<TicketMessage> messages;
  std::optional<std::string> next_cursor;
  friend bool operator==(const TicketReadResponse&, const TicketReadResponse&) = default;
};
constexpr auto json_layout(std::type_identity<TicketReadResponse>) {
  using R = TicketReadResponse;
  return objects_only(record_layout<R>(kWorkspaceRecordExpected, field("schemaVersion", &R::schema_version),
                                       field("ticket", &R::ticket), field("messages", &R::messages),
                                       field("nextCursor", &R::next_cursor)));
}

struct IssueReadResponse {
  std::uint16_t schema_version = 0;
  std::string ticket_id;
  std::optional<TicketIssue> issue;
  friend bool operator==(const IssueReadResponse&, const IssueReadResponse&) = default;
};
constexpr auto json_layout(std::type_identity<IssueReadResponse>) {
  using R = IssueReadResponse;
  return objects_only(record_layout<R>(kWorkspaceRecordExpected, field("schemaVersion", &R::schema_version),
                                       field("ticketId", &R::ticket_id), field("issue", &R::issue)));
}

// The answer to creating, replying to or closing a ticket.
struct TicketChangeResponse {
  std::uint16_t schema_version = 0;
  std::string ticket_id;
  std::uint64_t version = 0;
  TicketStatus status = TicketStatus::Open;
  friend bool operator==(const TicketChangeResponse&, const TicketChangeResponse&) = default;
};
constexpr auto json_layout(std::type_identity<TicketChangeResponse>) {
  using R = TicketChangeResponse;
  return objects_only(record_layout<R>(kWorkspaceRecordExpected, field("schemaVersion", &R::schema_version),
                                       field("ticketId", &R::ticket_id), field("version", &R::version),
                                       field("status", &R::status)));
}

// The result of the workspace command: the validated answer of the operation that was
// asked for. It carries no tag; the interface knows which operation it called.
using WorkspaceResponse =
    std::variant<ProfileResponse, TicketListResponse, TicketReadResponse, IssueReadResponse, TicketChangeResponse>;

RecordResult<std::string> serialize_workspace_response(const WorkspaceResponse& response);

}  // namespace zel::records
