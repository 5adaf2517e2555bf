// Signing out: the overlay is asked to stop, the session generation moves on so that
// sign-in work in flight turns stale, the session ends in memory and in the vault, and
// only then is the platform asked to revoke it (whatever it answers). Runs on an async
// worker; waits for the sign-in state's lock behind other sign-in work.
#pragma once

#include <optional>

#include "core/enum_table.h"
#include "core/fifo_lock.h"
#include "core/secure_buffer.h"
#include "process/lifecycle.h"

namespace zel::lib {

enum class SignOutStatus { SignedOut, Unavailable };
inline constexpr EnumTable<SignOutStatus, 2> kSignOutStatusWords{{{
    {SignOutStatus::SignedOut, "signedOut"},
    {SignOutStatus::Unavailable, "unavailable"},
}}};

// The sign-in service's side of a sign-out. The permit proves the sign-in state's lock
// is held for the calls that change that state.
class SignOutSession {
 public:
  virtual ~SignOutSession() = default;
  // False when the generation cannot advance any more (or its lock is poisoned).
  virtual bool auth_generation_advance() = 0;
  virtual FifoLock::Permit lock_auth_state() = 0;
  // Takes the access token out, clears the session and its expiry times, marks the state
  // settled.
  virtual std::optional<SecureString> end_session(const FifoLock::Permit& held) = 0;
  virtual bool session_vault_clear() = 0;
  virtual void store_status(const FifoLock::Permit& held, SignOutStatus status) = 0;
  // Revokes the session at the platform; the outcome does not matter to a sign-out.
  virtual void platform_logout(const SecureString& access_token) = 0;
};

// `session` is none when the launcher has no sign-in service.
SignOutStatus launcher_logout(process::LifecycleService& lifecycle, SignOutSession* session);

}  // namespace zel::lib
