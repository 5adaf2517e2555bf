#include "launch/health_launch.h"

#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>
#include <variant>

#include "auth/auth_service.h"
#include "launch/app_session.h"
#include "update/diagnostics_journal.h"
#include "update/install_job.h"
#include "launch/admitted_launch.h"
#include "os/processes.h"
#include "update/launch_admission.h"


namespace zel::launch {

namespace {

// As long as a stop may take: a build busy starting under load still sets how it meets the
// request well within it.
constexpr std::chrono::seconds kStopInHandWait = kStopDeadline;
constexpr std::chrono::milliseconds kStopInHandPoll{5};

using records::DiagnosticCode;
using records::DiagnosticStage;
using update::HealthDeferral;
using update::HealthLaunchOutcome;

// The check ends before any process existed: the reservation is handed over with the reason,
// or, when it can no longer be taken, the launch was interrupted.
HealthLaunchOutcome not_started(const HealthLaunchGates& gates, const update::HealthLaunchContext& context,
                                update::HealthReservation& reservation, HealthDeferral reason) {
  if (!gates.lease_take(context, reservation)) return {HealthLaunchOutcome::Interrupted{}};
  return {HealthLaunchOutcome::Launched{reason}};
}

HealthLaunchOutcome outcome_of(update::HealthDelivery delivery) {
  if (auto* error = std::get_if<update::HealthDelivery::Error>(&delivery.value)) {
    if (error->outcome == InstallOutcome::RepairRequired) return {HealthLaunchOutcome::InstallCheckFailed{error->outcome}};
    return {HealthLaunchOutcome::Interrupted{}};
  }
  return {HealthLaunchOutcome::Launched{std::move(delivery)}};
}

}  // namespace

Result<HealthTarget, Outcome> health_target_prepare(const update::HealthLaunchContext& context,
                                                           const update::HealthReservation& reservation) {
  auto target = update::launch_target_prepare_health(reservation, context);
  if (!target) return unexpected(target.error());
  auto prepared = prepared_from(context.context->store()->fs(), *target);
  if (!prepared) return unexpected(prepared.error());
  // The pinned folders and the root's active use go with the rest of the prepared target.
  return HealthTarget{std::move(*prepared), std::make_shared<update::LaunchTarget>(std::move(*target))};
}

HealthLaunchServices health_launch_services_new(std::shared_ptr<os::ProcessSpawner> spawner,
                                                std::function<bool(const records::InstalledIdentity&)> product_listed) {
  HealthLaunchServices services;
  services.product_listed = std::move(product_listed);
  services.prepare_target = health_target_prepare;
  services.job_available = [available = spawner != nullptr] { return available; };
  services.start_child = overlay_child_starter(std::move(spawner));
  return services;
}

void await_stop_in_hand(const OverlayChild& child) {
  // The real time: the bound is on a process of the system, whatever clock the launch keeps.
  const auto until = std::chrono::steady_clock::now() + kStopInHandWait;
  while (std::chrono::steady_clock::now() < until) {
    const auto disposition = os::signal_disposition(child.pid(), SIGTERM);
    if (!disposition || *disposition != os::SignalDisposition::Default) return;
    std::this_thread::sleep_for(kStopInHandPoll);
  }
}

HealthCheckLauncher::HealthCheckLauncher(HealthLaunchServices services) : services_(std::move(services)) {
  if (!services_.until_stoppable) services_.until_stoppable = await_stop_in_hand;
  if (!services_.record) {
    services_.record = [](const update::HealthLaunchContext& context, DiagnosticStage stage,
                          std::optional<DiagnosticCode> code) {
      if (context.context) update::install_diagnostics_record(*context.context, stage, code);
    };
  }
}

HealthLaunchOutcome HealthCheckLauncher::launch_for_health_check(update::HealthLaunchRequest request) {
  const update::HealthLaunchContext& context = request.context;
  update::HealthReservation& reservation = request.reservation;
  const auto record = [&](DiagnosticStage stage, std::optional<DiagnosticCode> code = std::nullopt) {
    services_.record(context, stage, code);
  };
  const HealthLaunchGates& gates = services_.gates;
  const auto ready = [&] { return gates.ready(context, reservation) == InstallOutcome::Ok; };

  // The gates: the job still current and the install consistent, before and after the look-up.
  if (!ready()) return not_started(gates, context, reservation, HealthDeferral::Interrupted);
  // The job belongs to the sign-in it was started under: the launch's sign-in service must be
  // the one whose session generation the job follows.
  if (!request.auth || !context.handle || context.handle->session.get() != &request.auth->generation())
    return not_started(gates, context, reservation, HealthDeferral::AccessUnavailable);
  if (!ready()) return not_started(gates, context, reservation, HealthDeferral::Interrupted);
  if (!services_.product_listed || !services_.product_listed(context.identity))
    return not_started(gates, context, reservation, HealthDeferral::BootstrapUnavailable);

  record(DiagnosticStage::CustodyPreparation);
  auto target = services_.prepare_target(context, reservation);
  if (!target) {
    record(DiagnosticStage::CustodyPreparation, update::diagnostic_code_of(target.error()));
    return not_started(gates, context, reservation, HealthDeferral::BootstrapUnavailable);
  }
  record(DiagnosticStage::CustodyReady);
  if (!ready()) {
    target = refuse(InstallOutcome::Conflict);  // closes its folders and lets the root go
    return not_started(gates, context, reservation, HealthDeferral::Interrupted);
  }
  // From here on the reservation travels with the run.
  auto lease = gates.lease_take(context, reservation);
  if (!lease) return {HealthLaunchOutcome::Interrupted{}};

  record(DiagnosticStage::JobCreate);
  if (!services_.job_available || !services_.job_available()) {
    record(DiagnosticStage::JobCreate, DiagnosticCode::BootstrapUnavailable);
    target->root_guard.reset();
    gates.child_ended(context);
    return {HealthLaunchOutcome::LiveSession{nullptr}};
  }

  record(DiagnosticStage::ChildCreate);
  // The health run writes no user run state of its own: the reservation was handed over.
  auto child = services_.start_child(std::move(target->prepared), nullptr);
  // The managed root counts the launch as its user only until the process exists.
  target->root_guard.reset();
  if (!child) {
    record(DiagnosticStage::ChildCreate, DiagnosticCode::BootstrapUnavailable);
    gates.child_ended(context);
    return {HealthLaunchOutcome::LiveSession{nullptr}};
  }

  AppSession session(std::move(*child), context.attempt_id, Clock::now());
  std::optional<HealthDeferral> deferral;
  record(DiagnosticStage::ChildResume);
  if (!session.child()->resume()) {
    record(DiagnosticStage::ChildResume, DiagnosticCode::BootstrapUnavailable);
    deferral = HealthDeferral::BootstrapUnavailable;
  }

  // The check asks nothing more of the build: the run is ended at once, as soon as the build can
  // take the request.
  if (!deferral) services_.until_stoppable(*session.child());
  const bool confirmed = session.stop_and_wait();
  if (deferral) return outcome_of(gates.deliver(context, std::nullopt, *lease, *deferral));
  if (!confirmed) {
    // Its job outlived the stop deadline: the build did not end as a started build must.
    const records::AppLaunchFailure failure{records::AppLaunchReason::OriginalCompletionUnknown,
                                            session.child()->exit_code(), false, std::nullopt};
    return outcome_of(gates.deliver(context, update::HealthOriginalFailure{failure, *lease}, *lease,
                                                     update::HealthRunEnd{session.child()->exit_code()}));
  }
  return outcome_of(gates.deliver(context, std::nullopt, *lease,
                                                   update::HealthRunEnd{session.child()->exit_code()}));
}

}  // namespace zel::launch
