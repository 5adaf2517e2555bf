// Signing out: the overlay is asked to stop, the session generation moves on so that
// sign-in work in flight turns stale, the session ends in memory and in the vault, and
// only then is the platform asked to revoke it (whatever it answers). Waits for the sign-in
// state's lock behind other sign-in work: launcher_logout on the calling thread, the two
// halves around lock_auth_state_then without one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/enum_table.h"
#include "core/secure_buffer.h"
#include "process/lifecycle.h"

namespace zel::auth {
class AuthService;
}

namespace zel::lib {

enum class SignOutStatus { SignedOut, Unavailable };
inline constexpr EnumTable<SignOutStatus, 2> kSignOutStatusWords{{{
    {SignOutStatus::SignedOut, "signedOut"},
    {SignOutStatus::Unavailable, "unavailable"},
}}};

// The sign-in service's side of a sign-out. A Hold proves the sign-in state's lock is held
// for the calls that change that state, and releases it when destroyed.
class SignOutSession {
 public:
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~SignOutSession() = default;
  // False when the generation cannot advance any more (or its lock is poisoned).
  virtual bool auth_generation_advance() = 0;
  // Waits in line for the lock; none only when the lock can no longer be had.
  virtual std::unique_ptr<Hold> lock_auth_state() = 0;
  // Joins the same line without waiting; `on_hold` gets the hold when its turn comes, on the
  // thread that released the lock, and should only hand it on. This form waits right here.
  virtual void lock_auth_state_then(std::move_only_function<void(std::unique_ptr<Hold>)> on_hold) {
    on_hold(lock_auth_state());
  }
  // Takes the access token out, clears the session and its expiry times, marks the state
  // settled.
  virtual std::optional<SecureString> end_session(Hold& held) = 0;
  virtual bool session_vault_clear() = 0;
  virtual void store_status(Hold& held, SignOutStatus status) = 0;
  // The answer's JSON text for the status stored last: with unavailable, why the vault refused
  // where that is known.
  virtual std::string status_json(SignOutStatus status) const;
  // Revokes the session at the platform; the outcome does not matter to a sign-out.
  virtual void platform_logout(const SecureString& access_token) = 0;
};

// `session` is none when the launcher has no sign-in service.
SignOutStatus launcher_logout(process::LifecycleService& lifecycle, SignOutSession* session);

// The sign-out in its two halves. The first asks the overlay to stop and advances the
// generation; false when the sign-out cannot go on (the answer is then unavailable). The
// second runs under the lock, once the hold came (none: the lock could not be had).
bool launcher_logout_begin(process::LifecycleService& lifecycle, SignOutSession* session);
SignOutStatus launcher_logout_locked(SignOutSession& session, SignOutSession::Hold* held);

// The sign-out side of the launcher's sign-in service; none when there is no service.
std::unique_ptr<SignOutSession> sign_out_session_of(std::shared_ptr<auth::AuthService> service);

}  // namespace zel::lib
