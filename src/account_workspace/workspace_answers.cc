/*
 * Turns the body of a platform answer into a typed record, or into one invalid-response error
 * whatever was wrong with it. The kind of request picks the record type to parse; the parsed
 * record then passes its own value checks, and last it is compared with the request it should
 * answer. The value checks look at a record alone, so ids and versions that are well formed but
 * belong to another request are caught only by that last comparison. No state is kept between
 * calls.
 */
#include "account_workspace/workspace_answers.h"

#include <optional>
#include <string>

#include "records/date_time.h"
#include "records/unicode_text.h"

namespace zel::account_workspace {

using platform::PlatformErrorKind;
using records::TicketStatus;

namespace {

AnswerCheck invalid() { return unexpected(PlatformErrorKind::InvalidResponse); }
AnswerCheck accepted_if(bool ok) { return ok ? AnswerCheck{} : invalid(); }

// The length cap comes first, so an overlong text is refused without being parsed.
bool is_time_text(std::string_view text) {
  return text.size() <= 64 && records::parse_date_time(text, records::DateTimeForm::Rfc3339).has_value();
}

// Versions count from 1, so a zero version is refused.
bool is_version(std::uint64_t version) { return version >= 1 && version <= kMaxTicketVersion; }

// Covers U+0000 to U+001F, then U+007F to U+009F. The second range lies outside ASCII except for
// its first character, so callers must pass decoded characters, not UTF-8 bytes.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool email_check(std::string_view email) {
  // 254 characters of at most four UTF-8 bytes make 1016 bytes, so a longer text cannot pass the
  // character limit below and is refused before decoding.
  if (email.size() > 1016) return false;
  const std::optional<std::u32string> decoded = records::decode_utf8(email);
  if (!decoded || decoded->size() < 3 || decoded->size() > 254) return false;
  // No white space anywhere, the ends included, and no control character or space.
  for (const char32_t c : *decoded) {
    if (is_control(c) || c == 0x20 || records::is_unicode_white_space(c)) return false;
  }
  // Needs exactly one '@' with something on both sides: "a@b" passes, while "@ab", "ab@" and
  // "a@b@c" do not. Searching bytes is sound because '@' never occurs inside a multi-byte UTF-8
  // sequence.
  const std::size_t at = email.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string_view::npos;
}

bool issue_title_check(std::string_view title) {
  if (!bounded_text_check(title, kSubjectCharacters) || !records::is_trimmed(title)) return false;
  const std::optional<std::u32string> decoded = records::decode_utf8(title);
  if (!decoded) return false;
  for (const char32_t c : *decoded) {
    if (is_control(c)) return false;
  }
  return true;
}

// Unlike a version, a sequence may be 0. The message with sequence 0 must carry the ticket's own
// id as its message id.
bool ticket_message_check(const records::TicketMessage& message, const records::TicketSummary& ticket) {
  return is_canonical_id(message.message_id) && message.sequence <= kMaxTicketVersion &&
         bounded_text_check(message.message, kMessageCharacters) && is_time_text(message.created_at) &&
         (message.sequence != 0 || message.message_id == ticket.ticket_id);
}

// Record is deduced from the check passed in, so choosing the check also chooses what the body is
// parsed as. The record is moved into the response only after its check has passed.
template <class Record>
Result<records::WorkspaceResponse, platform::PlatformError> read_checked(std::string_view body,
                                                                        AnswerCheck (*check)(const Record&)) {
  auto record = records::read_json_text<Record>(body);
  // What the reader disliked is not kept: every refusal is the same invalid answer.
  if (!record) return unexpected(PlatformErrorKind::InvalidResponse);
  if (auto checked = check(*record); !checked) return unexpected(std::move(checked).error());
  return records::WorkspaceResponse(std::move(*record));
}

// A change must raise the version by exactly one: with expected version 4, only an answer at
// version 5 matches, not 4 or 6.
bool is_change_to(const records::TicketChangeResponse& change, std::string_view ticket_id,
                  std::uint64_t expected_version, TicketStatus status) {
  return change.ticket_id == ticket_id && change.version == expected_version + 1 && change.status == status;
}

}  // namespace

// A legacy ticket must have neither subject nor category, and any other ticket must have both. A
// mix, such as a legacy ticket with a category, is refused.
bool ticket_summary_check(const records::TicketSummary& ticket) {
  if (!is_canonical_id(ticket.ticket_id) || !is_version(ticket.version) || !is_time_text(ticket.created_at) ||
      !is_time_text(ticket.updated_at)) {
    return false;
  }
  if (ticket.legacy) return !ticket.subject && !ticket.category;
  return ticket.subject && bounded_text_check(*ticket.subject, kSubjectCharacters) && ticket.category;
}

