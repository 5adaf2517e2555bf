/*
 * Posts a small presence record to the platform at a fixed period, from a thread of its own, until
 * told to stop. activity_start draws a visitor id, creates the stop signal and hands both, with
 * the two services, to heartbeat_loop. Each turn of the loop waits on that signal until the next
 * due time, then runs activity_heartbeat_tick, which copies the session's token under the session
 * lock and calls post_heartbeat once the lock is released. activity_stop has to set the signal
 * before it joins, because the loop watches nothing else.
 */
#include "activity/activity_heartbeat.h"

#include <condition_variable>
#include <mutex>

#include "auth/auth_service.h"
#include "auth/authorized_session.h"
#include "auth/session_requests.h"
#include "os/platform.h"
#include "os/random.h"
#include "platform/client/platform_client.h"
#include "process/lifecycle.h"
#include "storage/random_id.h"

namespace zel::activity {

using auth::LauncherAuthStatus;

// Shared by the ActivityHeartbeat and its thread through a shared_ptr, so it outlives whichever
// lets go first. `stop` is guarded by the mutex and never returns to false.
struct ActivityHeartbeat::Shutdown {
  std::mutex mutex;
  std::condition_variable signalled;
  bool stop = false;

  // True when the signal came before the deadline (or had come already).
  bool wait_until(Clock::SteadyTime deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before any sleep and after each wake-up, so a signal set earlier is
    // not lost and a spurious wake-up does not end the wait. A deadline already past returns the
    // current value of `stop` at once.
    return signalled.wait_until(lock, deadline, [this] { return stop; });
  }
  void set() {
    {
      // Without the lock, `stop` could change just after the waiter tested it and before it slept;
      // the notification would be missed and the loop would sleep on to its deadline.
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    signalled.notify_all();
  }
};

namespace {

// Any step that fails returns its error and leaves empty_no_content untouched, so the caller sets
// it beforehand. Success here only means that a response arrived, whatever its status.
Result<void, platform::PlatformError> post_heartbeat(const platform::PlatformClient& client,
                                                     const auth::Heartbeat& heartbeat,
                                                     const std::optional<SecureString>& token,
                                                     std::chrono::milliseconds request_timeout,
                                                     bool& empty_no_content) {
  auto started = client.start(platform::HttpMethod::Post, platform::Client::ApiNoRetry, {"v1", "activity", "heartbeat"});
  if (!started) return unexpected(std::move(started).error());
  auto with_body = auth::heartbeat_body(std::move(*started), heartbeat);
  if (!with_body) return unexpected(std::move(with_body).error());
  std::optional<std::span<const std::uint8_t>> bearer;
  // The span views the token's own buffer; the caller keeps the token alive until this call
  // returns.
  if (token) bearer = token->bytes().span();
  auto ready = platform::platform_bearer(std::move(*with_body), bearer);
  if (!ready) return unexpected(std::move(ready).error());
  ready->http.timeout = request_timeout;
  // The reply body stays in the client's wiping buffer and goes with the response.
  auto response = client.send(std::move(*ready), platform::SendFailures::Classified);
  if (!response) return unexpected(std::move(response).error());
  // A 204 that announces content counts as content.
  empty_no_content = response->status == 204 && !response->has_content();
  return {};
}

}  // namespace

HeartbeatOutcome activity_heartbeat_tick(const auth::AuthService& auth, const process::LifecycleService& lifecycle,
                                         std::string_view visitor_id, std::chrono::milliseconds request_timeout) {
  const bool product_running = lifecycle.lifecycle_snapshot().overlay_status == records::OverlayStatus::Running;
  const auth::SessionGeneration& generation = auth.generation();
  // Noted before the lock is tried, so that a session replaced from here on shows up in the
  // comparisons below.
  const std::uint64_t g = generation.value();

  std::optional<SecureString> token;  // a private copy, wiped when it goes
  {
    // The enclosing braces end the hold before the request goes out, so a slow heartbeat does not
    // keep a sign-in waiting.
    auto hold = auth.try_lock_state();
    // Busy with a sign-in, a sign-out, a report being sent or another platform call.
    if (!hold) return HeartbeatOutcome::Skipped;
    auth::AuthState& state = **hold;
    if (!state.initialized || !generation.current(g)) return HeartbeatOutcome::Skipped;
    if (state.status == LauncherAuthStatus::SignedOut && !state.access_token) {
      // Signed out: the heartbeat goes without a token.
    } else if (auth::is_signed_in(state.status) && state.holds_session_of(g) && state.access_token) {
      // May send a renewal request while the lock is held. A successful renewal keeps generation g
      // but replaces the token, so the token is cloned only afterwards.
      if (!auth::authorized_session(auth, state)) return HeartbeatOutcome::Skipped;
      // The generation has its own lock and can move while the session lock is held, so it is
      // compared again after a possibly long renewal.
      if (!generation.current(g) || !state.access_token) return HeartbeatOutcome::Skipped;
      token = state.access_token->clone();
    } else {
      // Denied, unavailable, a signed-out state that still holds a token, or a session that is
      // not of this generation.
      return HeartbeatOutcome::Skipped;
    }
  }
  // Catches a sign-out or new sign-in that came between releasing the lock and sending; a change
  // after this point goes unnoticed by this tick.
  if (!generation.current(g)) return HeartbeatOutcome::Skipped;

  const auth::Heartbeat heartbeat{1, std::string(visitor_id), "launcher", "launcher", product_running,
                                  std::string(os::kLauncherVersion)};
  bool success = false;
  if (!post_heartbeat(auth.platform(), heartbeat, token, request_timeout, success)) return HeartbeatOutcome::Failed;
  return success ? HeartbeatOutcome::Sent : HeartbeatOutcome::Failed;
}

Clock::SteadyTime next_tick_after(Clock::SteadyTime first, Clock::SteadyTime now, std::chrono::nanoseconds period) {
  if (now < first) return first;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - first);
  // Counts whole periods since `first` and adds one. With a period of 30 s, 65 s elapsed gives 2 +
  // 1 = 3, so 90 s; exactly 60 s also gives 90 s, not 60 s. The period divides, so it must be
  // above zero.
  return first + (elapsed / period + 1) * period;
}

namespace {

void heartbeat_loop(ActivityHeartbeat::Shutdown& shutdown, const auth::AuthService& auth,
                    const process::LifecycleService& lifecycle, const std::string& visitor_id,
                    const HeartbeatOptions& options) {
  const Clock& clock = SystemClock::instance();
  const Clock::SteadyTime first = clock.steady_now();
  // Equal to the start time, so the first wait ends at once and the first tick is not delayed by a
  // period.
  Clock::SteadyTime next = first;
  for (;;) {
    // The signal is looked at before the tick, every time; it is not watched during a tick.
    if (shutdown.wait_until(next)) return;
    (void)activity_heartbeat_tick(auth, lifecycle, visitor_id, options.request_timeout);
    // The clock is read again after the tick, and the grid stays anchored at `first`, so the time
    // a tick takes does not add up as drift.
    next = next_tick_after(first, clock.steady_now(), options.period);
  }
}

}  // namespace

std::optional<ActivityHeartbeat> activity_start(std::shared_ptr<auth::AuthService> auth,
                                                std::shared_ptr<process::LifecycleService> lifecycle,
                                                HeartbeatOptions options) {
  if (!auth || !lifecycle) return std::nullopt;
  storage::Uuid id{};
  const bool drawn = options.random ? options.random(id) : os::fill_random(id).has_value();
  if (!drawn) return std::nullopt;
  // These two lines set the version 4 and variant bits of a random UUID and keep the other bits:
  // 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);

  ActivityHeartbeat heartbeat;
  heartbeat.visitor_id_ = storage::uuid_text(id);
  heartbeat.shutdown_ = std::make_shared<ActivityHeartbeat::Shutdown>();
  auto thread = os::BackgroundThread::start(
      "zel-activity-heartbeat",
      [shutdown = heartbeat.shutdown_, auth = std::move(auth), lifecycle = std::move(lifecycle),
       visitor_id = heartbeat.visitor_id_, options = std::move(options)](const std::atomic<bool>&) {
        heartbeat_loop(*shutdown, *auth, *lifecycle, visitor_id, options);
      });
  if (!thread) return std::nullopt;
  heartbeat.thread_ = std::move(*thread);
  return heartbeat;
}

void activity_stop(ActivityHeartbeat& heartbeat) {
  // Empty after an earlier stop or after being moved from, which makes a repeated stop and the
  // destructor do nothing.
  if (!heartbeat.shutdown_) return;
  heartbeat.shutdown_->set();
  heartbeat.thread_.stop_and_join();
  heartbeat.shutdown_.reset();
}

ActivityHeartbeat& ActivityHeartbeat::operator=(ActivityHeartbeat&& other) noexcept {
  // Without this test a self-move would stop the running heartbeat.
  if (this != &other) {
    activity_stop(*this);
    visitor_id_ = std::move(other.visitor_id_);
    shutdown_ = std::move(other.shutdown_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ActivityHeartbeat::~ActivityHeartbeat() { activity_stop(*this); }

}  // namespace zel::activity
