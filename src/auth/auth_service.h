// The sign-in service: the launcher's signed-in session while the process runs. It keeps the
// access token in memory only (the refresh token lives in the session vault), the sign-in status
// the interface shows, and the session generation, which moves on whenever the session is
// replaced or dropped so that work started for an older session can tell its result is stale.
//
// Threading: the session (AuthState) is reached only through its lock, which has one holder at a
// time and serves waiters in arrival order; holders keep it across platform requests and vault
// waits. Commands wait for it without holding a thread (lock_state_then, auth/session_step.h). The generation's own lock is short and innermost; its counter is read without it. Lock
// order: session lock, then the vault's named lock; the generation lock is never held while
// taking another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "auth/session_vault.h"
#include "core/clock.h"
#include "core/enum_table.h"
#include "core/fifo_lock.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "core/secure_buffer.h"
#include "core/sync_error.h"
#include "core/watch.h"
#include "platform/client/platform_client.h"
#include "records/date_time.h"
#include "records/session_records.h"

namespace zel::auth {

enum class LauncherAuthStatus { SignedOut, Authenticating, Ready, Denied, Unavailable };

inline constexpr EnumTable<LauncherAuthStatus, 5> kLauncherAuthStatusWords{{{
    {LauncherAuthStatus::SignedOut, "signedOut"},
    {LauncherAuthStatus::Authenticating, "authenticating"},
    {LauncherAuthStatus::Ready, "ready"},
    {LauncherAuthStatus::Denied, "denied"},
    {LauncherAuthStatus::Unavailable, "unavailable"},
}}};

// Authenticating and ready; the other three are not signed in.
constexpr bool is_signed_in(LauncherAuthStatus status) {
  return status == LauncherAuthStatus::Authenticating || status == LauncherAuthStatus::Ready;
}

inline constexpr EnumTable<storage::WriteRefusal, 2> kWriteRefusalWords{{{
    {storage::WriteRefusal::ReadOnly, "readOnly"},
    {storage::WriteRefusal::NoSpace, "noSpace"},
}}};

// {"status":"<word>"}, the answer of the sign-in commands; an unavailable status whose cause is a
// vault folder that refuses writes adds it: {"status":"unavailable","reason":"readOnly" or
// "noSpace","folder":"<the folder, as display text>"}.
std::string launcher_auth_status_serialize(LauncherAuthStatus status,
                                           const std::optional<VaultRefusal>& because = std::nullopt);

// The session generation: a counter that only grows, a poisoned flag, and a broadcast of every
// new value. Its largest value is never a valid generation.
class SessionGeneration {
 public:
  static constexpr std::uint64_t kExhausted = UINT64_MAX;

  struct Advance {
    bool advanced;
    std::uint64_t value;
  };

  // Counting from `start`: 0 in a launcher; tests start near the end of the range.
  explicit SessionGeneration(std::uint64_t start = 0);

  // The counter, read without the lock: it may already be old when the caller looks.
  std::uint64_t value() const { return counter_.load(std::memory_order_acquire); }
  bool poisoned() const { return lock_.is_poisoned(); }

  // Moves the counter on by one and publishes it; not advanced when poisoned or exhausted (the
  // step that reaches the largest value is not an advance either).
  Advance advance();
  // True when g is not the largest value, nothing poisoned the cell and the counter equals g.
  bool current(std::uint64_t g) const;
  // Moves g on to g + 1 when g is still current; a generation already moved on stays.
  void retire(std::uint64_t g);
  // Runs `commit` under the generation lock while g is current, so nothing can move the
  // generation in between; false when it did not run or said no.
  template <class Commit>
  bool commit_if_current(std::uint64_t g, Commit&& commit) {
    auto guard = lock_.lock();
    if (!guard || g == kExhausted || value() != g) return false;
    return std::forward<Commit>(commit)();
  }

  // The latest value and a wait for the next change.
  std::shared_ptr<const Watch<std::uint64_t>> subscribe() const { return changes_; }

 private:
  void publish(std::uint64_t value);

  std::atomic<std::uint64_t> counter_;
  PoisonableMutex<std::monostate> lock_;
  std::shared_ptr<Watch<std::uint64_t>> changes_;
};

// The in-memory session. Exists once, behind the service's lock.
struct AuthState {
  std::optional<std::uint64_t> session_generation;  // present exactly while a session is held
  std::optional<SecureString> access_token;         // wiped when released or replaced
  LauncherAuthStatus status = LauncherAuthStatus::SignedOut;
  std::optional<records::DateTime> access_expires_at;
  std::optional<records::DateTime> refresh_expires_at;
  bool initialized = false;  // set by the first sign-in operation of the run
  // While the status is unavailable because the vault's folder refused a write: why, and where.
  std::optional<VaultRefusal> unavailable_because;

