/*
 * Turns the interface's JSON argument into one typed request, tests its values, and writes it out
 * again as path segments and a JSON body. Reading settles only form: the tag picks a record type,
 * whose layout drives the record reader. The limits on identifiers, texts, cursors and versions
 * come in a separate pass, which must succeed before the build, since the build tests nothing
 * itself. From reading onwards the variant alternative held is the only mark of which operation
 * was asked, and the later steps branch on it.
 */
#include "account_workspace/workspace_request.h"

#include "records/unicode_text.h"
#include "records/uuid_text.h"

namespace zel::account_workspace {

using records::field;
using records::JsonKind;
using records::JsonView;
using records::JsonWriter;
using records::optional_field;
using records::record_layout;
using records::RecordResult;

constexpr auto json_layout(std::type_identity<ProfileRequest>) {
  return record_layout<ProfileRequest>("struct variant WorkspaceRequest::Profile");
}
constexpr auto json_layout(std::type_identity<ListRequest>) {
  using R = ListRequest;
  return record_layout<R>("struct variant WorkspaceRequest::List", optional_field("cursor", &R::cursor),
                          optional_field("status", &R::status));
}
// The order of the fields is part of the format: in the array form ticketId comes right after the
// operation name and cursor after that, so swapping two entries changes what such an array means.
constexpr auto json_layout(std::type_identity<ReadRequest>) {
  using R = ReadRequest;
  return record_layout<R>("struct variant WorkspaceRequest::Read", field("ticketId", &R::ticket_id),
                          optional_field("cursor", &R::cursor));
}
constexpr auto json_layout(std::type_identity<IssueReadRequest>) {
  using R = IssueReadRequest;
  return record_layout<R>("struct variant WorkspaceRequest::IssueRead", field("ticketId", &R::ticket_id));
}
constexpr auto json_layout(std::type_identity<CreateRequest>) {
  using R = CreateRequest;
  return record_layout<R>("struct variant WorkspaceRequest::Create", field("requestId", &R::request_id),
                          field("subject", &R::subject), field("category", &R::category),
                          field("message", &R::message));
}
// Sets names and types only. An expectedVersion of 0 or a blank message is left for
// workspace_request_validate to refuse.
constexpr auto json_layout(std::type_identity<ReplyRequest>) {
  using R = ReplyRequest;
  return record_layout<R>("struct variant WorkspaceRequest::Reply", field("ticketId", &R::ticket_id),
                          field("requestId", &R::request_id), field("expectedVersion", &R::expected_version),
                          field("message", &R::message));
}
constexpr auto json_layout(std::type_identity<CloseRequest>) {
  using R = CloseRequest;
  return record_layout<R>("struct variant WorkspaceRequest::Close", field("ticketId", &R::ticket_id),
                          field("requestId", &R::request_id), field("expectedVersion", &R::expected_version));
}

namespace {

constexpr std::string_view kTagKey = "operation";
constexpr std::string_view kRequestExpected = "internally tagged enum WorkspaceRequest";

// Reads the whole value, tag included, as the record R, then wraps it in the variant, so that the
// choice of R fixes the index workspace_operation later returns. The reader's error is passed on
// as it is.
template <class R>
RecordResult<WorkspaceRequest> read_operation(JsonView value) {
  auto read = records::read_variant(value, kTagKey, json_layout(std::type_identity<R>{}));
  if (!read) return unexpected(std::move(read).error());
  return WorkspaceRequest(std::move(*read));
}

// A write names the request it belongs to with a time-ordered UUID.
bool is_request_id(std::string_view text) {
  const auto uuid = records::canonical_uuid_parse(text);
  // The parse result is tested first because it is dereferenced next. Ticket identifiers go
  // through is_canonical_id instead, which does not ask for version 7.
  return uuid && records::is_uuid_v7(*uuid);
}

// Zero is refused, and it is also the default of expected_version, so a version that was never set
// cannot pass. The top, 2^53 - 1, is the end of the range in which a double holds every integer
// exactly.
bool is_expected_version(std::uint64_t version) { return version >= 1 && version <= kMaxTicketVersion; }

// Writes a value in either case: the caller has already written the key, which would otherwise be
// left without one.
void optional_string(JsonWriter& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

// Writes into an object the caller has opened. All three keys sort before "status", so the list
// operation can add that key afterwards and keep the byte order.
void page_members(JsonWriter& body, const std::optional<std::string>& cursor, std::uint64_t schema_version) {
  body.key("cursor");
  optional_string(body, cursor);
  body.key("limit");
  body.unsigned_integer(kWorkspacePageSize);
  body.key("schemaVersion");
  body.unsigned_integer(schema_version);
}

}  // namespace

WorkspaceOperation workspace_operation(const WorkspaceRequest& request) {
  // Holds only while the enumerators and the variant's alternatives stand in the same order: a
  // CreateRequest has index 4, and Create is the fifth enumerator. Inserting in one alone would,
  // for instance, give a write the error mapping of a read.
  return static_cast<WorkspaceOperation>(request.index());
}

bool may_have_been_applied(WorkspaceOperation operation) {
  switch (operation) {
    case WorkspaceOperation::Create:
    case WorkspaceOperation::Reply:
    case WorkspaceOperation::Close:
      return true;
    case WorkspaceOperation::Profile:
    case WorkspaceOperation::List:
    case WorkspaceOperation::Read:
    case WorkspaceOperation::IssueRead:
      return false;
  }
  // Reached only by a value outside the enumeration. It counts as a possible write, so a failure
  // is reported as an unknown outcome rather than as nothing done.
  return true;
}

RecordResult<WorkspaceRequest> read_workspace_request(JsonView value) {
  std::optional<JsonView> tag;
  if (value.kind() == JsonKind::Object) {
    tag = value.find(kTagKey);
    if (!tag) return unexpected(records::missing_field(kTagKey));
  } else if (value.kind() == JsonKind::Array) {
    // The first element is taken below, so an empty array has to be turned away here.
    if (value.size() == 0) return unexpected(records::invalid_length(0, kRequestExpected));
    tag = *value.children().begin();
  } else {
    return unexpected(records::invalid_type(value, kRequestExpected));
  }
  // The operation is named by a plain string only, never by the one-key object form.
  if (tag->kind() != JsonKind::String) return unexpected(records::invalid_type(*tag, "operation name"));
  // An exact name from the table is needed; for any other the error lists the known words and not
  // the one received.
  const std::optional<WorkspaceOperation> operation = kWorkspaceOperationWords.parse(tag->text());
  if (!operation) {
    static constexpr auto kWords = records::words_of(kWorkspaceOperationWords);
    return unexpected(records::unknown_variant(kWords));
  }
  switch (*operation) {
    case WorkspaceOperation::Profile:
      return read_operation<ProfileRequest>(value);
    case WorkspaceOperation::List:
      return read_operation<ListRequest>(value);
    case WorkspaceOperation::Read:
      return read_operation<ReadRequest>(value);
    case WorkspaceOperation::IssueRead:
      return read_operation<IssueReadRequest>(value);
    case WorkspaceOperation::Create:
      return read_operation<CreateRequest>(value);
    case WorkspaceOperation::Reply:
      return read_operation<ReplyRequest>(value);
    case WorkspaceOperation::Close:
      return read_operation<CloseRequest>(value);
  }
  return unexpected(records::invalid_type(value, kRequestExpected));
}

bool is_canonical_id(std::string_view text) { return records::canonical_uuid_parse(text).has_value(); }

bool bounded_text_check(std::string_view text, std::size_t limit) {
  // A UTF-8 scalar takes at most four bytes, so no text within the limit is lost, and an oversized
  // one is refused before it is decoded. White space counts here although it is trimmed later:
  // with a limit of 200, 200 letters and 600 spaces make 800 bytes and pass, while one more space
  // fails.
  if (text.size() > 4 * limit) return false;
  const std::optional<std::u32string> decoded = records::decode_utf8(text);
  // Malformed UTF-8 fails the check as a whole; nothing is replaced or skipped.
  if (!decoded) return false;
  std::u32string_view rest = *decoded;
  while (!rest.empty() && records::is_unicode_white_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && records::is_unicode_white_space(rest.back())) rest.remove_suffix(1);
  return !rest.empty() && rest.size() <= limit;
}

bool is_cursor_text(std::string_view text) {
  // An empty cursor is not the same as an absent one: is_absent_or_cursor accepts the latter and
  // refuses "".
  if (text.empty() || text.size() > 256) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_absent_or_cursor(const std::optional<std::string>& cursor) { return !cursor || is_cursor_text(*cursor); }

bool workspace_request_validate(const WorkspaceRequest& request) {
  return std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::same_as<R, ProfileRequest>) {
          return true;
        } else if constexpr (std::same_as<R, ListRequest>) {
          return is_absent_or_cursor(r.cursor);
        } else if constexpr (std::same_as<R, ReadRequest>) {
          return is_canonical_id(r.ticket_id) && is_absent_or_cursor(r.cursor);
        } else if constexpr (std::same_as<R, IssueReadRequest>) {
          return is_canonical_id(r.ticket_id);
        } else if constexpr (std::same_as<R, CreateRequest>) {
          return is_request_id(r.request_id) && bounded_text_check(r.subject, kSubjectCharacters) &&
                 bounded_text_check(r.message, kMessageCharacters);
        } else if constexpr (std::same_as<R, ReplyRequest>) {
          return is_canonical_id(r.ticket_id) && is_request_id(r.request_id) &&
                 is_expected_version(r.expected_version) && bounded_text_check(r.message, kMessageCharacters);
        } else {
          // An alternative added to the variant without a branch of its own stops the build here
          // instead of being checked as a close.
          static_assert(std::same_as<R, CloseRequest>);
          return is_canonical_id(r.ticket_id) && is_request_id(r.request_id) &&
                 is_expected_version(r.expected_version);
        }
      },
      request);
}

