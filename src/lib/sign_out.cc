/*
 * Signs the user out through an interface whose implementation here works on the sign-in service's
 * state and vault. The first half stops the overlay and advances the generation; the second needs
 * the state's lock, empties memory and vault, stores the resulting status and then tells the
 * platform. The access token is taken out of the state early and carried through as a local,
 * because the platform call needs it after the session is gone.
 */
#include "lib/sign_out.h"

#include <utility>

#include "auth/auth_service.h"
#include "auth/session_requests.h"

namespace zel::lib {
namespace {

class AuthSignOut final : public SignOutSession {
 public:
  explicit AuthSignOut(std::shared_ptr<auth::AuthService> service) : service_(std::move(service)) {}

  struct AuthHold final : Hold {
    explicit AuthHold(auth::AuthStateHold held) : state(std::move(held)) {}
    auth::AuthStateHold state;
  };

  void lock_auth_state_then(std::move_only_function<void(std::unique_ptr<Hold>)> on_hold) override {
    service_->lock_state_then([on_hold = std::move(on_hold)](auth::AuthStateHold held) mutable {
      on_hold(std::make_unique<AuthHold>(std::move(held)));
    });
  }

  bool auth_generation_advance() override { return service_->generation().advance().advanced; }

  std::unique_ptr<Hold> lock_auth_state() override {
    auto held = service_->lock_state();
    if (!held) return nullptr;
    return std::make_unique<AuthHold>(std::move(*held));
  }

  std::optional<SecureString> end_session(Hold& held) override {
    // The cast is unchecked: `held` must come from this class's own lock methods, which make
    // nothing but AuthHold.
    auth::AuthState& state = *static_cast<AuthHold&>(held).state;
    // The exchange leaves the state's optional empty; a plain move would leave it holding a
    // moved-from token.
    std::optional<SecureString> token = std::exchange(state.access_token, std::nullopt);
    state.session_generation.reset();
    state.access_expires_at.reset();
    state.refresh_expires_at.reset();
    state.initialized = true;
    return token;
  }

  bool session_vault_clear() override { return service_->vault().clear().has_value(); }

  void store_status(Hold& held, SignOutStatus status) override {
    auth::AuthState& state = *static_cast<AuthHold&>(held).state;
    state.status =
        status == SignOutStatus::SignedOut ? auth::LauncherAuthStatus::SignedOut : auth::LauncherAuthStatus::Unavailable;
    // A vault that could not be emptied: why, told with the answer; the next sign-out or sign-in
    // tries it again.
    state.unavailable_because = status == SignOutStatus::Unavailable ? service_->vault().write_refusal() : std::nullopt;
    // Kept outside the locked state because status_json gets no hold. A later successful sign-out
    // resets it to none.
    because_ = state.unavailable_because;
  }

  std::string status_json(SignOutStatus status) const override {
    return auth::launcher_auth_status_serialize(
        status == SignOutStatus::SignedOut ? auth::LauncherAuthStatus::SignedOut : auth::LauncherAuthStatus::Unavailable,
        because_);
  }

  void platform_logout(const SecureString& access_token) override {
    const std::string_view token = access_token.view();
    (void)auth::platform_logout(service_->platform(),
                                std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  }

 private:
  std::shared_ptr<auth::AuthService> service_;
  std::optional<auth::VaultRefusal> because_;
};

}  // namespace

std::string SignOutSession::status_json(SignOutStatus status) const {
  return auth::launcher_auth_status_serialize(
      status == SignOutStatus::SignedOut ? auth::LauncherAuthStatus::SignedOut : auth::LauncherAuthStatus::Unavailable);
}

std::unique_ptr<SignOutSession> sign_out_session_of(std::shared_ptr<auth::AuthService> service) {
  if (!service) return nullptr;
  return std::make_unique<AuthSignOut>(std::move(service));
}

bool launcher_logout_begin(process::LifecycleService& lifecycle, SignOutSession* session) {
  // Not awaited: the overlay's stop goes on in the lifecycle service.
  lifecycle.stop_overlay();
  // Reached after the stop request, so the overlay is asked to stop even when there is no session
  // or the generation cannot advance.
  return session != nullptr && session->auth_generation_advance();
}

SignOutStatus launcher_logout_locked(SignOutSession& session, SignOutSession::Hold* held) {
  if (held == nullptr) return SignOutStatus::Unavailable;
  // Wiped before the caller releases the lock.
  std::optional<SecureString> access_token = session.end_session(*held);
  // A vault that fails to clear changes only the status: the session in memory is already gone,
  // and the platform is still asked to revoke the token.
  const SignOutStatus status = session.session_vault_clear() ? SignOutStatus::SignedOut : SignOutStatus::Unavailable;
  session.store_status(*held, status);
  // With no token in the state there is nothing to revoke, and the status stands as stored.
  if (access_token) {
    session.platform_logout(*access_token);
    access_token->clear();
  }
  return status;
}

SignOutStatus launcher_logout(process::LifecycleService& lifecycle, SignOutSession* session) {
  if (!launcher_logout_begin(lifecycle, session)) return SignOutStatus::Unavailable;
  // Lives until the return, so the lock covers the platform call too and other sign-in work waits
  // for it.
  const std::unique_ptr<SignOutSession::Hold> held = session->lock_auth_state();
  return launcher_logout_locked(*session, held.get());
}

}  // namespace zel::lib
