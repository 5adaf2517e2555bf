// A health launch without a process: it passes the gates as the launch does, takes the
// reservation over and then answers what the test scripted (a run that passed, a started build
// that failed, a child left running, a deferral of its own). Counts its launches.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "update/health_launch.h"

namespace zel::update {

class FakeHealthLauncher : public HealthLauncher {
 public:
  enum class Script { Passed, OriginalFailed, ChildLeftRunning, Deferred, CheckFailed };

  explicit FakeHealthLauncher(Script script = Script::Passed) : script_(script) {}

  void set_script(Script script) { script_ = script; }
  // Runs on the job's thread after the gates passed, before the run's end is delivered.
  void set_during_run(std::function<void(const HealthLaunchContext&)> during) { during_ = std::move(during); }
  int launches() const { return launches_.load(); }

  HealthLaunchOutcome launch_for_health_check(HealthLaunchRequest request) override {
    ++launches_;
    HealthLaunchContext& context = request.context;
    if (health_check_launch_ready(context, request.reservation) != InstallOutcome::Ok) {
      return take_lease(context, request.reservation, HealthDeferral::Interrupted);
    }
    if (script_ == Script::Deferred) return take_lease(context, request.reservation, HealthDeferral::BootstrapUnavailable);
    auto lease = health_launch_lease_take(context, request.reservation);
    if (!lease) return {HealthLaunchOutcome::Interrupted{}};
    if (during_) during_(context);
    switch (script_) {
      case Script::CheckFailed:
        return {HealthLaunchOutcome::InstallCheckFailed{InstallOutcome::Storage}};
      case Script::ChildLeftRunning:
        return {HealthLaunchOutcome::LiveSession{std::make_shared<int>(0)}};
      case Script::OriginalFailed: {
        records::AppLaunchFailure failure;
        failure.reason = records::AppLaunchReason::OriginalProcessExited;
        return launched(health_outcome_deliver(context, HealthOriginalFailure{failure, *lease}, *lease, HealthRunEnd{}));
      }
      default:
        return launched(health_outcome_deliver(context, std::nullopt, *lease, HealthRunEnd{0}));
    }
  }

 private:
  static HealthLaunchOutcome launched(HealthDelivery delivery) {
    if (auto* error = std::get_if<HealthDelivery::Error>(&delivery.value)) {
      if (error->outcome == InstallOutcome::RepairRequired) return {HealthLaunchOutcome::InstallCheckFailed{error->outcome}};
      return {HealthLaunchOutcome::Interrupted{}};
    }
    return {HealthLaunchOutcome::Launched{std::move(delivery)}};
  }
  static HealthLaunchOutcome take_lease(const HealthLaunchContext& context, HealthReservation& reservation,
                                        HealthDeferral reason) {
    if (!health_launch_lease_take(context, reservation)) return {HealthLaunchOutcome::Interrupted{}};
    return {HealthLaunchOutcome::Launched{reason}};
  }

  Script script_;
  std::function<void(const HealthLaunchContext&)> during_;
  std::atomic<int> launches_{0};
};

}  // namespace zel::update
