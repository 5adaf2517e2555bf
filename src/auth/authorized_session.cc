#include "auth/authorized_session.h"

#include "auth/session_requests.h"

namespace zel::auth {

using platform::PlatformErrorKind;

bool is_refusal(const platform::PlatformError& error) {
  return error.kind == PlatformErrorKind::UnexpectedStatus && (error.status == 401 || error.status == 403);
}

namespace {

Result<void, LauncherAuthStatus> failed_with(LauncherAuthStatus status) { return unexpected(status); }

Result<void, LauncherAuthStatus> outcome_of(LauncherAuthStatus status) {
  if (is_signed_in(status)) return {};
  return unexpected(status);
}

// The renewal with the stored refresh token, from step 5 on: the state is set aside, the vault
// emptied and a reservation taken before the request, so only this renewal may store what it
// brings back.
Result<void, LauncherAuthStatus> renew(const AuthService& service, AuthState& state, std::uint64_t g,
                                       std::stop_token stop) {
  AuthState saved = std::exchange(state, AuthState{});
  state.status = LauncherAuthStatus::Unavailable;
  state.initialized = true;
  const auto discard = [&](LauncherAuthStatus requested) {
    return failed_with(auth_session_discard(service, state, requested));
  };

  auto loaded = service.vault().load();
  if (!loaded) return discard(LauncherAuthStatus::Unavailable);
  if (!*loaded) return discard(LauncherAuthStatus::SignedOut);
  const SecureString refresh_token = std::move(**loaded);
  if (!service.vault().clear()) return discard(LauncherAuthStatus::Unavailable);

  GenerationRetirement retirement(service.generation(), g);
  retirement.arm();
  const auto reservation = service.vault().reserve();
  if (!reservation) return discard(LauncherAuthStatus::Unavailable);

  auto renewed = platform_refresh(service.platform(), refresh_token.bytes().span(), std::move(stop));
  if (renewed) {
    auth_session_accept(service, state, *reservation, std::move(*renewed), g);
  } else if (renewed.error().kind == PlatformErrorKind::Connection && saved.holds_session_of(g) &&
             is_signed_in(saved.status) && service.generation().current(g)) {
    // The platform could not be reached: the old session stands while its refresh token lives.
    const records::DateTime now = current_instant(service.clock());
    if (!session_expiry_ahead(saved.refresh_expires_at, now)) {
      auth_session_discard(service, state, LauncherAuthStatus::Unavailable);
    } else if (auto stored = service.vault().store(*reservation, refresh_token.bytes().span()); !stored) {
      auth_session_store_failed(service, state, stored.error());
    } else {
      const bool restored = service.generation().commit_if_current(g, [&] {
        if (!session_expiry_ahead(saved.refresh_expires_at, current_instant(service.clock()))) return false;
        state = std::move(saved);
        retirement.disarm();
        return true;
      });
      if (restored) return failed_with(LauncherAuthStatus::Unavailable);
      auth_session_discard(service, state, LauncherAuthStatus::Unavailable);
    }
  } else {
    auth_session_discard(service, state,
                         is_refusal(renewed.error()) ? LauncherAuthStatus::Denied : LauncherAuthStatus::Unavailable);
  }
  if (state.holds_session_of(g) && service.generation().current(g)) retirement.disarm();
  return outcome_of(state.status);
}

}  // namespace

Result<void, LauncherAuthStatus> authorized_session(const AuthService& service, AuthState& state,
                                                    std::stop_token stop) {
  // Discarding here would empty the vault of the session the restore kept; it is as unusable
  // for now as a session whose renewal could not reach the platform, and just as kept.
  if (state.restore_pending()) return failed_with(LauncherAuthStatus::Unavailable);
  const std::uint64_t g = service.generation().value();
  if (!state.holds_session_of(g) || !service.generation().current(g)) {
    return failed_with(auth_session_discard(service, state, LauncherAuthStatus::SignedOut));
  }
  const records::DateTime now = current_instant(service.clock());
  if (!state.access_expires_at) return failed_with(auth_session_discard(service, state, LauncherAuthStatus::Unavailable));
  if (*state.access_expires_at > session_expiry_margin(now)) return {};
  if (!session_expiry_ahead(state.refresh_expires_at, now)) {
    return failed_with(auth_session_discard(service, state, LauncherAuthStatus::SignedOut));
  }
  return renew(service, state, g, std::move(stop));
}

Result<std::uint64_t, ProbeRefusal> auth_session_probe(const AuthService& service, std::stop_token stop) {
  const std::uint64_t g = service.generation().value();
  auto hold = service.lock_state(std::move(stop));
  // A probe given up while it waited has nothing current to report.
  if (!hold || !service.generation().current(g)) return unexpected(ProbeRefusal::Stale);
  const AuthState& state = **hold;
  if (state.holds_session_of(g) && state.access_token && is_signed_in(state.status)) return g;
  return unexpected(ProbeRefusal::NotSignedIn);
}

Result<AuthStateHold, SyncError> auth_state_hold(const AuthService& service, std::stop_token stop) {
  return service.lock_state(std::move(stop));
}

}  // namespace zel::auth