// Accepts 1 to 64 ASCII letters, digits and "+-._", so "1.2.0+b3" passes and a label with a space
// or slash does not. Serves both product names and fixed versions.
bool issue_label_check(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                         c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

AnswerCheck profile_response_check(const records::ProfileResponse& response) {
  return accepted_if(response.schema_version == 1 && email_check(response.email));
}

// An empty page is a valid answer. One bad ticket refuses the whole page; nothing is dropped to
// save the rest.
AnswerCheck ticket_list_response_check(const records::TicketListResponse& response) {
  if (response.schema_version != 2 || response.tickets.size() > kWorkspacePageSize ||
      !is_absent_or_cursor(response.next_cursor)) {
    return invalid();
  }
  for (const records::TicketSummary& ticket : response.tickets) {
    if (!ticket_summary_check(ticket)) return invalid();
  }
  return {};
}

AnswerCheck ticket_read_response_check(const records::TicketReadResponse& response) {
  if (response.schema_version != 2 || !ticket_summary_check(response.ticket) ||
      response.messages.size() > kWorkspacePageSize || !is_absent_or_cursor(response.next_cursor)) {
    return invalid();
  }
  // Optional rather than starting at 0, because 0 is itself a valid first sequence and would
  // otherwise fail the comparison below.
  std::optional<std::uint64_t> previous;
  for (const records::TicketMessage& message : response.messages) {
    if (!ticket_message_check(message, response.ticket)) return invalid();
    // Sequences must rise strictly but may skip: 0, 1, 4 passes, while 0, 1, 1 and 2, 1 are
    // refused.
    if (previous && message.sequence <= *previous) return invalid();
    previous = message.sequence;
  }
  return {};
}

AnswerCheck issue_read_response_check(const records::IssueReadResponse& response) {
  if (response.schema_version != 1 || !is_canonical_id(response.ticket_id)) return invalid();
  // A ticket without an issue is a valid answer, not an error.
  if (!response.issue) return {};
  const records::TicketIssue& issue = *response.issue;
  if (!is_canonical_id(issue.issue_id) || !is_version(issue.version) || !issue_title_check(issue.title) ||
      !issue_label_check(issue.product)) {
    return invalid();
  }
  // A fixed version is named exactly when the issue was released.
  if (issue.status == records::IssueStatus::Released) {
    return accepted_if(issue.fixed_version && issue_label_check(*issue.fixed_version));
  }
  return accepted_if(!issue.fixed_version);
}

AnswerCheck ticket_change_response_check(const records::TicketChangeResponse& response) {
  return accepted_if(response.schema_version == 2 && is_canonical_id(response.ticket_id) &&
                     is_version(response.version));
}

// Expects a response whose values were already checked, and tests only that it fits the request:
// the right record type, then the same ticket where the request names one.
AnswerCheck workspace_response_matches(const WorkspaceRequest& request, const records::WorkspaceResponse& response) {
  const bool matches = std::visit(
      [&response](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::same_as<R, ProfileRequest>) {
          return std::holds_alternative<records::ProfileResponse>(response);
        } else if constexpr (std::same_as<R, ListRequest>) {
          return std::holds_alternative<records::TicketListResponse>(response);
        } else if constexpr (std::same_as<R, ReadRequest>) {
          const auto* read = std::get_if<records::TicketReadResponse>(&response);
          return read && read->ticket.ticket_id == r.ticket_id;
        } else if constexpr (std::same_as<R, IssueReadRequest>) {
          const auto* issue = std::get_if<records::IssueReadResponse>(&response);
          return issue && issue->ticket_id == r.ticket_id;
        } else {
          const auto* change = std::get_if<records::TicketChangeResponse>(&response);
          if (!change) return false;
          if constexpr (std::same_as<R, CreateRequest>) {
            // The new ticket's id is the platform's to choose.
            return change->version == 1 && change->status == TicketStatus::Open;
          } else if constexpr (std::same_as<R, ReplyRequest>) {
            // A reply must leave the ticket open, so an answer with any other status is refused
            // even when id and version fit.
            return is_change_to(*change, r.ticket_id, r.expected_version, TicketStatus::Open);
          } else {
            // The last branch takes whatever type is left; the assertion makes a newly added
            // request type fail to compile instead of being judged as a close.
            static_assert(std::same_as<R, CloseRequest>);
            return is_change_to(*change, r.ticket_id, r.expected_version, TicketStatus::Closed);
          }
        }
      },
      request);
  return accepted_if(matches);
}

Result<records::WorkspaceResponse, platform::PlatformError> read_workspace_answer(const WorkspaceRequest& request,
                                                                                  std::string_view body) {
  auto answer = [&]() -> Result<records::WorkspaceResponse, platform::PlatformError> {
    switch (workspace_operation(request)) {
      case WorkspaceOperation::Profile:
        return read_checked(body, &profile_response_check);
      case WorkspaceOperation::List:
        return read_checked(body, &ticket_list_response_check);
      case WorkspaceOperation::Read:
        return read_checked(body, &ticket_read_response_check);
      case WorkspaceOperation::IssueRead:
        return read_checked(body, &issue_read_response_check);
      // These three share one record type, so parsing cannot tell them apart; the match against
      // the request does.
      case WorkspaceOperation::Create:
      case WorkspaceOperation::Reply:
      case WorkspaceOperation::Close:
        return read_checked(body, &ticket_change_response_check);
    }
    // Reached only if the operation is none of the values listed above.
    return unexpected(PlatformErrorKind::InvalidResponse);
  }();
  if (!answer) return answer;
  if (auto matched = workspace_response_matches(request, *answer); !matched) return unexpected(std::move(matched).error());
  return answer;
}

}  // namespace zel::account_workspace
