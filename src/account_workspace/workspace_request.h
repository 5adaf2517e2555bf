// What the interface asks of the account workspace: one of seven operations on the
// profile and the support tickets, read strictly from the command's `request` argument,
// checked before anything is sent, and turned into the platform path and JSON body.
// Also the identifier, text and cursor checks that the platform's answers share. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/enum_table.h"
#include "records/enumerations.h"
#include "records/json_record.h"

namespace zel::account_workspace {

enum class WorkspaceOperation { Profile, List, Read, IssueRead, Create, Reply, Close };

inline constexpr EnumTable<WorkspaceOperation, 7> kWorkspaceOperationWords{{{
    {WorkspaceOperation::Profile, "profile"},
    {WorkspaceOperation::List, "list"},
    {WorkspaceOperation::Read, "read"},
    {WorkspaceOperation::IssueRead, "issueRead"},
    {WorkspaceOperation::Create, "create"},
    {WorkspaceOperation::Reply, "reply"},
    {WorkspaceOperation::Close, "close"},
}}};

// An enumeration field of a request. Besides the value's name the interface may send a
// one-key object naming it whose value is null or an empty object.
template <class E>
struct RequestWord {
  E value{};
  friend bool operator==(const RequestWord&, const RequestWord&) = default;
};

struct ProfileRequest {
  friend bool operator==(const ProfileRequest&, const ProfileRequest&) = default;
};
struct ListRequest {
  std::optional<std::string> cursor;
  std::optional<RequestWord<records::TicketStatus>> status;
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};
struct ReadRequest {
  std::string ticket_id;
  std::optional<std::string> cursor;
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};
struct IssueReadRequest {
  std::string ticket_id;
  friend bool operator==(const IssueReadRequest&, const IssueReadRequest&) = default;
};
struct CreateRequest {
  std::string request_id;
  std::string subject;
  RequestWord<records::TicketCategory> category;
  std::string message;
  friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};
struct ReplyRequest {
  std::string ticket_id;
  std::string request_id;
  std::uint64_t expected_version = 0;
  std::string message;
  friend bool operator==(const ReplyRequest&, const ReplyRequest&) = default;
};
struct CloseRequest {
  std::string ticket_id;
  std::string request_id;
  std::uint64_t expected_version = 0;
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

// Alternatives in the order of WorkspaceOperation.
using WorkspaceRequest =
    std::variant<ProfileRequest, ListRequest, ReadRequest, IssueReadRequest, CreateRequest, ReplyRequest, CloseRequest>;

WorkspaceOperation workspace_operation(const WorkspaceRequest& request);
// Create, reply and close change a ticket: once sent, the platform may have applied them.
bool may_have_been_applied(WorkspaceOperation operation);

// Reads the argument: an object tagged by "operation" (a JSON string naming the operation)
// with exactly that operation's fields, or an array of the name and then every field in
// order. Error texts name keys and forms, never a value that was sent.
records::RecordResult<WorkspaceRequest> read_workspace_request(records::JsonView value);

// The canonical lower-case 8-4-4-4-12 form of a UUID other than the nil UUID.
bool is_canonical_id(std::string_view text);
// At most 4 × limit bytes; once Unicode white space is trimmed from both ends, not empty
// and at most `limit` scalar values. The text itself is never changed.
bool bounded_text_check(std::string_view text, std::size_t limit);
// A page continuation token: 1 to 256 ASCII letters, digits, "-" and "_".
bool is_cursor_text(std::string_view text);
// No cursor, or a cursor as is_cursor_text wants it.
bool is_absent_or_cursor(const std::optional<std::string>& cursor);

inline constexpr std::uint64_t kMaxTicketVersion = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kSubjectCharacters = 200;
inline constexpr std::size_t kMessageCharacters = 4000;
inline constexpr std::uint64_t kWorkspacePageSize = 50;

// Whether the request may be sent: identifiers, texts, cursors and versions within their
// limits. Nothing is said about which test failed.
bool workspace_request_validate(const WorkspaceRequest& request);

// Writes the body (one object, keys in ascending byte order, absent values as null) and
// returns the path segments, which may point into `request`.
std::vector<std::string_view> workspace_request_build(const WorkspaceRequest& request, records::JsonWriter& body);

// Reading and writing of the enumeration fields; found by the record layer.
template <class E>
records::RecordResult<void> read_json(records::JsonView value, RequestWord<E>& out) {
  auto name = records::read_variant_name(value);
  if (!name) return unexpected(std::move(name).error());
  static constexpr auto kInfo = json_enum(std::type_identity<E>{});
  const std::optional<E> parsed = kInfo.words->parse(name->name);
  if (!parsed) {
    static constexpr auto kWords = records::words_of(*kInfo.words);
    return unexpected(records::unknown_variant(kWords));
  }
  if (name->payload && !name->payload->is_null() &&
      !(name->payload->kind() == records::JsonKind::Object && name->payload->size() == 0)) {
    return unexpected(records::invalid_type(*name->payload, "unit variant"));
  }
  out.value = *parsed;
  return {};
}
template <class E>
void write_json(records::JsonWriter& writer, const RequestWord<E>& word) {
  records::write_enum(writer, word.value);
}

}  // namespace zel::account_workspace
