// A usable access token for every platform call that needs one: authorized_session keeps the
// held session when its token has more than a minute left and renews it through the vault's
// refresh token otherwise. A renewal that fails only because the platform could not be reached
// keeps the old session, so a user who is offline stays signed in. Also the two small holds on
// the session lock: the probe ("who is signed in?") and the hold that blocks all sign-in work.
//
// All three block the calling thread: authorized_session runs under the caller's session lock
// and waits for the renewal request and the vault; the probe and the hold wait for the lock.
#pragma once

#include <cstdint>
#include <stop_token>

#include "auth/auth_service.h"
#include "core/result.h"

namespace zel::auth {

// Success: the state holds an access token good for more than a minute. Failure: the status
// that resulted (signedOut, denied or unavailable); unavailable also when the platform could not
// be reached and the old session was kept, and while an offline start's stored session waits for
// its restore (nothing is touched then).
Result<void, LauncherAuthStatus> authorized_session(const AuthService& service, AuthState& state,
                                                    std::stop_token stop = {});

enum class ProbeRefusal {
  NotSignedIn,  // the generation is current but no usable signed-in session is held
  Stale,        // the generation moved on while the probe waited for the lock
};

// The generation of the signed-in session.
Result<std::uint64_t, ProbeRefusal> auth_session_probe(const AuthService& service, std::stop_token stop = {});

// Takes the session lock and keeps it as long as the hold lives; Stopped when `stop` comes first.
Result<AuthStateHold, SyncError> auth_state_hold(const AuthService& service, std::stop_token stop = {});

// Moves generation g on when dropped while armed, unless it already moved: the end of a restore
// or renewal that did not leave a session of g behind.
class GenerationRetirement {
 public:
  GenerationRetirement(SessionGeneration& generation, std::uint64_t g) : generation_(generation), g_(g) {}
  GenerationRetirement(const GenerationRetirement&) = delete;
  GenerationRetirement& operator=(const GenerationRetirement&) = delete;
  ~GenerationRetirement() {
    if (armed_) generation_.retire(g_);
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  SessionGeneration& generation_;
  std::uint64_t g_;
  bool armed_ = false;
};

// Whether a failed request was the platform refusing the credentials or token (401 or 403).
bool is_refusal(const platform::PlatformError& error);

}  // namespace zel::auth
