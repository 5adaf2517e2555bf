#include "lib/sign_out.h"

namespace zel::lib {

SignOutStatus launcher_logout(process::LifecycleService& lifecycle, SignOutSession* session) {
  // Not awaited: the overlay's stop goes on in the lifecycle service.
  lifecycle.stop_overlay();
  if (session == nullptr || !session->auth_generation_advance()) return SignOutStatus::Unavailable;

  const FifoLock::Permit held = session->lock_auth_state();
  // Declared after the permit, so the token is wiped before the lock is released.
  std::optional<SecureString> access_token = session->end_session(held);
  const SignOutStatus status = session->session_vault_clear() ? SignOutStatus::SignedOut : SignOutStatus::Unavailable;
  session->store_status(held, status);
  if (access_token) {
    session->platform_logout(*access_token);
    access_token->clear();
  }
  return status;
}

}  // namespace zel::lib