std::vector<std::string_view> workspace_request_build(const WorkspaceRequest& request, JsonWriter& body) {
  // Keys are written in ascending byte order, the order the platform expects them in.
  body.begin_object();
  // The visitor takes the alternative by reference, so a ticket_id segment points into `request`
  // itself, which must outlive the returned vector. A copy would leave that view dangling once the
  // visitor returns.
  std::vector<std::string_view> segments = std::visit(
      [&body](const auto& r) -> std::vector<std::string_view> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::same_as<R, ProfileRequest>) {
          body.key("schemaVersion");
          // The number agrees with the path's first segment in every branch, 1 with "v1" and 2
          // with "v2"; change the two together.
          body.unsigned_integer(1);
          return {"v1", "launcher", "profile", "read"};
        } else if constexpr (std::same_as<R, ListRequest>) {
          page_members(body, r.cursor, 2);
          // Follows page_members because "schemaVersion" sorts before "status": the second letters
          // are "c" and "t".
          body.key("status");
          if (r.status) {
            records::write_enum(body, r.status->value);
          } else {
            body.null();
          }
          return {"v2", "launcher", "support-tickets", "read"};
        } else if constexpr (std::same_as<R, ReadRequest>) {
          page_members(body, r.cursor, 2);
          return {"v2", "launcher", "support-tickets", r.ticket_id, "read"};
        } else if constexpr (std::same_as<R, IssueReadRequest>) {
          body.key("schemaVersion");
          body.unsigned_integer(1);
          return {"v1", "launcher", "support-tickets", r.ticket_id, "issue", "read"};
        } else if constexpr (std::same_as<R, CreateRequest>) {
          // The order here is that of the keys, not of the record's fields: category leads and
          // subject comes last, after schemaVersion.
          body.key("category");
          records::write_enum(body, r.category.value);
          body.key("message");
          body.string(r.message);
          body.key("requestId");
          body.string(r.request_id);
          body.key("schemaVersion");
          body.unsigned_integer(2);
          body.key("subject");
          body.string(r.subject);
          return {"v2", "launcher", "support-tickets"};
        } else if constexpr (std::same_as<R, ReplyRequest>) {
          body.key("expectedVersion");
          body.unsigned_integer(r.expected_version);
          body.key("message");
          body.string(r.message);
          body.key("requestId");
          body.string(r.request_id);
          body.key("schemaVersion");
          body.unsigned_integer(2);
          return {"v2", "launcher", "support-tickets", r.ticket_id, "reply"};
        } else {
          static_assert(std::same_as<R, CloseRequest>);
          body.key("expectedVersion");
          body.unsigned_integer(r.expected_version);
          body.key("requestId");
          body.string(r.request_id);
          body.key("schemaVersion");
          body.unsigned_integer(2);
          return {"v2", "launcher", "support-tickets", r.ticket_id, "close"};
        }
      },
      request);
  body.end_object();
  return segments;
}

}  // namespace zel::account_workspace
