// The sign-in side of an install job's admission: before the install engine lets a job act on a
// candidate release it asks, in a fixed order, whether the job is still current, whether this
// launcher accepts the release, whether the job belongs to this sign-in service's session, and
// whether the user is signed in with a usable access token (renewed when due). The release check
// and the currency test are the install engine's and come in as functions; what is granted is the
// moment of admission, read under the session lock.
// Blocks the calling thread (the install job's) while it waits for the session lock and for a
// renewal; a stop request makes it leave the line before the lock is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "auth/auth_service.h"
#include "core/clock.h"
#include "core/result.h"

namespace zel::auth {

enum class PreflightRefusal {
  Denied,  // the release is not acceptable, the job is not this service's, or no usable session
  Stale,   // the job or its session is no longer current
};

struct PreflightJob {
  std::shared_ptr<SessionGeneration> cell;  // the generation cell the job is bound to
  std::uint64_t generation = SessionGeneration::kExhausted;
  std::function<bool()> current;             // the job's own currency test (cancel included)
  std::function<bool()> release_acceptable;  // this launcher accepts the candidate release
};

// The admitted-at instant (steady clock), or the refusal. Stale when `stop` is requested while
// waiting for the session lock.
Result<Clock::SteadyTime, PreflightRefusal> install_preflight(const AuthService& service, const PreflightJob& job,
                                                              const Clock& clock, std::stop_token stop = {});

}  // namespace zel::auth
