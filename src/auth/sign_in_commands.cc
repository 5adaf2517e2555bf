#include "auth/sign_in_commands.h"

#include <optional>

#include "auth/authorized_session.h"
#include "auth/session_requests.h"

namespace zel::auth {

using platform::PlatformErrorKind;

std::shared_ptr<AuthService> launcher_auth_service_new(const platform::PlatformClientConfig& config,
                                                       os::FileSystem& fs, const Clock& clock) {
  // The base address must be an https origin as written, without surrounding white space.
  const std::string& base = config.base_address;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  if (base.empty() || is_space(base.front()) || is_space(base.back())) return nullptr;
  const auto url = platform::PlatformUrl::parse_base(base);
  if (!url || url->plain_http()) return nullptr;

  auto platform = platform::PlatformClient::create(config);
  if (!platform) return nullptr;
  // Lock waits and file names follow real time, whatever clock judges the session's times.
  auto vault = SessionVault::open(fs, SystemClock::instance());
  if (!vault) return nullptr;
  return AuthService::create(std::move(*platform), std::move(*vault), clock);
}

namespace {

// The caller and service checks both commands open with, and the status text they answer.
template <class Body>
std::string answer_for(std::string_view window_label, const std::shared_ptr<AuthService>& auth, Body&& body) {
  LauncherAuthStatus status = LauncherAuthStatus::Denied;
  if (window_label == kLauncherWindowLabel) status = auth ? body(*auth) : LauncherAuthStatus::Unavailable;
  return launcher_auth_status_serialize(status);
}

LauncherAuthStatus restore_or_report(const AuthService& service, std::stop_token stop) {
  SessionGeneration& generation = service.generation();

  const std::uint64_t g0 = generation.value();
  auto hold = service.lock_state(stop);
  if (!hold) return LauncherAuthStatus::Unavailable;
  AuthState& state = **hold;

  if (state.initialized) {
    if (is_signed_in(state.status) && !(state.holds_session_of(g0) && generation.current(g0))) {
      return LauncherAuthStatus::SignedOut;
    }
    return state.status;
  }

  state.initialized = true;
  state.drop_session();
  state.status = LauncherAuthStatus::Unavailable;

  auto loaded = service.vault().load();
  if (!loaded) return auth_session_discard(service, state, LauncherAuthStatus::Unavailable);
  if (!*loaded) return auth_session_discard(service, state, LauncherAuthStatus::SignedOut);
  const SecureString refresh_token = std::move(**loaded);
  if (!service.vault().clear()) return auth_session_discard(service, state, LauncherAuthStatus::Unavailable);

  GenerationRetirement restore_guard(generation, g0);
  restore_guard.arm();
  const auto reservation = service.vault().reserve();
  if (!reservation) {
    auth_session_discard(service, state, LauncherAuthStatus::Unavailable);
  } else if (auto renewed = platform_refresh(service.platform(), refresh_token.bytes().span(), stop)) {
    auth_session_accept(service, state, *reservation, std::move(*renewed), g0);
  } else if (renewed.error().kind == PlatformErrorKind::Connection &&
             service.vault().store(*reservation, refresh_token.bytes().span())) {
    // No connection stood, so the token was never used: it goes back into the vault, and the
    // next call of this run restores again instead of only reporting.
    state.status = LauncherAuthStatus::Unavailable;
    state.initialized = false;
  } else {
    auth_session_discard(service, state,
                         is_refusal(renewed.error()) ? LauncherAuthStatus::Denied : LauncherAuthStatus::Unavailable);
  }
  if (state.holds_session_of(g0) && generation.current(g0)) restore_guard.disarm();
  return state.status;
}

LauncherAuthStatus sign_in(const AuthService& service, const records::WireRequest& request, std::stop_token stop) {
  SessionGeneration& generation = service.generation();

  const std::uint64_t g0 = generation.value();
  const auto advance = generation.advance();
  if (!advance.advanced) return LauncherAuthStatus::Unavailable;
  // From here on, work of any older generation is stale, a sign-in still running included.
  const std::uint64_t g1 = advance.value;

  auto hold = service.lock_state(stop);
  if (!hold) return LauncherAuthStatus::Unavailable;
  AuthState& state = **hold;
  if (!generation.current(g1)) return LauncherAuthStatus::SignedOut;

  // The earlier session's access token, revoked only once the new session is in place.
  std::optional<SecureString> earlier_token;
  if (state.holds_session_of(g0) && session_expiry_ahead(state.access_expires_at, current_instant(service.clock()))) {
    earlier_token = std::move(state.access_token);
  }
  state.initialized = true;
  state.drop_session();

  auto signed_in = platform_login(service.platform(), request.email, request.password.bytes().span(), stop);
  if (!signed_in) {
    // Nothing is discarded: the vault keeps the earlier refresh token for the next start.
    state.status = is_refusal(signed_in.error()) ? LauncherAuthStatus::Denied : LauncherAuthStatus::Unavailable;
    return state.status;
  }
  if (!generation.current(g1)) return LauncherAuthStatus::SignedOut;
  if (!service.vault().clear()) return auth_session_discard(service, state, LauncherAuthStatus::Unavailable);
  const auto reservation = service.vault().reserve();
  if (!reservation) return auth_session_discard(service, state, LauncherAuthStatus::Unavailable);
  const LauncherAuthStatus accepted = auth_session_accept(service, state, *reservation, std::move(*signed_in), g1);

  if (earlier_token && state.holds_session_of(g1) && generation.current(g1)) {
    // The answer of the revocation changes nothing here.
    (void)platform_logout(service.platform(), earlier_token->bytes().span(), stop);
  }
  return generation.current(g1) ? accepted : LauncherAuthStatus::SignedOut;
}

}  // namespace

std::string launcher_initialize(std::string_view window_label, const std::shared_ptr<AuthService>& auth,
                                std::stop_token stop) {
  return answer_for(window_label, auth, [&](const AuthService& service) { return restore_or_report(service, stop); });
}

std::string launcher_login(std::string_view window_label, const std::shared_ptr<AuthService>& auth,
                           records::WireRequest request, std::stop_token stop) {
  // `request` owns the password, wiped when it goes at the end of this call, on every path.
  return answer_for(window_label, auth,
                    [&](const AuthService& service) { return sign_in(service, request, std::move(stop)); });
}

}  // namespace zel::auth
