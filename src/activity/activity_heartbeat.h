// The activity heartbeat: every 30 s while the launcher runs, one small record to the platform
// saying that it is alive (a visitor id made afresh at each start, whether the overlay runs, the
// launcher's version), with the signed-in session's token when there is one. Nothing about it
// matters to the user: every failure is dropped, nothing is stored, logged or retried, and a
// tick that meets a busy or unsettled sign-in state is skipped.
//
// Threading: activity_start and activity_stop run on the main thread. The heartbeat loop runs on
// a thread of its own for the whole run (it would otherwise hold one async worker all along); it
// only tries the session lock, never waits for it, and sends without it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "os/background_thread.h"

namespace zel::auth {
class AuthService;
}
namespace zel::process {
class LifecycleService;
}

namespace zel::activity {

inline constexpr std::chrono::seconds kHeartbeatInterval{30};
// Replaces the platform client's 30 s for this one request, so that a hanging heartbeat never
// holds up the launcher's exit for long.
inline constexpr std::chrono::seconds kHeartbeatRequestTimeout{5};

// What one tick came to; the loop drops it.
enum class HeartbeatOutcome {
  Sent,     // the platform answered 204 with no content
  Failed,   // the request could not be made, or any other answer
  Skipped,  // the sign-in state was busy or unsettled: nothing was sent
};

// One heartbeat: reads whether the overlay runs, tries the session lock, and sends the record
// when the sign-in state allows (signed out: without a token; signed in: with the session's
// token, renewed first when it is about to expire).
HeartbeatOutcome activity_heartbeat_tick(const auth::AuthService& auth, const process::LifecycleService& lifecycle,
                                         std::string_view visitor_id,
                                         std::chrono::milliseconds request_timeout = kHeartbeatRequestTimeout);

// The next point of the grid of `period` that began at `first`, strictly after `now`: ticks
// missed while a heartbeat ran are skipped, not delivered in a burst.
Clock::SteadyTime next_tick_after(Clock::SteadyTime first, Clock::SteadyTime now, std::chrono::nanoseconds period);

struct HeartbeatOptions {
  std::chrono::nanoseconds period = kHeartbeatInterval;
  std::chrono::milliseconds request_timeout = kHeartbeatRequestTimeout;
  // Fills the visitor id's bytes; false when the generator fails.
  std::function<bool(std::span<std::uint8_t>)> random;  // empty: the kernel's generator
};

// The running heartbeat: the sending side of its shutdown signal and its thread.
class ActivityHeartbeat {
 public:
  ActivityHeartbeat(ActivityHeartbeat&&) noexcept = default;
  // Stops the heartbeat this one held before taking the other's.
  ActivityHeartbeat& operator=(ActivityHeartbeat&& other) noexcept;
  // Stops a heartbeat that was not stopped.
  ~ActivityHeartbeat();

  const std::string& visitor_id() const { return visitor_id_; }

  // The shutdown signal between activity_stop and the loop: set once.
  struct Shutdown;

 private:
  friend std::optional<ActivityHeartbeat> activity_start(std::shared_ptr<auth::AuthService>,
                                                         std::shared_ptr<process::LifecycleService>,
                                                         HeartbeatOptions);
  friend void activity_stop(ActivityHeartbeat&);
  ActivityHeartbeat() = default;

  std::string visitor_id_;
  std::shared_ptr<Shutdown> shutdown_;
  os::BackgroundThread thread_;
};

// Makes the visitor id and starts the loop, whose first tick comes at once. None when the random
// generator or the thread fails: the launcher then runs without a heartbeat.
std::optional<ActivityHeartbeat> activity_start(std::shared_ptr<auth::AuthService> auth,
                                                std::shared_ptr<process::LifecycleService> lifecycle,
                                                HeartbeatOptions options = {});

// Signals the loop and waits until it has ended: at once between ticks, or once a heartbeat in
// progress is over (at most its request time-out plus a session renewal it started).
void activity_stop(ActivityHeartbeat& heartbeat);

}  // namespace zel::activity
