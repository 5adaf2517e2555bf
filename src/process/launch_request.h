// Launch requests: the one road by which the overlay is launched, for the launch command (a
// manual request) and the Dota 2 monitor (an automatic one). The update runtime admits the
// launch and lets the lifecycle service begin it under its own lock; the launch task then runs
// on the async workers. The task is stored with the lifecycle service before it starts, so a
// task that cannot be stored never launches anything.
// Any thread may request; the launch command calls in on the window thread, the monitor on its
// own. request_overlay_launch never waits for the launch task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/task.h"
#include "process/lifecycle.h"

namespace zel::process {

// The update runtime's admission of one launch. It carries the launch reservation of the
// installed build, which is handed unchanged to the launch task, or settled when the launch is
// refused after it was granted.
class LaunchAdmission {
 public:
  virtual ~LaunchAdmission() = default;
  virtual bool holds_reservation() const = 0;
};

// What a launch needs of the update runtime.
class LaunchGate {
 public:
  virtual ~LaunchGate() = default;
  // An admission holding the reservation, or null when the runtime refuses (it settles a
  // reservation it granted before refusing). Changes no lifecycle state.
  virtual std::unique_ptr<LaunchAdmission> update_runtime_admit_launch() = 0;
  // Under the runtime's own state lock, and only while its update state allows launching, calls
  // begin_overlay_launch with the request and gives back what that answers; refused otherwise.
  virtual std::optional<StopReceiver> update_runtime_gate_launch(const std::shared_ptr<LifecycleService>& lifecycle,
                                                                 LaunchRequest request) = 0;
};

// What a launch needs of the launch side.
class OverlayLauncher {
 public:
  virtual ~OverlayLauncher() = default;
  // The launch task's body, on an async worker: launches and supervises the overlay, stops it
  // when the stop receiver asks, and reports the end to the lifecycle service. `abort` is
  // triggered when the task is aborted; the overlay's whole job must end then.
  virtual void launch_overlay_task(std::shared_ptr<LifecycleService> lifecycle, StopReceiver stop_receiver,
                                   std::unique_ptr<LaunchAdmission> admission, std::stop_token abort) = 0;
  // Consumes the admission's reservation once.
  virtual void launch_reservation_settle(LaunchAdmission& admission) = 0;
};

// The body of a launch task and what starts it on the async workers, giving back its handle.
using LaunchTaskBody = std::move_only_function<void(std::stop_token)>;
using SpawnLaunchTask = std::function<LaunchTask(LaunchTaskBody)>;

// Where launch tasks run and who supplies their body.
struct LaunchContext {
  SpawnLaunchTask spawn;
  std::shared_ptr<OverlayLauncher> launcher;
};

// Admit, gate, store the task, start it. The snapshot taken once the task was stored (normally
// with the overlay starting), or none when the update runtime or the lifecycle service refused,
// or when the task could not be stored (the overlay is then unavailable and the task never ran).
std::optional<LifecycleSnapshot> request_overlay_launch(const LaunchContext& context,
                                                       const std::shared_ptr<LifecycleService>& lifecycle,
                                                       LaunchGate& update_runtime, LaunchRequest request);

}  // namespace zel::process
