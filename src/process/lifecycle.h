// The lifecycle service: the one record of what the status line shows (Dota 2, the
// overlay process, start at login, the last launch failure) and the gates on launching.
// Every change gets a higher revision, goes into a short status history and is pushed
// to every subscribed status channel.
//
// Threads: the window thread, the async workers, the Dota 2 monitor and shutdown all
// call in. Four locks: `state` (with the `overlay_settled` condition), `subscribers`,
// `history` and `launch_task`. Only add_lifecycle_subscriber holds two at once (state,
// then subscribers); changes are published after the state lock is released, taking
// the history lock and then the subscriber lock one after the other. The update
// runtime calls begin_overlay_launch under its own lock, so that lock always comes first.
// A lock left by an exception stays poisoned and every later user takes its refusal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/enum_table.h"
#include "core/poisonable_mutex.h"
#include "core/task.h"
#include "core/watch.h"
#include "process/autostart.h"
#include "records/enumerations.h"
#include "records/json_value.h"
#include "records/launch_diagnostics.h"
#include "records/record_error.h"
#include "records/runtime_history.h"

namespace zel::process {

using records::AppLaunchFailure;
using records::OverlayStatus;

enum class DotaStatus { NotRunning, Running, Unavailable };
inline constexpr EnumTable<DotaStatus, 3> kDotaStatusWords{{{
    {DotaStatus::NotRunning, "notRunning"},
    {DotaStatus::Running, "running"},
    {DotaStatus::Unavailable, "unavailable"},
}}};
// How the status history spells the same three states.
inline constexpr EnumTable<DotaStatus, 3> kDotaHistoryWords{{{
    {DotaStatus::NotRunning, records::kDotaAbsent},
    {DotaStatus::Running, records::kDotaRunning},
    {DotaStatus::Unavailable, records::kDotaUnavailable},
}}};

enum class LaunchKind { Manual, Automatic };

// Why a launch request was refused, as its answer names it: the game is not running; the overlay
// is starting, running or stopping; the last launch's end was not confirmed (a restart clears
// it); an update of the launcher itself is pending or waits for the launcher's end; the managed
// product cannot be launched now (no installed build, an update of it under way or waiting for
// a restart, or the install engine refused it); or the launcher's state cannot be read.
enum class LaunchRefusal { GameNotRunning, OverlayActive, LaunchUndrained, LauncherUpdate, BuildUnavailable, Unavailable };
inline constexpr EnumTable<LaunchRefusal, 6> kLaunchRefusalWords{{{
    {LaunchRefusal::GameNotRunning, "gameNotRunning"},
    {LaunchRefusal::OverlayActive, "overlayActive"},
    {LaunchRefusal::LaunchUndrained, "launchUndrained"},
    {LaunchRefusal::LauncherUpdate, "launcherUpdate"},
    {LaunchRefusal::BuildUnavailable, "buildUnavailable"},
    {LaunchRefusal::Unavailable, "unavailable"},
}}};

// The refusal as the launch command answers it: {"error":"busy"|"unavailable","reason":WORD},
// the word "busy" while something under way will end by itself (an overlay, an update).
std::string write_launch_refusal(LaunchRefusal refusal);

struct LaunchRequest {
  LaunchKind kind = LaunchKind::Manual;
  // For automatic requests: the sequence take_automatic_launch_request handed out.
  std::uint64_t sequence = 0;
};

// The status record pushed to the interface.
struct LifecycleSnapshot {
  std::uint64_t revision = 0;
  DotaStatus dota_status = DotaStatus::Unavailable;
  OverlayStatus overlay_status = OverlayStatus::Unavailable;
  bool autostart_enabled = false;
  bool autostart_available = false;
  bool can_request_launch = false;
  std::optional<AppLaunchFailure> last_launch_failure;
};

// Compact JSON, keys in the record's order; lastLaunchFailure left out when there is none.
records::RecordResult<std::string> write_lifecycle_snapshot(const LifecycleSnapshot& snapshot);
// The same as one value of a larger document.
void write_lifecycle_snapshot(records::JsonWriter& writer, const LifecycleSnapshot& snapshot);

// Where the status records of one subscriber go. send() answers false once the other
// end is gone; such a channel is dropped.
class StatusChannel {
 public:
  virtual ~StatusChannel() = default;
  virtual bool send(std::string_view json) = 0;
};

// The launch's end of its stop signal: true, or a closed watch, asks the launch to stop.
using StopReceiver = std::shared_ptr<Watch<bool>>;

using LaunchTask = TaskHandle<void>;

class LifecycleService {
 public:
  // Reads the start-at-login state and the overlay-autostart flag once. `settings` stays
  // with the service for the settings commands; `clock` measures the history's times.
  static std::shared_ptr<LifecycleService> create(std::shared_ptr<AutostartSettings> settings, const Clock& clock);

  LifecycleSnapshot lifecycle_snapshot() const;
  // The fallback whenever the state lock is poisoned.
  static LifecycleSnapshot default_snapshot();

