// The account workspace command: one operation on the signed-in account's profile or support
// tickets, sent as exactly one POST that is never repeated, its answer checked strictly, and
// the result given back as the answer record or as one of nine error codes. The session is
// never restored, renewed (other than through authorized_session) or discarded here, whatever
// the platform answers.
//
// Threading: the plain forms block the calling task; the step waits for the session lock
// without a thread (auth/session_step.h). The session lock is held from the session test to the
// mapping of the answer, across the token renewal and the platform exchange, so at most one
// workspace call talks to the platform at a time and sign-in work waits for it. A stop request
// (the task abandoned) releases the lock; a request already sent may have been applied.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "account_workspace/workspace_request.h"
#include "auth/auth_service.h"
#include "auth/session_step.h"
#include "core/enum_table.h"
#include "core/result.h"
#include "platform/client/platform_error.h"
#include "records/session_records.h"
#include "records/workspace_records.h"

namespace zel::account_workspace {

enum class WorkspaceError {
  AuthRequired,
  Stale,
  Unavailable,
  InvalidRequest,
  NotFound,
  Conflict,
  Closed,
  RateLimited,
  UnknownOutcome,
};

inline constexpr EnumTable<WorkspaceError, 9> kWorkspaceErrorWords{{{
    {WorkspaceError::AuthRequired, "authRequired"},
    {WorkspaceError::Stale, "stale"},
    {WorkspaceError::Unavailable, "unavailable"},
    {WorkspaceError::InvalidRequest, "invalidRequest"},
    {WorkspaceError::NotFound, "notFound"},
    {WorkspaceError::Conflict, "conflict"},
    {WorkspaceError::Closed, "closed"},
    {WorkspaceError::RateLimited, "rateLimited"},
    {WorkspaceError::UnknownOutcome, "unknownOutcome"},
}}};

// {"code":"<word>"} and nothing else.
std::string workspace_error_serialize(WorkspaceError error);

// True when the envelope's code is exactly "ticket_closed".
bool envelope_is_ticket_closed(const records::ApiErrorEnvelope& envelope);

// What a failed exchange means to the interface. `may_have_been_applied` (create, reply,
// close) turns an unusable answer into unknownOutcome instead of unavailable.
WorkspaceError workspace_error_from_platform(const platform::PlatformError& error, bool may_have_been_applied);

using WorkspaceStep = auth::SessionStep<Result<records::WorkspaceResponse, WorkspaceError>>;

// The command as a step: the caller and request checks and the generation read are done.
WorkspaceStep account_workspace_step(std::string_view window_label, const std::shared_ptr<auth::AuthService>& auth,
                                     WorkspaceRequest request);

// The command body. `auth` is the sign-in service of the launcher's state, null when it has
// none.
Result<records::WorkspaceResponse, WorkspaceError> account_workspace_execute(std::string_view window_label,
                                                                             const std::shared_ptr<auth::AuthService>& auth,
                                                                             const WorkspaceRequest& request,
                                                                             std::stop_token stop = {});

// The answer as the command bridge sends it: the answer record's JSON, or the error object.
struct WorkspaceAnswer {
  bool ok = false;
  std::string json;
};
WorkspaceAnswer workspace_answer_of(const Result<records::WorkspaceResponse, WorkspaceError>& result);
WorkspaceAnswer launcher_account_workspace(std::string_view window_label,
                                           const std::shared_ptr<auth::AuthService>& auth,
                                           const WorkspaceRequest& request, std::stop_token stop = {});

}  // namespace zel::account_workspace
