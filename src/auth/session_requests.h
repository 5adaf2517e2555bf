// The requests that create, renew and end a session on the platform, the check of a returned
// session, and the four request bodies of fixed form (sign-in, renewal, sign-out and the activity
// heartbeat). Each call owns its request, body and response buffers and wipes them when done;
// the tokens it is given are only read. The calls keep no state and take no lock: they block
// the calling thread until the platform answers or the client's time-outs end them, and a stop
// request abandons them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/client/platform_client.h"
#include "records/session_records.h"

namespace zel::auth {

using platform::PlatformClient;
using platform::PlatformError;
using platform::PlatformRequest;

// The client kind every sign-in and sign-out names.
inline constexpr std::string_view kClientKind = "launcher";

// {"clientKind":…,"email":…,"password":…}
Result<PlatformRequest, PlatformError> login_body(PlatformRequest request, std::string_view client_kind,
                                                  std::string_view email, std::string_view password);
// {"refreshToken":…}
Result<PlatformRequest, PlatformError> refresh_body(PlatformRequest request, std::string_view refresh_token);
// {"clientKind":…}
Result<PlatformRequest, PlatformError> logout_body(PlatformRequest request, std::string_view client_kind);

struct Heartbeat {
  std::uint8_t schema_version = 1;
  std::string visitor_id;
  std::string source;
  std::string location;
  bool product_running = false;
  std::string launcher_version;
};
// {"schemaVersion":…,"visitorId":…,"source":…,"location":…,"productRunning":…,"launcherVersion":…}
Result<PlatformRequest, PlatformError> heartbeat_body(PlatformRequest request, const Heartbeat& heartbeat);

// Accepted when both expiry texts are session date-times and neither token is empty; whether the
// times lie ahead is the sign-in service's question.
Result<void, PlatformError> launcher_session_validate(const records::LauncherSession& session);

// Sends a sign-in or renewal request once and reads its session: only a 200 JSON answer that
// reads as a valid session is one (else InvalidResponse); another status is UnexpectedStatus.
Result<records::LauncherSession, PlatformError> platform_post_session(const PlatformClient& client,
                                                                      PlatformRequest request,
                                                                      std::stop_token stop = {});

// The bytes of a secret as text: themselves when they are UTF-8, else the empty text.
std::string_view secret_text(std::span<const std::uint8_t> secret);

// Sign-in with an e-mail address and a password (InvalidRequest for an empty address, before
// anything is sent). No bearer header, even while a session exists.
Result<records::LauncherSession, PlatformError> platform_login(const PlatformClient& client, std::string_view email,
                                                               std::span<const std::uint8_t> password,
                                                               std::stop_token stop = {});

// Renewal with the refresh token, on the client that never retries.
Result<records::LauncherSession, PlatformError> platform_refresh(const PlatformClient& client,
                                                                 std::span<const std::uint8_t> refresh_token,
                                                                 std::stop_token stop = {});

// Sign-out: success only for 204 with an empty body. Every send failure is Transport.
Result<void, PlatformError> platform_logout(const PlatformClient& client,
                                            std::optional<std::span<const std::uint8_t>> access_token,
                                            std::stop_token stop = {});

}  // namespace zel::auth
