#include "process/launch_request.h"

#include <utility>

#include "core/watch.h"

namespace zel::process {

namespace {

// The admission between the request and the start of its task. Should the task never start
// (refused when stored, or its workers gone), the reservation goes back as for any refused
// launch.
class PendingAdmission {
 public:
  PendingAdmission(std::shared_ptr<OverlayLauncher> launcher, std::unique_ptr<LaunchAdmission> admission)
      : launcher_(std::move(launcher)), admission_(std::move(admission)) {}
  PendingAdmission(PendingAdmission&&) noexcept = default;
  PendingAdmission& operator=(PendingAdmission&&) = delete;
  ~PendingAdmission() { settle(launcher_.get(), admission_.get()); }

  std::unique_ptr<LaunchAdmission> hand_over() { return std::move(admission_); }

  static void settle(OverlayLauncher* launcher, LaunchAdmission* admission) {
    if (launcher != nullptr && admission != nullptr && admission->holds_reservation())
      launcher->launch_reservation_settle(*admission);
  }

 private:
  std::shared_ptr<OverlayLauncher> launcher_;
  std::unique_ptr<LaunchAdmission> admission_;
};

}  // namespace

std::optional<LifecycleSnapshot> request_overlay_launch(const LaunchContext& context,
                                                       const std::shared_ptr<LifecycleService>& lifecycle,
                                                       LaunchGate& update_runtime, LaunchRequest request) {
  std::unique_ptr<LaunchAdmission> admission = update_runtime.update_runtime_admit_launch();
  if (!admission) return std::nullopt;
  std::optional<StopReceiver> stop_receiver = update_runtime.update_runtime_gate_launch(lifecycle, request);
  if (!stop_receiver) {
    PendingAdmission::settle(context.launcher.get(), admission.get());
    return std::nullopt;
  }

  auto started = std::make_shared<Watch<bool>>(false);
  LaunchTask task = context.spawn(
      [launcher = context.launcher, lifecycle, stop_receiver = std::move(*stop_receiver),
       pending = PendingAdmission(context.launcher, std::move(admission)),
       started](std::stop_token abort) mutable {
        // Wait for the word that the task was stored; an abort first means it never was.
        if (!started->wait_changed(0, kNoDeadline, abort)) return;
        launcher->launch_overlay_task(std::move(lifecycle), std::move(stop_receiver), pending.hand_over(),
                                      std::move(abort));
      });
  if (!lifecycle->store_launch_task(task)) {
    task.abort();
    lifecycle->mark_overlay_unavailable();
    return std::nullopt;
  }
  discard_failure(started->set(true), "a closed watch has no reader left to wake");
  return lifecycle->lifecycle_snapshot();
}

}  // namespace zel::process
