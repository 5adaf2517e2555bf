/*
 * Runs the job's own tests without a lock, so that a job already out of date or not acceptable
 * costs no wait, and does the session checks, the renewal and the clock reading under a single
 * hold of the session lock.
 */
#include "auth/install_preflight.h"

#include "auth/authorized_session.h"

namespace zel::auth {

Result<Clock::SteadyTime, PreflightRefusal> install_preflight(const AuthService& service, const PreflightJob& job,
                                                              const Clock& clock, std::stop_token stop) {
  // An unset function counts as not current, so a default-made job is refused as Stale.
  const auto current = [&] { return job.current && job.current(); };
  if (!current()) return unexpected(PreflightRefusal::Stale);
  if (!job.release_acceptable || !job.release_acceptable()) return unexpected(PreflightRefusal::Denied);
  if (job.cell.get() != &service.generation()) return unexpected(PreflightRefusal::Denied);
  if (!current()) return unexpected(PreflightRefusal::Stale);

  auto hold = service.lock_state(std::move(stop));
  if (!hold) return unexpected(PreflightRefusal::Stale);
  AuthState& state = **hold;
  const std::uint64_t g = job.generation;
  if (!service.generation().current(g) || !state.holds_session_of(g) || state.status != LauncherAuthStatus::Ready) {
    return unexpected(PreflightRefusal::Denied);
  }
  if (!authorized_session(service, state)) return unexpected(PreflightRefusal::Denied);
  // The renewal worked on this same state and may have changed it, so both tests are made again; a
  // session lost here is Stale, one missing before it was Denied.
  if (!service.generation().current(g) || !state.holds_session_of(g)) return unexpected(PreflightRefusal::Stale);
  if (!state.access_token) return unexpected(PreflightRefusal::Denied);
  return clock.steady_now();
}

}  // namespace zel::auth
