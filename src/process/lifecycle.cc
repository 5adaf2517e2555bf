/*
 * Guards one state for the game, the overlay and the launcher's own settings, and decides under
 * its lock whether a launch may begin, go on or must stop. A published change bumps the revision
 * and copies a snapshot while locked; once the lock is released, the snapshot goes into the
 * history and then to the subscribers. A launch passes from begin_overlay_launch, which makes its
 * stop watch, through store_launch_task to mark_overlay_running, and ends in mark_overlay_stopped
 * or mark_overlay_unavailable, which wake wait_overlay_stopped. Automatic launches carry a
 * sequence number that later events make stale. Where the state and subscriber locks are both
 * held, the state lock comes first.
 */
#include "process/lifecycle.h"

#include <cstdio>
#include <limits>
#include <utility>

#include "records/json_record.h"
#include "records/json_writer.h"

namespace zel::process {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// Stays at the top value instead of wrapping to 0: a revision that fell back would be dropped by
// runtime_history_push, which takes only higher ones.
void bump(std::uint64_t& counter) {
  if (counter != kSaturated) ++counter;
}

// No failure at all counts as drained. A recorded one that has not drained blocks both a launch
// and the install reservation.
bool drained(const std::optional<AppLaunchFailure>& failure) {
  return !failure || failure->original_drained;
}

// Stopping is neither idle here nor active below, so it bars a new launch while a second stop
// request finds nothing left to do.
bool overlay_idle(OverlayStatus status) {
  return status == OverlayStatus::Stopped || status == OverlayStatus::Unavailable;
}

bool overlay_active(OverlayStatus status) {
  return status == OverlayStatus::Starting || status == OverlayStatus::Running;
}

// The launch-admission test, without the automatic-request condition: the first condition that
// does not hold, or nothing.
std::optional<LaunchRefusal> refusal_of(const LifecycleService::LifecycleState& state) {
  // The order decides which reason is reported: with the game not running and an update pending,
  // the answer is GameNotRunning, not LauncherUpdate.
  if (state.dota_status != DotaStatus::Running) return LaunchRefusal::GameNotRunning;
  if (!overlay_idle(state.overlay_status)) return LaunchRefusal::OverlayActive;
  if (!drained(state.last_launch_failure)) return LaunchRefusal::LaunchUndrained;
  if (state.launcher_install_reserved || state.launcher_update_pending) return LaunchRefusal::LauncherUpdate;
  return std::nullopt;
}

bool launch_allowed(const LifecycleService::LifecycleState& state) { return !refusal_of(state).has_value(); }

// Call with the state lock held. Whether a launch is allowed is worked out afresh for each
// snapshot rather than stored, so it cannot disagree with the other fields.
LifecycleSnapshot snapshot_of(const LifecycleService::LifecycleState& state) {
  return {state.revision,          state.dota_status,         state.overlay_status,      state.autostart_enabled,
          state.autostart_available, launch_allowed(state), state.last_launch_failure};
}

void signal_stop(LifecycleService::LifecycleState& state) {
  // A watch nobody reads any more takes the value all the same; nothing waits for it.
  if (state.stop_signal) discard_failure(state.stop_signal->set(true), "nothing waits for it");
}

// The launch task holds the same shared watch, so resetting the pointer alone would not end it for
// the task; it has to be closed first.
void drop_stop_sender(LifecycleService::LifecycleState& state) {
  if (state.stop_signal) state.stop_signal->close();
  state.stop_signal.reset();
}

// "buildUnavailable" -> "BuildUnavailable": the reason as the error line names it.
std::string upper_camel(std::string_view word) {
  // Only a leading ASCII lower-case letter is changed; an empty word, or one that starts
  // otherwise, comes back as it was.
  std::string name(word);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

constexpr auto json_enum(std::type_identity<DotaStatus>) {
  return records::JsonEnum{"DotaStatus", &kDotaStatusWords};
}

constexpr auto json_layout(std::type_identity<LifecycleSnapshot>) {
  using S = LifecycleSnapshot;
  // The strings are the names subscribers read. Renaming a member leaves the JSON as it is, while
  // changing a string changes the format.
  return records::record_layout<S>(
      "struct LifecycleSnapshot", records::field("revision", &S::revision),
      records::field("dotaStatus", &S::dota_status), records::field("overlayStatus", &S::overlay_status),
      records::field("autostartEnabled", &S::autostart_enabled),
      records::field("autostartAvailable", &S::autostart_available),
      records::field("canRequestLaunch", &S::can_request_launch),
      records::optional_field("lastLaunchFailure", &S::last_launch_failure));
}

records::RecordResult<std::string> write_lifecycle_snapshot(const LifecycleSnapshot& snapshot) {
  return records::write_json_text(snapshot);
}

void write_lifecycle_snapshot(records::JsonWriter& writer, const LifecycleSnapshot& snapshot) {
  records::write_value(writer, snapshot);
}

LifecycleService::LifecycleService(std::shared_ptr<AutostartSettings> settings, const Clock& clock,
                                   LifecycleState initial)
    : settings_(std::move(settings)),
      clock_(clock),
      state_(std::move(initial)),
      history_(StatusHistory{std::nullopt, {}, clock.steady_now()}) {}

std::shared_ptr<LifecycleService> LifecycleService::create(std::shared_ptr<AutostartSettings> settings,
                                                           const Clock& clock) {
  // The settings are read before the service exists, so no lock is needed and nothing is
  // published. Without a command line the two autostart fields keep their initial values.
  LifecycleState initial;
  if (const auto line = settings->autostart_command_line()) {
    const AutostartState state = settings->query_autostart(*line);
    initial.autostart_available = state != AutostartState::Unavailable;
    initial.autostart_enabled = state == AutostartState::On;
  }
  // An unreadable flag counts as off at start; the command that sets it reports errors.
  initial.dota_autostart = settings->read_dota_autostart() == DotaAutostart::On;
  return std::make_shared<LifecycleService>(std::move(settings), clock, std::move(initial));
}

// The answer when the state lock cannot be had: revision 0, both statuses unavailable and no
// launch possible.
LifecycleSnapshot LifecycleService::default_snapshot() {
  return {0, DotaStatus::Unavailable, OverlayStatus::Unavailable, false, false, false, std::nullopt};
}

LifecycleSnapshot LifecycleService::lifecycle_snapshot() const {
  auto state = state_.lock();
  if (!state) return default_snapshot();
  return snapshot_of(**state);
}

// The state lock is held until the channel is both sent its first snapshot and added. Without
// that, a change could fall between the two steps and never reach the new subscriber. A change
// already made but not yet broadcast may reach it twice.
bool LifecycleService::add_lifecycle_subscriber(std::shared_ptr<StatusChannel> channel) {
  auto state = state_.lock();
  if (!state) return false;
  auto subscribers = subscribers_.lock();
  if (!subscribers) return false;
  const auto text = write_lifecycle_snapshot(snapshot_of(**state));
  // A channel that does not take its first text is not kept, and the caller is told so.
  if (!text || !channel->send(*text)) return false;
  (*subscribers)->push_back(std::move(channel));
  return true;
}

void LifecycleService::set_dota_status(DotaStatus status) {
  std::optional<LifecycleSnapshot> published;
  {
    auto guard = state_.lock();
    if (!guard) return;
    LifecycleState& state = **guard;
    const DotaStatus old = state.dota_status;
    // Each NotRunning report frees the automatic launch for the next run of the game and makes a
    // sequence number already handed out stale. Unavailable does neither, so one failed scan in
    // the middle of a game does not earn a second automatic launch.
    if (status == DotaStatus::NotRunning) {
      state.automatic_launch_taken = false;
      bump(state.launch_request_sequence);
    }
    const bool changed = old != status;
    state.dota_status = status;
    bool stopping = false;
    // Unavailable stops the overlay just as NotRunning does. A repeated report that finds no
    // active overlay leaves the revision alone and publishes nothing, which keeps the monitor's
    // regular passes quiet.
    if (status != DotaStatus::Running && overlay_active(state.overlay_status)) {
      state.overlay_status = OverlayStatus::Stopping;
      signal_stop(state);
      stopping = true;
    }
    if (changed || stopping) {
      bump(state.revision);
      published = snapshot_of(state);
    }
  }
  if (published) publish_lifecycle_change(*published);
}

std::optional<std::uint64_t> LifecycleService::take_automatic_launch_request() {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  LifecycleState& state = **guard;
  if (!state.dota_autostart || state.automatic_launch_taken || state.dota_status != DotaStatus::Running ||
      state.launcher_install_reserved) {
    return std::nullopt;
  }
  // The launch counts as used from here on, even if it is refused later; a NotRunning report
  // clears the mark. The overlay's status is not tested here but in begin_overlay_launch, which
  // also compares the returned number.
  state.automatic_launch_taken = true;
  return state.launch_request_sequence;
}

std::string write_launch_refusal(LaunchRefusal refusal) {
  const bool busy = refusal == LaunchRefusal::OverlayActive || refusal == LaunchRefusal::LauncherUpdate;
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("error");
  writer.string(busy ? "busy" : "unavailable");
  writer.key("reason");
  writer.string(kLaunchRefusalWords.to_string(refusal));
  writer.end_object();
  return *std::move(writer).take_text();
}

// The answer holds only for this moment: the state may change once the lock is gone, so
// begin_overlay_launch tests again before it starts anything.
std::optional<LaunchRefusal> LifecycleService::launch_refusal() const {
  auto state = state_.lock();
  if (!state) return LaunchRefusal::Unavailable;
  return refusal_of(**state);
}

std::optional<StopReceiver> LifecycleService::begin_overlay_launch(LaunchRequest request) {
  StopReceiver receiver;
  LifecycleSnapshot published;
  {
    auto guard = state_.lock();
    if (!guard) return std::nullopt;
    LifecycleState& state = **guard;
    // A manual request needs neither the autostart flag nor a matching number. An automatic one
    // that took number 7 is refused once a stop, a NotRunning report, another launch or switching
    // the flag off has moved the counter to 8.
    const bool requested = request.kind == LaunchKind::Manual ||
                           (state.dota_autostart && request.sequence == state.launch_request_sequence);
    if (!requested || !launch_allowed(state)) return std::nullopt;
    // Each launch gets its own watch, starting at false, so a stop signalled to the previous
    // launch cannot end this one.
    receiver = std::make_shared<Watch<bool>>(false);
    // A manual launch uses up the automatic one as well; otherwise the monitor could launch the
    // overlay again after it ended within the same run of the game.
    state.automatic_launch_taken = true;
    bump(state.launch_request_sequence);
    state.launch_kind = request.kind;
    drop_stop_sender(state);
    state.stop_signal = receiver;
    state.running_process_id.reset();
    state.last_launch_failure.reset();
    state.overlay_status = OverlayStatus::Starting;
    bump(state.revision);
    published = snapshot_of(state);
  }
  publish_lifecycle_change(published);
  return receiver;
}

bool LifecycleService::store_launch_task(LaunchTask task) {
  auto slot = launch_task_.lock();
  if (!slot) return false;
  // At most one unfinished task is kept. A finished one is simply replaced, while a newcomer
  // beside an unfinished one is aborted; request_overlay_launch has not yet given it the word to
  // start, so it launches nothing.
  if (**slot && !(**slot)->is_finished()) {
    task.abort();
    return false;
  }
  **slot = std::move(task);
  return true;
}

std::optional<LaunchTask> LifecycleService::take_launch_task() {
  auto slot = launch_task_.lock();
  if (!slot) return std::nullopt;
  // Emptying the slot in the same step means that one caller alone gets the handle, and that the
  // slot is free for the next task.
  return std::exchange(**slot, std::nullopt);
}

bool LifecycleService::mark_overlay_running(std::uint32_t process_id) {
  LifecycleSnapshot published;
  {
    auto guard = state_.lock();
    // Only a starting overlay may become running. If a stop came in meanwhile, the status is
    // already Stopping, and false tells the caller so instead of the stop being overwritten.
    if (!guard || (*guard)->overlay_status != OverlayStatus::Starting) return false;
    LifecycleState& state = **guard;
    state.overlay_status = OverlayStatus::Running;
    state.running_process_id = process_id;
    bump(state.revision);
    published = snapshot_of(state);
  }
  publish_lifecycle_change(published);
  return true;
}

void LifecycleService::mark_overlay_stopped() {
  LifecycleSnapshot published;
  {
    auto guard = state_.lock();
    if (!guard) return;
    LifecycleState& state = **guard;
    drop_stop_sender(state);
    state.running_process_id.reset();
    // A repeated call leaves the revision unchanged. The snapshot still goes out to subscribers,
    // but the history skips a revision it has already recorded.
    if (state.overlay_status != OverlayStatus::Stopped) {
      state.overlay_status = OverlayStatus::Stopped;
      bump(state.revision);
    }
    published = snapshot_of(state);
  }
  overlay_settled_.notify_all();
  publish_lifecycle_change(published);
}

void LifecycleService::mark_overlay_unavailable() {
  LifecycleSnapshot published;
  {
    auto guard = state_.lock();
    if (!guard) return;
    LifecycleState& state = **guard;
    // The launch task may still be running, so the watch is set before it is dropped; in the other
    // order there would be no sender left to signal.
    signal_stop(state);
    drop_stop_sender(state);
    state.overlay_status = OverlayStatus::Unavailable;
    state.running_process_id.reset();
    bump(state.revision);
    published = snapshot_of(state);
  }
  overlay_settled_.notify_all();
  publish_lifecycle_change(published);
}

void LifecycleService::record_launch_failure(const AppLaunchFailure& failure) {
  // No revision is bumped here, because mark_overlay_unavailable below does it and publishes a
  // snapshot that already carries the failure. It must therefore be stored first.
  if (auto guard = state_.lock()) (*guard)->last_launch_failure = failure;
  // An exit code of 3 is written as Some(3), a missing one as None.
  const std::string exit = failure.exit_code ? "Some(" + std::to_string(*failure.exit_code) + ")" : "None";
  const std::string line = "launcherLaunchFailure reason=" +
                           upper_camel(records::kAppLaunchReasonWords.to_string(failure.reason)) + " exit=" + exit +
                           " originalDrained=" + (failure.original_drained ? "true" : "false") + "\n";
  // One write, so that lines of concurrent failures never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  mark_overlay_unavailable();
}

void LifecycleService::stop_overlay() {
  std::optional<LifecycleSnapshot> published;
  {
    auto guard = state_.lock();
    if (!guard) return;
    LifecycleState& state = **guard;
    // Set even when no overlay is active: it keeps the monitor from launching one during the rest
    // of this run of the game, and the bump below turns away a request already taken. The method
    // only asks for the stop; wait_overlay_stopped waits for the end.
    state.automatic_launch_taken = true;
    bump(state.launch_request_sequence);
    if (overlay_active(state.overlay_status)) {
      state.overlay_status = OverlayStatus::Stopping;
      bump(state.revision);
      signal_stop(state);
      published = snapshot_of(state);
    }
  }
  if (published) publish_lifecycle_change(*published);
}

bool LifecycleService::wait_overlay_stopped(std::chrono::nanoseconds limit, const Clock& clock) {
  const auto deadline = clock.steady_now() + limit;
  auto guard = state_.lock();
  if (!guard) return false;
  if ((*guard)->overlay_status == OverlayStatus::Stopped) return true;
  // Unavailable counts as settled just like Stopped. A poisoned lock also ends the wait, but the
  // result is then false, as it is when the limit passes with the overlay still busy.
  const auto settled = [&] { return state_.is_poisoned() || overlay_idle((*guard)->overlay_status); };
  // Each wait lasts what is left of the limit on `clock`, which is then looked at again: on the
  // steady clock that is a single wait, and a clock that stands still keeps the limit from passing.
  for (auto now = clock.steady_now(); !settled() && now < deadline; now = clock.steady_now())
    guard->wait_until(overlay_settled_, std::chrono::steady_clock::now() + (deadline - now), settled);
  return !state_.is_poisoned() && overlay_idle((*guard)->overlay_status);
}

void LifecycleService::set_self_update_active(bool active) {
  LifecycleSnapshot published;
  {
    auto guard = state_.lock();
    // While the flag is set, refusal_of turns launches away; an overlay that is already running is
    // left alone.
    if (!guard || (*guard)->launcher_update_pending == active) return;
    (*guard)->launcher_update_pending = active;
    bump((*guard)->revision);
    published = snapshot_of(**guard);
  }
  publish_lifecycle_change(published);
}

bool LifecycleService::try_reserve_self_update_install() {
  auto guard = state_.lock();
  if (!guard) return false;
  LifecycleState& state = **guard;
  // Testing and reserving under one lock keeps an overlay from beginning to launch between the
  // two. A pending update is no obstacle here, so the update that set that flag can still reserve
  // its install.
  if (state.launcher_install_reserved || !overlay_idle(state.overlay_status) || !drained(state.last_launch_failure))
    return false;
  // Subscribers see the reservation with the next published change.
  state.launcher_install_reserved = true;
  bump(state.revision);
  return true;
}

void LifecycleService::set_autostart_state(bool enabled) {
  LifecycleSnapshot published;
  {
    auto guard = state_.lock();
    if (!guard) return;
    LifecycleState& state = **guard;
    // The same value still counts as a change when autostart was marked unavailable, since the
    // call makes it available again.
    if (state.autostart_enabled == enabled && state.autostart_available) return;
    state.autostart_enabled = enabled;
    state.autostart_available = true;
    bump(state.revision);
    published = snapshot_of(state);
  }
  publish_lifecycle_change(published);
}

void LifecycleService::mark_autostart_unavailable() {
  LifecycleSnapshot published;
  {
    auto guard = state_.lock();
    if (!guard) return;
    LifecycleState& state = **guard;
    if (!state.autostart_enabled && !state.autostart_available) return;
    state.autostart_enabled = false;
    state.autostart_available = false;
    bump(state.revision);
    published = snapshot_of(state);
  }
  publish_lifecycle_change(published);
}

std::optional<std::uint32_t> LifecycleService::display_process_id(const LifecycleSnapshot& snapshot) {
  if (snapshot.overlay_status != OverlayStatus::Running) return std::nullopt;
  // The snapshot is a copy that may have aged. If the revision has gone from 12 to 13 since, the
  // caller gets nothing rather than the process of a later launch.
  auto guard = state_.lock();
  if (!guard || (*guard)->revision != snapshot.revision) return std::nullopt;
  return (*guard)->running_process_id;
}

// Checks a revision and process id obtained earlier. Any bump of the revision makes this false,
// even one for an autostart setting while the same overlay runs on.
bool LifecycleService::still_running(std::uint64_t revision, std::uint32_t process_id) {
  auto guard = state_.lock();
  return guard && (*guard)->revision == revision && (*guard)->running_process_id == process_id;
}

// Callers have released the state lock by now, so a slow channel does not hold up state changes.
// The price is that two threads may publish out of order; a subscriber can tell by the revision.
void LifecycleService::publish_lifecycle_change(const LifecycleSnapshot& snapshot) {
  if (auto history = history_.lock()) runtime_history_push(**history, snapshot);
  broadcast_lifecycle_snapshot(snapshot);
}

void LifecycleService::broadcast_lifecycle_snapshot(const LifecycleSnapshot& snapshot) {
  auto subscribers = subscribers_.lock();
  if (!subscribers) return;
  // A channel that fails one send is removed and has to be added anew. The subscriber lock is held
  // through all the sends, so a slow channel delays the next broadcast and new subscribers.
  std::erase_if(**subscribers, [&](const std::shared_ptr<StatusChannel>& channel) {
    // Written anew for each channel, as each send may keep the text it was given.
    const auto text = write_lifecycle_snapshot(snapshot);
    return !text || !channel->send(*text);
  });
}

std::uint64_t LifecycleService::elapsed_ms(const StatusHistory& history) const {
  const auto elapsed = clock_.steady_now() - history.started;
  // A clock that stands still or reads earlier than the start gives 0; converted to unsigned, a
  // negative span would become a huge number and end up at the cap.
  if (elapsed.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), records::kMaxRuntimeHistoryMs);
}

void LifecycleService::runtime_history_push(StatusHistory& history, const LifecycleSnapshot& snapshot) {
  // Snapshots can arrive out of order, as they are published without the state lock: revision 8
  // coming after 9 is dropped, so the events never step backwards.
  if (history.last_recorded_revision && snapshot.revision <= *history.last_recorded_revision) return;
  history.last_recorded_revision = snapshot.revision;
  const std::string_view dota = kDotaHistoryWords.to_string(snapshot.dota_status);
  // The revision was noted above, but a change that touches neither status, such as an autostart
  // setting, adds no event.
  if (!history.events.empty() && history.events.back().dota == dota &&
      history.events.back().overlay == snapshot.overlay_status) {
    return;
  }
  history.events.push_back(records::Event{elapsed_ms(history), std::string(dota), snapshot.overlay_status});
  // The oldest event makes room, so the list is back at the limit after each push.
  if (history.events.size() > records::kMaxRuntimeEvents) history.events.pop_front();
}

records::RuntimeHistory LifecycleService::runtime_history_build(StatusHistory& history,
                                                                const LifecycleSnapshot& snapshot) {
  // Another thread may have changed the state without having published yet; pushing the snapshot
  // first brings that change into the record being built.
  runtime_history_push(history, snapshot);
  records::RuntimeHistory built;
  if (history.events.empty()) {
    built.dota = kDotaHistoryWords.to_string(snapshot.dota_status);
    built.overlay = snapshot.overlay_status;
  } else {
    // Taken from the last event rather than the snapshot, which may be older than what the history
    // already holds.
    built.dota = history.events.back().dota;
    built.overlay = history.events.back().overlay;
  }
  built.captured_at_ms = elapsed_ms(history);
  built.events.assign(history.events.begin(), history.events.end());
  return built;
}

records::JsonValue LifecycleService::runtime_history_value() {
  // Taken before the history lock, so the two locks are not held together.
  const LifecycleSnapshot snapshot = lifecycle_snapshot();
  if (auto history = history_.lock()) {
    // A record that cannot be written (it never should) reads as unavailable, like a poisoned lock.
    if (auto value = records::runtime_history_to_value(runtime_history_build(**history, snapshot)))
      return std::move(*value);
  }
  return records::JsonValue::object({{"capturedAtMs", 0},
                                     {"dota", "unavailable"},
                                     {"overlay", "unavailable"},
                                     {"events", records::JsonValue::array()}});
}

LifecycleSnapshot LifecycleService::lifecycle_set_autostart(bool enabled) {
  // Stays Unavailable unless each step below succeeds, so a failure part of the way is shown as
  // unavailable rather than as on or off.
  AutostartState outcome = AutostartState::Unavailable;
  if (const auto line = settings_->autostart_command_line()) {
    if (enabled) {
      // The entry is read back and must equal the command line exactly; a write that merely
      // reports success is not enough.
      const bool written = settings_->write_run_entry(*line);
      const bool verified = written && [&] {
        const RunEntry entry = settings_->read_run_entry();
        return entry.kind == RunEntry::Kind::Text && entry.text == *line;
      }();
      // The startup entry is deleted only after the run entry is verified, so a failed write does
      // not take away an entry that was there before.
      if (verified && settings_->delete_startup_entry() && settings_->query_autostart(*line) == AutostartState::On)
        outcome = AutostartState::On;
    } else if (settings_->delete_run_entry() && settings_->delete_startup_entry() &&
               settings_->query_autostart(*line) == AutostartState::Off) {
      outcome = AutostartState::Off;
    }
  }
  if (outcome == AutostartState::Unavailable) {
    mark_autostart_unavailable();
  } else {
    set_autostart_state(outcome == AutostartState::On);
  }
  return lifecycle_snapshot();
}

std::optional<bool> LifecycleService::lifecycle_get_dota_autostart() {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  return (*guard)->dota_autostart;
}

std::optional<bool> LifecycleService::lifecycle_set_dota_autostart(bool enabled) {
  std::optional<LifecycleSnapshot> published;
  {
    // Held across the write and the read-back, so that launch admission and the Dota 2
    // monitor never act on a flag that is only half changed.
    auto guard = state_.lock();
    if (!guard) return std::nullopt;
    LifecycleState& state = **guard;
    // The flag in memory changes only after the stored one reads back as asked. On a failure the
    // method returns nothing and launch decisions go on with the old value.
    if (!settings_->write_dota_autostart(enabled)) return std::nullopt;
    const DotaAutostart stored = settings_->read_dota_autostart();
    if (stored == DotaAutostart::Error || (stored == DotaAutostart::On) != enabled) return std::nullopt;
    state.dota_autostart = enabled;
    if (!enabled) {
      // An automatic request already taken but not yet begun now fails the number test in
      // begin_overlay_launch.
      bump(state.launch_request_sequence);
      // Only an automatic launch that is still starting is called back; a manual launch, or an
      // overlay already running, goes on.
      if (state.launch_kind == LaunchKind::Automatic && state.overlay_status == OverlayStatus::Starting) {
        state.overlay_status = OverlayStatus::Stopping;
        // Keeps the monitor from launching again within this run of the game if the flag is
        // switched back on.
        state.automatic_launch_taken = true;
        signal_stop(state);
        bump(state.revision);
        published = snapshot_of(state);
      }
    }
  }
  if (published) publish_lifecycle_change(*published);
  return enabled;
}

}  // namespace zel::process
