#include "account_workspace/workspace_command.h"

#include <optional>
#include <vector>

#include "account_workspace/workspace_answers.h"
#include "auth/authorized_session.h"
#include "auth/sign_in_commands.h"
#include "platform/client/platform_client.h"

namespace zel::account_workspace {

using platform::PlatformError;
using platform::PlatformErrorKind;

namespace {

// Builds, sends and reads the one platform exchange of a call. The response body stays in
// the client's wiping buffer and goes with the response on every path.
Result<records::WorkspaceResponse, PlatformError> exchange(const platform::PlatformClient& client,
                                                           const WorkspaceRequest& request,
                                                           const SecureString& access_token, std::stop_token stop) {
  // The request cannot have changed since it was first checked; this guards the build below
  // against ever being reached with a request that was not.
  if (!workspace_request_validate(request)) return unexpected(PlatformErrorKind::InvalidRequest);
  records::JsonWriter body = platform::platform_body_writer();
  const std::vector<std::string_view> segments = workspace_request_build(request, body);
  auto started = client.start(platform::HttpMethod::Post, platform::Client::ApiNoRetry, segments);
  if (!started) return unexpected(std::move(started).error());
  auto with_body = platform::platform_body(std::move(*started), std::move(body));
  if (!with_body) return unexpected(std::move(with_body).error());
  auto ready = platform::platform_bearer(std::move(*with_body), access_token.bytes().span());
  if (!ready) return unexpected(std::move(ready).error());

  auto response = client.send(std::move(*ready), platform::SendFailures::Classified, std::move(stop));
  if (!response) return unexpected(std::move(response).error());
  if (response->status != 200) {
    return unexpected(platform::platform_error_from_response(response->status, response->is_json,
                                                             response->body.bytes()));
  }
  if (!response->is_json) return unexpected(PlatformErrorKind::InvalidResponse);
  return read_workspace_answer(request, response->body.text());
}

}  // namespace

std::string workspace_error_serialize(WorkspaceError error) {
  std::string out = R"({"code":")";
  out.append(kWorkspaceErrorWords.to_string(error));
  out.append(R"("})");
  return out;
}

bool envelope_is_ticket_closed(const records::ApiErrorEnvelope& envelope) { return envelope.code == "ticket_closed"; }

WorkspaceError workspace_error_from_platform(const PlatformError& error, bool may_have_been_applied) {
  const WorkspaceError unusable = may_have_been_applied ? WorkspaceError::UnknownOutcome : WorkspaceError::Unavailable;
  switch (error.kind) {
    case PlatformErrorKind::InvalidRequest:
      return WorkspaceError::InvalidRequest;
    case PlatformErrorKind::Connection:
      // Nothing reached the platform, so nothing was applied.
      return WorkspaceError::Unavailable;
    case PlatformErrorKind::UnexpectedStatus:
      switch (error.status) {
        case 400:
          return WorkspaceError::InvalidRequest;
        case 401:
        case 403:
          return WorkspaceError::AuthRequired;
        case 404:
          return WorkspaceError::NotFound;
        case 409:
          return error.envelope && envelope_is_ticket_closed(*error.envelope) ? WorkspaceError::Closed
                                                                              : WorkspaceError::Conflict;
        case 429:
          return WorkspaceError::RateLimited;
        default:
          return unusable;
      }
    case PlatformErrorKind::Transport:
    case PlatformErrorKind::ResponseTooLarge:
    case PlatformErrorKind::InvalidResponse:
    case PlatformErrorKind::InvalidOrigin:
    case PlatformErrorKind::InsecureOrigin:
      return unusable;
  }
  return unusable;
}

namespace {

// The call under the session lock, from the generation test on; g was read before the wait.
Result<records::WorkspaceResponse, WorkspaceError> execute_locked(const auth::AuthService& service,
                                                                  auth::AuthState& state,
                                                                  const WorkspaceRequest& request, std::uint64_t g,
                                                                  std::stop_token stop) {
  const auth::SessionGeneration& generation = service.generation();
  if (!generation.current(g)) return unexpected(WorkspaceError::Stale);
  if (!state.holds_session_of(g) || !auth::is_signed_in(state.status) || !state.access_token) {
    return unexpected(WorkspaceError::AuthRequired);
  }

  if (auto authorized = auth::authorized_session(service, state, stop); !authorized) {
    return unexpected(authorized.error() == auth::LauncherAuthStatus::Unavailable ? WorkspaceError::Unavailable
                                                                                  : WorkspaceError::AuthRequired);
  }
  if (!generation.current(g)) return unexpected(WorkspaceError::Stale);
  if (!state.access_token) return unexpected(WorkspaceError::AuthRequired);

  auto answer = exchange(service.platform(), request, *state.access_token, std::move(stop));
  // The answer belongs to the session it was asked for; a change of session since drops it,
  // even when the platform applied a change.
  if (!generation.current(g)) return unexpected(WorkspaceError::Stale);
  if (!answer) {
    return unexpected(
        workspace_error_from_platform(answer.error(), may_have_been_applied(workspace_operation(request))));
  }
  return std::move(*answer);
}

}  // namespace

WorkspaceStep account_workspace_step(std::string_view window_label, const std::shared_ptr<auth::AuthService>& auth,
                                     WorkspaceRequest request) {
  using Outcome = Result<records::WorkspaceResponse, WorkspaceError>;
  if (window_label != auth::kLauncherWindowLabel) return WorkspaceStep::answered(unexpected(WorkspaceError::InvalidRequest));
  // A request that cannot be sent costs no session and no lock.
  if (!workspace_request_validate(request)) return WorkspaceStep::answered(unexpected(WorkspaceError::InvalidRequest));
  if (!auth) return WorkspaceStep::answered(unexpected(WorkspaceError::AuthRequired));

  WorkspaceStep step;
  step.service = auth;
  // Read before waiting, so a sign-out that runs while this call waits is seen as stale.
  const std::uint64_t g = auth->generation().value();
  step.locked = [service = auth, request = std::move(request), g](auth::AuthState& state,
                                                                   std::stop_token stop) -> Outcome {
    return execute_locked(*service, state, request, g, std::move(stop));
  };
  // Only a stop request ends the wait: the call was abandoned and its answer goes nowhere.
  step.abandoned = Outcome(unexpected(WorkspaceError::Stale));
  return step;
}

Result<records::WorkspaceResponse, WorkspaceError> account_workspace_execute(
    std::string_view window_label, const std::shared_ptr<auth::AuthService>& auth, const WorkspaceRequest& request,
    std::stop_token stop) {
  return auth::run_session_step(account_workspace_step(window_label, auth, request), std::move(stop));
}

WorkspaceAnswer workspace_answer_of(const Result<records::WorkspaceResponse, WorkspaceError>& result) {
  if (!result) return {false, workspace_error_serialize(result.error())};
  auto text = records::serialize_workspace_response(*result);
  if (!text) {
    // A validated answer always writes; should it not, the writer's complaint goes back as a
    // JSON string.
    records::JsonWriter complaint;
    complaint.string(text.error().message);
    return {false, std::move(complaint).take_text().value_or(R"("unserializable answer")")};
  }
  return {true, std::move(*text)};
}

WorkspaceAnswer launcher_account_workspace(std::string_view window_label,
                                           const std::shared_ptr<auth::AuthService>& auth,
                                           const WorkspaceRequest& request, std::stop_token stop) {
  return workspace_answer_of(account_workspace_execute(window_label, auth, request, std::move(stop)));
}

}  // namespace zel::account_workspace