  // No session: the access token wiped, no generation, no expiry times, no cause of an earlier
  // unavailable status. Status and `initialized` are left as they are.
  void drop_session();
  // Whether the session held was accepted for generation g.
  bool holds_session_of(std::uint64_t g) const { return session_generation == g; }
  // The restore at start could not reach the platform and put the stored refresh token back
  // for the next launcher_initialize of this run: no session in memory, but one kept in the
  // vault that nothing else may decide about.
  bool restore_pending() const { return !initialized && status == LauncherAuthStatus::Unavailable; }
};

namespace detail {
struct AuthStateCell {
  FifoLock lock;
  AuthState state;
};
}  // namespace detail

// Holding the session lock: the only way to the AuthState. Releases the lock when it goes.
class AuthStateHold {
 public:
  AuthState& operator*() const { return cell_->state; }
  AuthState* operator->() const { return &cell_->state; }

 private:
  friend class AuthService;
  AuthStateHold(std::shared_ptr<detail::AuthStateCell> cell, FifoLock::Permit permit)
      : cell_(std::move(cell)), permit_(std::move(permit)) {}

  std::shared_ptr<detail::AuthStateCell> cell_;  // declared first: the permit goes before it
  FifoLock::Permit permit_;
};

class AuthService {
 public:
  // One per process; never fails. `clock` gives the wall time the expiry times are judged by.
  static std::shared_ptr<AuthService> create(std::shared_ptr<const platform::PlatformClient> platform,
                                             std::shared_ptr<SessionVault> vault, const Clock& clock);

  const platform::PlatformClient& platform() const { return *platform_; }
  SessionVault& vault() const { return *vault_; }
  SessionGeneration& generation() const { return *generation_; }
  // The same cell shared: work bound to a session (an install job) keeps it.
  std::shared_ptr<SessionGeneration> shared_generation() const { return generation_; }
  const Clock& clock() const { return clock_; }

  // Waits in line for the session lock; Stopped when `stop` is requested first.
  Result<AuthStateHold, SyncError> lock_state(std::stop_token stop = {}) const;
  // Joins the same line without waiting: `on_hold` gets the hold when its turn comes, on the
  // thread that released the lock (or on this one, at once, when it is free). It should only
  // hand the hold on to where the work under the lock runs.
  void lock_state_then(std::move_only_function<void(AuthStateHold)> on_hold) const;
  // The session lock only when it is free and nobody waits for it; none at once otherwise. For
  // work that would rather skip a turn than wait behind a sign-in or a platform call.
  std::optional<AuthStateHold> try_lock_state() const;
  // How many callers wait in line for it (for diagnostics and tests).
  std::size_t waiting_for_state() const { return cell_->lock.waiting(); }

  AuthService(std::shared_ptr<const platform::PlatformClient> platform, std::shared_ptr<SessionVault> vault,
              const Clock& clock);

 private:
  std::shared_ptr<const platform::PlatformClient> platform_;
  std::shared_ptr<SessionVault> vault_;
  const Clock& clock_;
  std::shared_ptr<detail::AuthStateCell> cell_;
  std::shared_ptr<SessionGeneration> generation_;
};

// Installs a new session for generation g, storing its refresh token under the reservation; or
// discards it (signedOut when g is no longer current, unavailable when its times or the vault
// fail; a store refused as Stale gives way without touching the vault). The caller holds the
// session lock. The session's tokens are wiped either way.
LauncherAuthStatus auth_session_accept(const AuthService& service, AuthState& state,
                                       const VaultReservation& reservation, records::LauncherSession session,
                                       std::uint64_t g);

// Drops the session: advances the generation, wipes the access token, empties the vault. The
// status becomes `requested` when both the advance and the clear worked, else unavailable. The
// caller holds the session lock.
LauncherAuthStatus auth_session_discard(const AuthService& service, AuthState& state, LauncherAuthStatus requested);

// Gives way to a newer sign-in or renewal, possibly of another process, whose reservation made
// this one's store fail as Stale: the session in memory goes and the generation advances, but
// the vault, which holds the winner's token, is left as it is. The status becomes unavailable.
// The caller holds the session lock.
LauncherAuthStatus auth_session_yield(const AuthService& service, AuthState& state);

// After a failed store of this session's refresh token: gives way on Stale, discards as
// unavailable otherwise.
LauncherAuthStatus auth_session_store_failed(const AuthService& service, AuthState& state, VaultError error);

// The wall clock now, as an instant.
records::DateTime current_instant(const Clock& clock);
// True when the time is present and lies strictly after now.
bool session_expiry_ahead(const std::optional<records::DateTime>& at, const records::DateTime& now);
// The instant 60 seconds later, in the same offset.
records::DateTime session_expiry_margin(const records::DateTime& at);

}  // namespace zel::auth
