/*
 * Holds the launcher's session in memory and keeps it in step with the vault's refresh token and
 * the generation counter. A caller obtains an AuthStateHold from one of the three lock methods,
 * then passes the state to the session functions. auth_session_accept checks the session's times,
 * stores the refresh token and only then fills the state. Its failures end in auth_session_discard
 * or, for a stale reservation, in auth_session_yield; both try to advance the generation, so that
 * work which noted the earlier number finds it no longer current.
 */
#include "auth/auth_service.h"

#include <chrono>

#include "core/utf8.h"
#include "records/json_writer.h"

namespace zel::auth {

std::string launcher_auth_status_serialize(LauncherAuthStatus status, const std::optional<VaultRefusal>& because) {
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("status");
  writer.string(kLauncherAuthStatusWords.to_string(status));
  // The cause is written only for an unavailable status; passed with any other status it is
  // ignored.
  if (status == LauncherAuthStatus::Unavailable && because) {
    writer.key("reason");
    writer.string(kWriteRefusalWords.to_string(because->refusal));
    writer.key("folder");
    writer.string(display_text(because->folder.native()));
  }
  writer.end_object();
  // Display text is valid UTF-8 and the words are fixed: the text always comes out.
  return std::move(writer).take_text().value_or(std::string());
}

// --- the generation -----------------------------------------------------------------------------

SessionGeneration::SessionGeneration(std::uint64_t start)
    : counter_(start), changes_(std::make_shared<Watch<std::uint64_t>>(start)) {}

// Called with the generation lock held, so subscribers get the values in the order the counter
// took them.
void SessionGeneration::publish(std::uint64_t value) {
  // The watch is never closed, so setting it cannot be refused. Should it throw, the guard the
  // caller holds poisons the cell: no generation is current any more.
  discard_failure(changes_->set(value), "the watch is never closed");
}

// The step onto kExhausted is stored and published although it reports no advance: from kExhausted
// - 1 the result is {false, kExhausted}. Later calls change nothing, so the counter never wraps to
// 0 and old numbers cannot become valid again.
SessionGeneration::Advance SessionGeneration::advance() {
  auto guard = lock_.lock();
  if (!guard) return {false, value()};
  const std::uint64_t now = value();
  if (now == kExhausted) return {false, now};
  const std::uint64_t next = now + 1;
  // Pairs with the acquire load in value(), which reads the counter without this lock.
  counter_.store(next, std::memory_order_release);
  publish(next);
  return {next != kExhausted, next};
}

// A snapshot only: the generation may move right after the answer. Work that must not be overtaken
// goes through commit_if_current, which holds the lock meanwhile.
bool SessionGeneration::current(std::uint64_t g) const { return g != kExhausted && !poisoned() && value() == g; }

void SessionGeneration::retire(std::uint64_t g) {
  auto guard = lock_.lock();
  // Comparing under the lock makes a late or second retirement of the same g harmless, and
  // excluding kExhausted keeps g + 1 from overflowing.
  if (!guard || g == kExhausted || value() != g) return;
  counter_.store(g + 1, std::memory_order_release);
  publish(g + 1);
}

// --- state and service --------------------------------------------------------------------------

void AuthState::drop_session() {
  access_token.reset();  // SecureString wipes as it goes
  session_generation.reset();
  access_expires_at.reset();
  refresh_expires_at.reset();
  unavailable_because.reset();
}

// The clock is kept by reference and must outlive the service. The state cell is shared instead,
// so a hold may outlast the service that gave it.
AuthService::AuthService(std::shared_ptr<const platform::PlatformClient> platform, std::shared_ptr<SessionVault> vault,
                         const Clock& clock)
    : platform_(std::move(platform)),
      vault_(std::move(vault)),
      clock_(clock),
      cell_(std::make_shared<detail::AuthStateCell>()),
      generation_(std::make_shared<SessionGeneration>()) {}

std::shared_ptr<AuthService> AuthService::create(std::shared_ptr<const platform::PlatformClient> platform,
                                                 std::shared_ptr<SessionVault> vault, const Clock& clock) {
  return std::make_shared<AuthService>(std::move(platform), std::move(vault), clock);
}

Result<AuthStateHold, SyncError> AuthService::lock_state(std::stop_token stop) const {
  auto permit = cell_->lock.acquire(kNoDeadline, std::move(stop));
  if (!permit) return unexpected(permit.error());
  return AuthStateHold(cell_, std::move(*permit));
}

void AuthService::lock_state_then(std::move_only_function<void(AuthStateHold)> on_hold) const {
  // Captures the cell rather than `this`, so a waiter still in line does not depend on the service
  // staying alive. The lambda is mutable because it moves the cell into the hold.
  cell_->lock.acquire_then([cell = cell_, on_hold = std::move(on_hold)](FifoLock::Permit permit) mutable {
    on_hold(AuthStateHold(std::move(cell), std::move(permit)));
  });
}

std::optional<AuthStateHold> AuthService::try_lock_state() const {
  auto permit = cell_->lock.try_acquire();
  if (!permit) return std::nullopt;
  return AuthStateHold(cell_, std::move(*permit));
}

// --- times --------------------------------------------------------------------------------------

records::DateTime current_instant(const Clock& clock) {
  using namespace std::chrono;
  const auto since_epoch = clock.system_now().time_since_epoch();
  // Rounds down rather than towards zero, which keeps the nanoseconds within 0 to 999,999,999
  // before 1970 too: -0.25 s becomes -1 second and 750,000,000 ns, where truncation would leave a
  // negative remainder for the unsigned cast.
  const auto seconds = floor<std::chrono::seconds>(since_epoch);
  return records::DateTime{
      .unix_seconds = seconds.count(),
      .nanosecond = static_cast<std::uint32_t>(duration_cast<nanoseconds>(since_epoch - seconds).count()),
      .offset_minutes = 0,
  };
}

bool session_expiry_ahead(const std::optional<records::DateTime>& at, const records::DateTime& now) {
  return at && *at > now;
}

records::DateTime session_expiry_margin(const records::DateTime& at) {
  records::DateTime later = at;
  later.unix_seconds += 60;
  return later;
}

// --- accepting and dropping a session ----------------------------------------------------------

LauncherAuthStatus auth_session_discard(const AuthService& service, AuthState& state, LauncherAuthStatus requested) {
  // Advancing comes first, so work for the old session is already stale while the vault is being
  // emptied. A failed advance does not stop the steps after it: memory and vault are cleared
  // regardless, and the result only decides the status.
  const bool advanced = service.generation().advance().advanced;
  state.drop_session();
  const bool cleared = service.vault().clear().has_value();
  state.status = advanced && cleared ? requested : LauncherAuthStatus::Unavailable;
  // A vault that cannot be emptied is one whose folder may refuse writes: the user is told so,
  // and the next sign-in operation tries it again.
  if (!cleared) state.unavailable_because = service.vault().write_refusal();
  return state.status;
}

LauncherAuthStatus auth_session_yield(const AuthService& service, AuthState& state) {
  (void)service.generation().advance();
  // The advance's result is ignored above because the status ends as unavailable either way.
  state.drop_session();
  state.status = LauncherAuthStatus::Unavailable;
  return state.status;
}

LauncherAuthStatus auth_session_store_failed(const AuthService& service, AuthState& state, VaultError error) {
  if (error == VaultError::Stale) return auth_session_yield(service, state);
  return auth_session_discard(service, state, LauncherAuthStatus::Unavailable);
}

LauncherAuthStatus auth_session_accept(const AuthService& service, AuthState& state,
                                       const VaultReservation& reservation, records::LauncherSession session,
                                       std::uint64_t g) {
  // `session` owns both tokens; they are wiped when it goes at the end of this call, whatever
  // happens to the access token's copy below.
  if (!service.generation().current(g)) return auth_session_discard(service, state, LauncherAuthStatus::SignedOut);

  using records::DateTimeForm;
  // Both times are parsed and judged before the vault is touched, so a session with unusable times
  // is never stored.
  const auto access_expires_at = records::parse_date_time(session.access_expires_at, DateTimeForm::Session);
  const auto refresh_expires_at = records::parse_date_time(session.refresh_expires_at, DateTimeForm::Session);
  if (!access_expires_at || !refresh_expires_at) {
    return auth_session_discard(service, state, LauncherAuthStatus::Unavailable);
  }
  const records::DateTime now = current_instant(service.clock());
  // The access token must outlast now by more than 60 s, the margin authorized_session also
  // applies; one with exactly 60 s left is rejected, as it would need renewal at once. The refresh
  // token only has to expire later than now.
  if (!(*access_expires_at > session_expiry_margin(now)) || !(*refresh_expires_at > now)) {
    return auth_session_discard(service, state, LauncherAuthStatus::Unavailable);
  }
  // Stored before the state is filled, so a failed store cannot leave a session in memory whose
  // refresh token was not kept.
  if (auto stored = service.vault().store(reservation, session.refresh_token.bytes().span()); !stored) {
    return auth_session_store_failed(service, state, stored.error());
  }
  // The store may have waited; the session may have been replaced meanwhile.
  if (!service.generation().current(g)) return auth_session_discard(service, state, LauncherAuthStatus::SignedOut);

  // Reached only with the refresh token stored and g still current when last checked. The
  // generation is not advanced here, so after a renewal holders of g still count as current.
  state.access_token = std::move(session.access_token);
  state.access_expires_at = *access_expires_at;
  state.refresh_expires_at = *refresh_expires_at;
  state.status = LauncherAuthStatus::Ready;
  state.session_generation = g;
  return state.status;
}

}  // namespace zel::auth
