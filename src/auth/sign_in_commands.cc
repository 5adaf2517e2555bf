#include "auth/sign_in_commands.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "auth/authorized_session.h"
#include "auth/session_requests.h"
#include "os/folders.h"

namespace zel::auth {

using platform::PlatformErrorKind;

namespace {

// One line on standard error, so that a user can tell why signing in answers "unavailable". It
// names the file and the kind of failure; control characters of the path are shown as '?' to
// keep it one line. No secret is involved.
void report_unusable_vault(const std::filesystem::path& at, VaultError error) {
  std::string path = at.string();
  for (char& c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (path.empty()) path = "(no data folder)";
  std::fprintf(stderr, "zel: the session vault cannot be used (%s: %s); each sign-in tries it again\n", path.c_str(),
               std::string(kVaultErrorWords.to_string(error)).c_str());
}

}  // namespace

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
  std::filesystem::path failed_at;
  auto vault = SessionVault::open(fs, SystemClock::instance(), &failed_at);
  if (!vault) {
    report_unusable_vault(failed_at, vault.error());
    // Without a data folder at all there is nothing to try again.
    if (!os::local_app_data()) return nullptr;
    // A vault that cannot be used now (its folder refuses writes, say) is tried again by every
    // sign-in, sign-out and restore: the user goes on once it can be used, without a restart.
    return AuthService::create(std::move(*platform), SessionVault::opened_on_use(fs, SystemClock::instance()), clock);
  }
  return AuthService::create(std::move(*platform), std::move(*vault), clock);
}

namespace {

using StatusStep = SessionStep<std::string>;

StatusStep answered(LauncherAuthStatus status) { return StatusStep::answered(launcher_auth_status_serialize(status)); }

// The caller and service checks both commands open with; null when they pass.
std::optional<LauncherAuthStatus> refusal_of(std::string_view window_label, const std::shared_ptr<AuthService>& auth) {
  if (window_label != kLauncherWindowLabel) return LauncherAuthStatus::Denied;
  if (!auth) return LauncherAuthStatus::Unavailable;
  return std::nullopt;
}

// The rest of a command, run under the lock, answering its status text; unavailable when the
// wait for the lock is given up.
template <class Locked>
StatusStep status_step(const std::shared_ptr<AuthService>& auth, Locked locked) {
  StatusStep step;
  step.service = auth;
  step.locked = [service = auth, locked = std::move(locked)](AuthState& state, std::stop_token stop) mutable {
    const LauncherAuthStatus answer = locked(*service, state, std::move(stop));
    // Why the status is unavailable goes with it while the state still holds that status.
    return launcher_auth_status_serialize(answer, answer == state.status ? state.unavailable_because : std::nullopt);
  };
  step.abandoned = launcher_auth_status_serialize(LauncherAuthStatus::Unavailable);
  return step;
}

// The restore at the first call of a run, or the report of the status after it; g0 was read
// before the wait for the lock.
LauncherAuthStatus restore_or_report(const AuthService& service, AuthState& state, std::uint64_t g0,
                                     std::stop_token stop) {
  SessionGeneration& generation = service.generation();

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
  } else if (renewed.error().kind == PlatformErrorKind::Connection) {
    // No connection stood, so the token was never used: it goes back into the vault, and the
    // next call of this run restores again instead of only reporting.
    if (auto stored = service.vault().store(*reservation, refresh_token.bytes().span())) {
      state.status = LauncherAuthStatus::Unavailable;
      state.initialized = false;
    } else {
      auth_session_store_failed(service, state, stored.error());
    }
  } else {
    auth_session_discard(service, state,
                         is_refusal(renewed.error()) ? LauncherAuthStatus::Denied : LauncherAuthStatus::Unavailable);
  }
  if (state.holds_session_of(g0) && generation.current(g0)) restore_guard.disarm();
  return state.status;
}

// The sign-in under the lock; g0 is the generation before this sign-in advanced it to g1.
LauncherAuthStatus sign_in(const AuthService& service, AuthState& state, const records::WireRequest& request,
                           std::uint64_t g0, std::uint64_t g1, std::stop_token stop) {
  SessionGeneration& generation = service.generation();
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
    discard_failure(platform_logout(service.platform(), earlier_token->bytes().span(), stop),
                    "the answer of the revocation changes nothing here");
  }
  return generation.current(g1) ? accepted : LauncherAuthStatus::SignedOut;
}

}  // namespace

SessionStep<std::string> launcher_initialize_step(std::string_view window_label,
                                                  const std::shared_ptr<AuthService>& auth) {
  if (const auto refused = refusal_of(window_label, auth)) return answered(*refused);
  const std::uint64_t g0 = auth->generation().value();
  return status_step(auth, [g0](const AuthService& service, AuthState& state, std::stop_token stop) {
    return restore_or_report(service, state, g0, std::move(stop));
  });
}

SessionStep<std::string> launcher_login_step(std::string_view window_label, const std::shared_ptr<AuthService>& auth,
                                             records::WireRequest request) {
  // `request` owns the password; the step owns it from here and wipes it when it goes, on
  // every path.
  if (const auto refused = refusal_of(window_label, auth)) return answered(*refused);
  SessionGeneration& generation = auth->generation();
  const std::uint64_t g0 = generation.value();
  const auto advance = generation.advance();
  if (!advance.advanced) return answered(LauncherAuthStatus::Unavailable);
  // From here on, work of any older generation is stale, a sign-in still running included.
  const std::uint64_t g1 = advance.value;
  return status_step(auth, [request = std::move(request), g0, g1](const AuthService& service, AuthState& state,
                                                                    std::stop_token stop) {
    return sign_in(service, state, request, g0, g1, std::move(stop));
  });
}

std::string launcher_initialize(std::string_view window_label, const std::shared_ptr<AuthService>& auth,
                                std::stop_token stop) {
  return run_session_step(launcher_initialize_step(window_label, auth), std::move(stop));
}

std::string launcher_login(std::string_view window_label, const std::shared_ptr<AuthService>& auth,
                           records::WireRequest request, std::stop_token stop) {
  return run_session_step(launcher_login_step(window_label, auth, std::move(request)), std::move(stop));
}

}  // namespace zel::auth
