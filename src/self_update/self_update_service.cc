/*
 * Runs the launcher's update as a state machine whose state sits behind one lock. Callers ask for
 * a check or a download through request, which queues the action and records the new status; a
 * single background task takes it, does the network work without the lock and records the outcome.
 * A finished download leaves a verified installer in the state, begin_install marks it for
 * installation, and shutdown stops the task and hands that installer out. The task also rechecks
 * on a timer.
 */
#include "self_update/self_update_service.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "config/maker_values.h"
#include "os/platform.h"
#include "records/json_writer.h"
#include "self_update/launcher_updater.h"
#include "self_update/update_folders.h"
#include "update/release_source.h"

namespace zel::self_update {
namespace {

using records::Action;
using Status = LauncherUpdateStatus;

// Statuses in which the timer leaves the service alone: work is queued or running, or an
// installer is held.
bool busy(Status status) {
  return status == Status::Checking || status == Status::Downloading || status == Status::Ready ||
         status == Status::Installing;
}

// Disabled is absent, so a service that was not enabled refuses a check. Ready is absent too,
// because request answers it before asking here.
bool checkable(Status status) {
  return status == Status::UpToDate || status == Status::Available || status == Status::Error;
}

}  // namespace

std::string write_launcher_update_snapshot(const LauncherUpdateSnapshot& snapshot) {
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("status");
  writer.string(kLauncherUpdateStatusWords.to_string(snapshot.status));
  writer.key("required");
  writer.boolean(snapshot.required);
  writer.key("automatic");
  writer.boolean(snapshot.automatic);
  // An absent version or progress leaves its key out of the object; it is not written as null.
  if (snapshot.version) {
    writer.key("version");
    writer.string(*snapshot.version);
  }
  if (snapshot.progress) {
    writer.key("progress");
    writer.unsigned_integer(*snapshot.progress);
  }
  writer.end_object();
  // Every part is a short text, a flag or a small number: the writer cannot refuse them.
  return *std::move(writer).take_text();
}

SelfUpdateConfig official_self_update_config() {
  SelfUpdateConfig config;
  config.endpoint = std::string(config::maker::kDownloadEndpoint);
  config.public_key = std::string(update::official_release_public_key());
  return config;
}

SelfUpdateService::SelfUpdateService(std::shared_ptr<process::LifecycleService> lifecycle, SelfUpdateConfig config,
                                     bool enabled, std::shared_ptr<Channel<Action>> requests)
    : lifecycle_(std::move(lifecycle)), config_(std::move(config)), requests_(std::move(requests)) {
  // Used without a test: no other thread can have reached the lock, let alone poisoned it, during
  // construction. The status starts at Checking because the task's first work is a check that
  // nobody requested.
  auto state = state_.lock();
  (*state)->required = enabled;
  (*state)->automatic = enabled;
  (*state)->status = enabled ? Status::Checking : Status::Disabled;
}

SelfUpdateService::~SelfUpdateService() {
  // The task waits on the queue holding no reference to the service: closing it ends the task.
  requests_->close();
}

std::shared_ptr<SelfUpdateService> SelfUpdateService::start(Runtime& runtime, bool enabled,
                                                            std::shared_ptr<process::LifecycleService> lifecycle,
                                                            SelfUpdateConfig config) {
  auto requests = std::make_shared<Channel<Action>>(1);
  // Has to come before lifecycle is moved into the service.
  lifecycle->set_self_update_active(enabled);
  auto service = std::make_shared<SelfUpdateService>(std::move(lifecycle), std::move(config), enabled, requests);
  if (!enabled) {
    requests->close();
    return service;
  }
  const auto interval = service->config_.recheck_interval;
  auto task = runtime.run_blocking(
      [weak = std::weak_ptr<SelfUpdateService>(service), requests, interval](std::stop_token stop) {
        run_task(weak, requests, interval, std::move(stop));
      });
  if (auto slot = service->task_.lock()) (*slot)->emplace(std::move(task));
  return service;
}

LauncherUpdateSnapshot SelfUpdateService::snapshot_of(const State& state) {
  return LauncherUpdateSnapshot{state.status, state.required, state.automatic, state.version, state.progress};
}

std::optional<LauncherUpdateSnapshot> SelfUpdateService::snapshot() {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  return snapshot_of(**state);
}

std::optional<LauncherUpdateSnapshot> SelfUpdateService::request(Action action) {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  State& state = **guard;
  // Kept aside until the action is queued, so a refused request leaves the status as it was.
  Status next = state.status;
  switch (action) {
    case Action::Check:
      if (state.status == Status::Ready) return snapshot_of(state);
      if (!checkable(state.status)) return std::nullopt;
      next = Status::Checking;
      break;
    case Action::Download:
      if (state.status != Status::Available || !state.found) return std::nullopt;
      next = Status::Downloading;
      break;
    case Action::Install:
      return std::nullopt;
  }
  // Room for one request: a second one before the task took the first is refused.
  if (!requests_->try_send(action)) return std::nullopt;
  // The lock is held across both the send and this change. The task may receive the action at
  // once, but it must wait for the lock to record a result, so a result cannot be overwritten by
  // the status set here.
  state.status = next;
  state.progress.reset();
  if (action == Action::Check) state.automatic = false;
  return snapshot_of(state);
}

std::optional<LauncherUpdateSnapshot> SelfUpdateService::begin_install(std::optional<auth::AuthStateHold> hold) {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  State& state = **guard;
  // launcher_update_install let go of the lock after seeing Ready, so the status is tested again.
  // The reservation comes last, so that a refusal by these conditions leaves nothing reserved.
  if (state.closed || state.status != Status::Ready || !state.prepared) return std::nullopt;
  if (!lifecycle_->try_reserve_self_update_install()) return std::nullopt;
  state.prepared->hold = std::move(hold);
  state.status = Status::Installing;
  return snapshot_of(state);
}

Result<std::optional<PreparedInstall>, SelfUpdateService::ShutdownFailure> SelfUpdateService::shutdown() {
  {
    // Setting closed first bars begin_install from here on, so the status read at the end can no
    // longer turn into Installing. The lock is released before the join because the task needs it
    // to record its result and finish.
    auto state = state_.lock();
    if (!state) return unexpected(ShutdownFailure::Poisoned);
    (*state)->closed = true;
  }
  std::optional<TaskHandle<void>> task;
  if (auto slot = task_.lock_ignoring_poison(); *slot) task = std::exchange(*slot, std::nullopt);
  if (task) {
    task->abort();
    auto ended = std::move(*task).join();
    // Only a panic counts as a failure; a task that ended because of the abort is the expected
    // case.
    if (!ended && ended.error() == SyncError::Panicked) return unexpected(ShutdownFailure::TaskFailed);
  }
  // An installer that still ran when the task swept at start has usually ended by now.
  remove_stale_update_folders();
  auto state = state_.lock();
  if (!state) return unexpected(ShutdownFailure::Poisoned);
  // An installer that is merely Ready is not handed out: without begin_install the answer is an
  // empty optional, which means nothing was chosen.
  if ((*state)->status != Status::Installing) return std::optional<PreparedInstall>();
  return std::exchange((*state)->prepared, std::nullopt);
}

void SelfUpdateService::run_task(std::weak_ptr<SelfUpdateService> weak,
                                 std::shared_ptr<Channel<Action>> requests, std::chrono::milliseconds interval,
                                 std::stop_token stop) {
  // What earlier installs staged and no longer need goes first, off the window thread.
  remove_stale_update_folders();
  if (auto service = weak.lock()) service->run_check(stop);
  while (!stop.stop_requested()) {
    // Computed anew each round, so the interval runs from the end of the last work and a request
    // postpones the next timed check.
    const auto deadline = std::chrono::steady_clock::now() + interval;
    auto next = requests->receive(deadline, stop);
    // Held for this round only: the reference goes before the next receive, so a waiting task does
    // not keep the service alive.
    auto service = weak.lock();
    if (!service) return;
    if (next) {
      if (*next == Action::Check) service->run_check(stop);
      if (*next == Action::Download) service->run_download(stop);
      continue;
    }
    if (next.error() != SyncError::TimedOut) return;  // closed or stopped
    const auto due = service->timer_check_due();
    if (!due) return;
    if (*due) service->run_check(stop);
  }
}

// True means Checking is already recorded and the caller must run the check; false means skip this
// round. A request that slips in between the time-out and this lock has set a busy status, so the
// answer is false and the next round takes it from the queue.
std::optional<bool> SelfUpdateService::timer_check_due() {
  auto guard = state_.lock();
  // A poisoned lock ends the task: nothing it would do could be recorded.
  if (!guard) return std::nullopt;
  State& state = **guard;
  if (busy(state.status)) return false;
  state.automatic = false;
  state.status = Status::Checking;
  return true;
}

void SelfUpdateService::run_check(std::stop_token stop) {
  // Runs before the lock is taken, so snapshots are still answered during a slow check.
  FeedCheck check = check_launcher_feed(config_, stop);
  auto guard = state_.lock();
  if (!guard) return;
  State& state = **guard;
  state.found.reset();
  state.progress.reset();
  switch (check.answer) {
    case FeedAnswer::NoUpdate:
      state.version.reset();
      state.required = false;
      state.automatic = false;
      state.status = Status::UpToDate;
      break;
    case FeedAnswer::Error:
      // The version from an earlier check survives an error: once an update has been found it
      // stays required, while a failed first check requires nothing.
      state.required = state.version.has_value();
      state.automatic = false;
      state.status = Status::Error;
      break;
    case FeedAnswer::Update:
      // Copied before the next line moves the release away.
      state.version = check.release->version;
      state.found = std::move(check.release);
      state.required = true;
      state.status = Status::Available;
      break;
  }
  lifecycle_->set_self_update_active(state.required);
}

void SelfUpdateService::set_progress(std::optional<std::uint8_t> progress) {
  if (auto state = state_.lock()) (*state)->progress = progress;
}

void SelfUpdateService::run_download(std::stop_token stop) {
  std::optional<LauncherRelease> release;
  if (auto state = state_.lock()) release = (*state)->found;
  std::optional<Bytes> bytes;
  if (release && !launcher_download_url_differs(config_.endpoint, release->version, release->download_url)) {
    const DownloadProgress progress = [this](std::uint64_t received, std::optional<std::uint64_t> declared) {
      // Without a usable length there is no percentage. Otherwise 50 of 200 bytes gives 25, and
      // 200 of 200 is held at 99, since 100 is set only after the signature has verified.
      if (!declared || *declared == 0) return set_progress(std::nullopt);
      set_progress(static_cast<std::uint8_t>(std::min<std::uint64_t>(received * 100 / *declared, 99)));
    };
    bytes = download_launcher_installer(config_, *release, progress, stop);
    if (bytes && !verify_launcher_installer(*bytes, release->signature, config_.public_key)) bytes.reset();
  }
  auto guard = state_.lock();
  if (!guard) return;
  State& state = **guard;
  if (bytes) {
    state.prepared = PreparedInstall{std::move(*bytes), std::move(*release), std::nullopt};
    state.status = Status::Ready;
    state.progress = 100;
    return;
  }
  // With the found release gone, a new download needs a successful check first. The version stays,
  // so the update is still required.
  state.found.reset();
  state.progress.reset();
  state.required = state.version.has_value();
  state.automatic = false;
  state.status = Status::Error;
  lifecycle_->set_self_update_active(state.required);
}

namespace {

// The sign-in hold, waited for without a thread of its own and given up after the limit: a
// hold granted after that is released at once.
std::optional<auth::AuthStateHold> hold_within(const auth::AuthService& sign_in, std::chrono::milliseconds limit) {
  // Shared with the callback, which may run after hold_within has given up and returned.
  struct Slot {
    std::mutex mutex;
    std::condition_variable granted;
    std::optional<auth::AuthStateHold> hold;
    bool abandoned = false;
  };
  auto slot = std::make_shared<Slot>();
  sign_in.lock_state_then([slot](auth::AuthStateHold hold) {
    std::optional<auth::AuthStateHold> late;
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      if (slot->abandoned) late.emplace(std::move(hold));
      else slot->hold.emplace(std::move(hold));
    }
    slot->granted.notify_all();
    // `late` goes here, outside the slot's lock, and passes the session lock on.
  });
  std::optional<auth::AuthStateHold> taken;
  {
    std::unique_lock<std::mutex> lock(slot->mutex);
    // The result is not needed: a hold that arrives just at the limit is still picked up by the
    // exchange. As abandoned is set under the same lock, a later grant sees it and goes to late,
    // so no hold is left in the slot.
    slot->granted.wait_for(lock, limit, [&] { return slot->hold.has_value(); });
    slot->abandoned = true;
    taken = std::exchange(slot->hold, std::nullopt);
  }
  return taken;
}

}  // namespace

std::optional<LauncherUpdateSnapshot> launcher_update_install(SelfUpdateService& service,
                                                              const auth::AuthService* sign_in,
                                                              std::chrono::milliseconds hold_limit) {
  const auto snapshot = service.snapshot();
  // An early test that avoids waiting for the sign-in hold when nothing is ready; begin_install
  // decides for good. Without a sign-in service the install goes on with no hold.
  if (!snapshot || snapshot->status != Status::Ready) return std::nullopt;
  std::optional<auth::AuthStateHold> hold;
  if (sign_in) {
    hold = hold_within(*sign_in, hold_limit);
    if (!hold) return std::nullopt;
  }
  return service.begin_install(std::move(hold));
}

}  // namespace zel::self_update