  // Sends the current snapshot first and keeps the channel only when that send worked.
  bool add_lifecycle_subscriber(std::shared_ptr<StatusChannel> channel);

  void set_dota_status(DotaStatus status);
  std::optional<std::uint64_t> take_automatic_launch_request();
  std::optional<StopReceiver> begin_overlay_launch(LaunchRequest request);
  // Why begin_overlay_launch would refuse a manual request now; nothing when it would admit it
  // (a refusal then came from the update runtime).
  std::optional<LaunchRefusal> launch_refusal() const;
  // False (refused) when the lock is poisoned or an unfinished task is stored; the
  // refused task is aborted only in the latter case.
  bool store_launch_task(LaunchTask task);
  std::optional<LaunchTask> take_launch_task();
  bool mark_overlay_running(std::uint32_t process_id);
  void mark_overlay_stopped();
  void mark_overlay_unavailable();
  // Keeps the failure, writes one line to standard error, then marks the overlay
  // unavailable.
  void record_launch_failure(const AppLaunchFailure& failure);
  void stop_overlay();
  // True when the overlay is stopped or unavailable within the limit, which runs on `clock`.
  bool wait_overlay_stopped(std::chrono::nanoseconds limit, const Clock& clock = SystemClock::instance());
  void set_self_update_active(bool active);
  bool try_reserve_self_update_install();
  void set_autostart_state(bool enabled);
  void mark_autostart_unavailable();

  // The overlay display state while the snapshot's overlay runs and is still the
  // current one. `read(pid)` asks the launch side, with no lock of ours held; its answer
  // counts only when neither the revision nor the process changed meanwhile.
  template <class Read>
  auto overlay_display_status(const LifecycleSnapshot& snapshot, Read&& read) -> decltype(read(std::uint32_t{}));

  // The status history as a JSON value, or the fallback value when it cannot be built.
  records::JsonValue runtime_history_value();

  // The settings commands.
  LifecycleSnapshot lifecycle_set_autostart(bool enabled);
  // None when the state lock is poisoned.
  std::optional<bool> lifecycle_get_dota_autostart();
  // None when the lock is poisoned or the flag was not stored and read back.
  std::optional<bool> lifecycle_set_dota_autostart(bool enabled);

  // The status history and the state under the state lock; the state is public so that
  // create() and tests can build a service from a given state.
  struct StatusHistory {
    std::optional<std::uint64_t> last_recorded_revision;
    std::deque<records::Event> events;
    Clock::SteadyTime started;
  };

  struct LifecycleState {
    std::uint64_t revision = 0;
    DotaStatus dota_status = DotaStatus::NotRunning;
    OverlayStatus overlay_status = OverlayStatus::Stopped;
    std::optional<std::uint32_t> running_process_id;
    std::shared_ptr<Watch<bool>> stop_signal;  // the sender: closed when dropped
    std::optional<AppLaunchFailure> last_launch_failure;
    bool autostart_enabled = false;
    bool autostart_available = false;
    bool dota_autostart = false;
    std::uint64_t launch_request_sequence = 0;
    bool automatic_launch_taken = false;
    LaunchKind launch_kind = LaunchKind::Manual;
    bool launcher_update_pending = false;
    bool launcher_install_reserved = false;
  };

  LifecycleService(std::shared_ptr<AutostartSettings> settings, const Clock& clock, LifecycleState initial);

 private:
  using StateGuard = PoisonableMutex<LifecycleState>::Guard;

  void publish_lifecycle_change(const LifecycleSnapshot& snapshot);
  void broadcast_lifecycle_snapshot(const LifecycleSnapshot& snapshot);
  void runtime_history_push(StatusHistory& history, const LifecycleSnapshot& snapshot);
  records::RuntimeHistory runtime_history_build(StatusHistory& history, const LifecycleSnapshot& snapshot);
  std::uint64_t elapsed_ms(const StatusHistory& history) const;

  std::optional<std::uint32_t> display_process_id(const LifecycleSnapshot& snapshot);
  bool still_running(std::uint64_t revision, std::uint32_t process_id);

  const std::shared_ptr<AutostartSettings> settings_;
  const Clock& clock_;
  PoisonableMutex<std::vector<std::shared_ptr<StatusChannel>>> subscribers_;
  PoisonableMutex<std::optional<LaunchTask>> launch_task_;
  mutable PoisonableMutex<LifecycleState> state_;
  std::condition_variable overlay_settled_;
  PoisonableMutex<StatusHistory> history_;
};

template <class Read>
auto LifecycleService::overlay_display_status(const LifecycleSnapshot& snapshot, Read&& read)
    -> decltype(read(std::uint32_t{})) {
  const std::optional<std::uint32_t> process_id = display_process_id(snapshot);
  if (!process_id) return {};
  auto display = read(*process_id);
  if (!display || !still_running(snapshot.revision, *process_id)) return {};
  return display;
}

}  // namespace zel::process
