// The platform's answers to the account workspace: each answer record's checks, the test
// that an answer belongs to the request that was sent, and the strict reading of a 200 body
// into the validated answer the command returns. An answer that fails any of it is the
// platform error InvalidResponse, and nothing of it is used. Pure functions; any thread.
#pragma once

#include <string_view>

#include "account_workspace/workspace_request.h"
#include "core/result.h"
#include "platform/client/platform_error.h"
#include "records/workspace_records.h"

namespace zel::account_workspace {

using AnswerCheck = Result<void, platform::PlatformError>;

bool ticket_summary_check(const records::TicketSummary& ticket);
// 1 to 64 ASCII letters, digits, "+", "-", "." and "_": a product or release label.
bool issue_label_check(std::string_view text);

AnswerCheck profile_response_check(const records::ProfileResponse& response);
AnswerCheck ticket_list_response_check(const records::TicketListResponse& response);
AnswerCheck ticket_read_response_check(const records::TicketReadResponse& response);
AnswerCheck issue_read_response_check(const records::IssueReadResponse& response);
AnswerCheck ticket_change_response_check(const records::TicketChangeResponse& response);

// The answer is of the kind the operation expects, for the same ticket, and a change
// reports the version and status that change must lead to.
AnswerCheck workspace_response_matches(const WorkspaceRequest& request, const records::WorkspaceResponse& response);

// Reads the body of a 200 JSON answer to `request` with the reader of its answer record,
// then applies that record's check and workspace_response_matches.
Result<records::WorkspaceResponse, platform::PlatformError> read_workspace_answer(const WorkspaceRequest& request,
                                                                                  std::string_view body);

}  // namespace zel::account_workspace
