/*
 * Builds the JSON bodies of the session requests, sends them and turns the answers into a session
 * or an error. A call starts a request at the client, moves it through the body step and hands it
 * on for sending; the first step that fails ends the chain with its own error. Sign-in and renewal
 * share platform_post_session, because both expect a session back. Sign-out sends for itself,
 * because its success is an answer without content.
 */
#include "auth/session_requests.h"

#include "core/utf8.h"
#include "records/date_time.h"
#include "records/json_record.h"

namespace zel::auth {

using platform::Client;
using platform::HttpMethod;
using platform::PlatformErrorKind;
using platform::SendFailures;

namespace {

// Writes one object of string members (in the order given) as the request's body.
Result<PlatformRequest, PlatformError> string_members_body(
    PlatformRequest request, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  records::JsonWriter writer = platform::platform_body_writer();
  writer.begin_object();
  // The views are read here and written out at once, so the callers' strings need to live no
  // longer than the call.
  for (const auto& [key, value] : members) {
    writer.key(key);
    writer.string(value);
  }
  writer.end_object();
  return platform::platform_body(std::move(request), std::move(writer));
}

}  // namespace

// Ties the members to their JSON keys. The type_identity argument carries the type alone, so the
// layout can be asked for without a Heartbeat at hand.
constexpr auto json_layout(std::type_identity<Heartbeat>) {
  using H = Heartbeat;
  return records::record_layout<H>("struct Heartbeat", records::field("schemaVersion", &H::schema_version),
                                   records::field("visitorId", &H::visitor_id), records::field("source", &H::source),
                                   records::field("location", &H::location),
                                   records::field("productRunning", &H::product_running),
                                   records::field("launcherVersion", &H::launcher_version));
}

Result<PlatformRequest, PlatformError> login_body(PlatformRequest request, std::string_view client_kind,
                                                  std::string_view email, std::string_view password) {
  return string_members_body(std::move(request), {{"clientKind", client_kind}, {"email", email}, {"password", password}});
}

Result<PlatformRequest, PlatformError> refresh_body(PlatformRequest request, std::string_view refresh_token) {
  return string_members_body(std::move(request), {{"refreshToken", refresh_token}});
}

Result<PlatformRequest, PlatformError> logout_body(PlatformRequest request, std::string_view client_kind) {
  return string_members_body(std::move(request), {{"clientKind", client_kind}});
}

Result<PlatformRequest, PlatformError> heartbeat_body(PlatformRequest request, const Heartbeat& heartbeat) {
  records::JsonWriter writer = platform::platform_body_writer();
  records::write_value(writer, heartbeat);
  return platform::platform_body(std::move(request), std::move(writer));
}

// Reads the expiry texts for their form and drops the parsed values; the session is not changed. A
// bad date and an empty token give the same InvalidResponse.
Result<void, PlatformError> launcher_session_validate(const records::LauncherSession& session) {
  using records::DateTimeForm;
  if (!records::parse_date_time(session.access_expires_at, DateTimeForm::Session) ||
      !records::parse_date_time(session.refresh_expires_at, DateTimeForm::Session) || session.access_token.empty() ||
      session.refresh_token.empty()) {
    return unexpected(PlatformErrorKind::InvalidResponse);
  }
  return {};
}

Result<records::LauncherSession, PlatformError> platform_post_session(const PlatformClient& client,
                                                                      PlatformRequest request, std::stop_token stop) {
  auto response = client.send(std::move(request), SendFailures::Classified, std::move(stop));
  if (!response) return unexpected(std::move(response).error());
  // The body buffer is wiped over its whole capacity when the response goes, on every path.
  if (response->status != 200) {
    // The status is judged before the JSON flag, so a refusal whose body is not JSON still yields
    // the error made from its status.
    return unexpected(platform::platform_error_from_response(response->status, response->is_json,
                                                             response->body.bytes()));
  }
  if (!response->is_json) return unexpected(PlatformErrorKind::InvalidResponse);
  auto session = records::deserialize_launcher_session(response->body.text());
  // The order matters: the session may be looked into only after it was read successfully. Both
  // failures end alike, so a caller cannot tell malformed JSON from a session with an empty token.
  if (!session || !launcher_session_validate(*session)) return unexpected(PlatformErrorKind::InvalidResponse);
  return std::move(*session);
}

// The result is a view of the caller's own bytes, not a copy, so the secret must outlive it. The
// UTF-8 check is there because the text goes into a JSON string.
std::string_view secret_text(std::span<const std::uint8_t> secret) {
  const std::string_view text(reinterpret_cast<const char*>(secret.data()), secret.size());
  return is_valid_utf8(text) ? text : std::string_view();
}

Result<records::LauncherSession, PlatformError> platform_login(const PlatformClient& client, std::string_view email,
                                                               std::span<const std::uint8_t> password,
                                                               std::stop_token stop) {
  if (email.empty()) return unexpected(PlatformErrorKind::InvalidRequest);
  auto request = client.start(HttpMethod::Post, Client::Api, {"v1", "auth", "login"});
  if (!request) return unexpected(std::move(request).error());
  // A password that is not UTF-8 arrives here as the empty text; unlike an empty address, that
  // does not stop the request.
  auto with_body = login_body(std::move(*request), kClientKind, email, secret_text(password));
  if (!with_body) return unexpected(std::move(with_body).error());
  return platform_post_session(client, std::move(*with_body), std::move(stop));
}

Result<records::LauncherSession, PlatformError> platform_refresh(const PlatformClient& client,
                                                                 std::span<const std::uint8_t> refresh_token,
                                                                 std::stop_token stop) {
  // Sign-in and sign-out use Client::Api; a renewal that gets no answer is instead left to the
  // caller to judge after one attempt.
  auto request = client.start(HttpMethod::Post, Client::ApiNoRetry, {"v1", "auth", "refresh"});
  if (!request) return unexpected(std::move(request).error());
  auto with_body = refresh_body(std::move(*request), secret_text(refresh_token));
  if (!with_body) return unexpected(std::move(with_body).error());
  return platform_post_session(client, std::move(*with_body), std::move(stop));
}

Result<void, PlatformError> platform_logout(const PlatformClient& client,
                                            std::optional<std::span<const std::uint8_t>> access_token,
                                            std::stop_token stop) {
  auto request = client.start(HttpMethod::Post, Client::Api, {"v1", "auth", "logout"});
  if (!request) return unexpected(std::move(request).error());
  auto with_body = logout_body(std::move(*request), kClientKind);
  if (!with_body) return unexpected(std::move(with_body).error());
  // The bearer step comes last and gets the optional token as it is, so this function does not
  // decide what an absent token means.
  auto with_bearer = platform::platform_bearer(std::move(*with_body), access_token);
  if (!with_bearer) return unexpected(std::move(with_bearer).error());
  auto response = client.send(std::move(*with_bearer), SendFailures::AllTransport, std::move(stop));
  if (!response) return unexpected(std::move(response).error());
  if (response->status == 204) {
    // A 204 that still carries content is not taken as a sign-out, since the answer contradicts
    // itself.
    if (response->has_content()) return unexpected(PlatformErrorKind::InvalidResponse);
    return {};
  }
  // Every status other than 204 ends here, 200 included.
  return unexpected(
      platform::platform_error_from_response(response->status, response->is_json, response->body.bytes()));
}

}  // namespace zel::auth
