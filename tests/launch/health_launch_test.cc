/*
 * Runs whole health-check launches against a fake overlay process, with the install engine's side
 * played by callbacks. Each test takes the set from `services`, may replace single callbacks, and
 * hands it to `launch`, which builds a sign-in, a job context and a reservation and runs the
 * launcher. The callbacks write what they are told into the fixture's members, and the tests read
 * those once the launch has returned, next to the returned outcome. The callbacks hold the fixture
 * and the overlay by reference, so both must outlive the launch.
 */
#include "launch/health_launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "auth/auth_service.h"
#include "auth/sign_in_commands.h"
#include "launch_fixture.h"

namespace zel::launch {
namespace {

using records::DiagnosticCode;
using records::DiagnosticStage;
using update::HealthDeferral;
using update::HealthLaunchOutcome;
using zel::testing::FakeOverlay;
using zel::testing::process_alive;

// One call of the `record` callback. An empty code stands for a step recorded without one, and the
// defaulted equality lets a test compare a whole sequence, order included.
struct Step {
  DiagnosticStage stage;
  std::optional<DiagnosticCode> code;
  friend bool operator==(const Step&, const Step&) = default;
};

class HealthLaunchTest : public LaunchTest {
 protected:
  // The install engine's side always agrees; what the launch delivered is kept.
  HealthLaunchServices services(const FakeOverlay& overlay) {
    HealthLaunchServices s;
    s.gates.ready = [](const auto&, const auto&) { return InstallOutcome::Ok; };
    s.gates.lease_take = [](const auto&, update::HealthReservation& r) -> Result<update::HealthLaunchLease, Outcome> {
      // The reservation comes by reference, so the mark lands on the caller's own object; the
      // lease then carries on its identity and number.
      r.mark_consumed();
      return update::HealthLaunchLease{r.identity(), nullptr, r.number()};
    };
    s.gates.child_ended = [this](const auto&) { ++children_ended_; };
    s.gates.deliver = [this](const auto& context, auto original, const auto&,
                             std::variant<update::HealthRunEnd, HealthDeferral> end) {
      // Keeps the end and whether a failure came with it. The answer below is `Passed` either way,
      // so a test must judge the build by these two members and not by what this callback returns.
      delivered_ = end;
      delivered_failure_ = original.has_value();
      return update::HealthDelivery{update::HealthDelivery::Passed{context, update::HealthRunEnd{}}};
    };
    s.product_listed = [](const auto&) { return true; };
    s.prepare_target = [this, &overlay](const auto&, const auto&) -> Result<HealthTarget, Outcome> {
      // The count goes up here and comes down in the deleter below. A shared pointer made from
      // null with a deleter still owns something: the deleter runs when its last copy is dropped,
      // so the count tells how long the launch keeps the handle.
      ++active_users_;
      return HealthTarget{PreparedTarget{target_for(overlay), os::UniqueFd(::open(kOverlayWorkingFolder,
                                                                                    O_PATH | O_DIRECTORY | O_CLOEXEC))},
                          std::shared_ptr<void>(nullptr, [this](void*) { --active_users_; })};
    };
    s.job_available = [] { return true; };
    s.start_child = [this](PreparedTarget prepared, std::shared_ptr<LaunchRegistration> registration) {
      // Read before the child is created, so it shows whether the handle from `prepare_target` was
      // still held at that moment.
      users_while_starting_ = active_users_.load();
      const char* none[] = {nullptr};
      auto child = OverlayChild::create(*spawner_, std::move(prepared.target), std::move(registration),
                                        std::move(prepared.working_directory), *overlay_environment(none));
      // Set only when creation succeeded, so an empty `started_` means that no process was made.
      if (child) started_ = child->pid();
      return child;
    };
    s.record = [this](const auto&, DiagnosticStage stage, std::optional<DiagnosticCode> code) {
      steps_.push_back({stage, code});
    };
    return s;
  }

  static std::shared_ptr<auth::AuthService> sign_in_service() {
    platform::PlatformClientConfig platform;
    // A loopback address, so a request to it would not leave this machine.
    platform.base_address = "https://127.0.0.1:9";
    return auth::launcher_auth_service_new(platform, os::LinuxFileSystem::instance(), SystemClock::instance());
  }

  // The check of a job started under `job_auth`, launched with the application's `auth`.
  HealthLaunchOutcome launch(HealthLaunchServices s, std::shared_ptr<auth::AuthService> auth = nullptr,
                             std::shared_ptr<auth::AuthService> job_auth = nullptr) {
    // The order matters: `job_auth` falls back to the `auth` already filled in. The other way
    // round, a call without either would leave it null, and it is dereferenced below.
    if (!auth) auth = sign_in_service();
    if (!job_auth) job_auth = auth;
    HealthCheckLauncher launcher(std::move(s));
    records::InstalledIdentity identity;
    identity.product_id = "corvane-overlay";
    update::HealthLaunchContext context;
    context.handle = std::make_shared<update::InstallJobHandle>();
    // The job carries the generation of `job_auth` while the request carries `auth`. Passing two
    // different services therefore makes a job that belongs to another sign-in.
    context.handle->session = job_auth->shared_generation();
    return launcher.launch_for_health_check(
        update::HealthLaunchRequest{std::move(context), update::HealthReservation(identity, nullptr, 1), nullptr, auth});
  }

  // In the order recorded, and never cleared within a test, so a second launch would append to the
  // first one's steps.
  std::vector<Step> steps_;
  std::atomic<int> active_users_{0};
  // Starts at -1 so that a child never asked for differs from one started with no user, which
  // would give 0.
  int users_while_starting_ = -1;
  int children_ended_ = 0;
  std::optional<pid_t> started_;
  // Empty until `deliver` is called; after that the variant tells a finished run from a deferral.
  std::optional<std::variant<update::HealthRunEnd, HealthDeferral>> delivered_;
  bool delivered_failure_ = false;
};

TEST_F(HealthLaunchTest, ABuildThatComesUpIsEndedAtOnceAndItsRunDelivered) {
  FakeOverlay overlay(home_.root() / "overlay", "term-exit 0");
  const auto outcome = launch(services(overlay));
  ASSERT_TRUE(std::holds_alternative<HealthLaunchOutcome::Launched>(outcome.value));
  ASSERT_TRUE(delivered_.has_value());
  // A run end without an accompanying failure is what counts as a pass here.
  EXPECT_TRUE(std::holds_alternative<update::HealthRunEnd>(*delivered_));
  EXPECT_FALSE(delivered_failure_);
  EXPECT_EQ(steps_, (std::vector<Step>{{DiagnosticStage::CustodyPreparation, std::nullopt},
                                       {DiagnosticStage::CustodyReady, std::nullopt},
                                       {DiagnosticStage::JobCreate, std::nullopt},
                                       {DiagnosticStage::ChildCreate, std::nullopt},
                                       {DiagnosticStage::ChildResume, std::nullopt}}));
  // The managed root had its user while the process was made, and not a moment after.
  EXPECT_EQ(users_while_starting_, 1);
  EXPECT_EQ(active_users_, 0);
  ASSERT_TRUE(started_.has_value());
  EXPECT_FALSE(process_alive(*started_));
}

// A build that ignores the stop request fails its check whenever the request comes: as soon as
// the build can take it, or 50 or 100 ms later. Sent while the build was still starting, the
// system's default would end it before it ignored anything, and the build would pass.
TEST_F(HealthLaunchTest, ABuildThatIgnoresTheStopFailsItsCheckWhateverTheTiming) {
  using namespace std::chrono_literals;
  FakeOverlay overlay(home_.root() / "overlay", "ignore-term");
  for (const auto delay : {0ms, 50ms, 100ms}) {
    SCOPED_TRACE("the stop " + std::to_string(delay.count()) + " ms late");
    // Cleared on each pass, or the result of the previous delay could satisfy the checks of this
    // one.
    delivered_.reset();
    delivered_failure_ = false;
    // Built anew on each pass because `launch` takes the set by move.
    auto s = services(overlay);
    // The delay counts from the return of `await_stop_in_hand`, not from the start of the process,
    // so even 0 ms comes after the build can take the stop.
    s.until_stoppable = [delay](const OverlayChild& child) {
      await_stop_in_hand(child);
      std::this_thread::sleep_for(delay);  // the stop comes this much later
    };
    const auto outcome = launch(std::move(s));
    ASSERT_TRUE(std::holds_alternative<HealthLaunchOutcome::Launched>(outcome.value));
    ASSERT_TRUE(delivered_.has_value());
    EXPECT_TRUE(delivered_failure_) << "a build that ignores the stop passed its check";
    ASSERT_TRUE(started_.has_value());
    EXPECT_FALSE(process_alive(*started_));
  }
}

TEST_F(HealthLaunchTest, AJobThatCannotBeMadeRecordsItsFourStepsAndLeavesNoChild) {
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  auto s = services(overlay);
  s.job_available = [] { return false; };
  const auto outcome = launch(std::move(s));
  EXPECT_TRUE(std::holds_alternative<HealthLaunchOutcome::LiveSession>(outcome.value));
  // `JobCreate` appears twice: first without a code as the step begins, then with the code of its
  // failure.
  EXPECT_EQ(steps_, (std::vector<Step>{{DiagnosticStage::CustodyPreparation, std::nullopt},
                                       {DiagnosticStage::CustodyReady, std::nullopt},
                                       {DiagnosticStage::JobCreate, std::nullopt},
                                       {DiagnosticStage::JobCreate, DiagnosticCode::BootstrapUnavailable}}));
  EXPECT_EQ(active_users_, 0);
  // The end is told once even though no child was ever made.
  EXPECT_EQ(children_ended_, 1);
  EXPECT_FALSE(started_.has_value());
  EXPECT_FALSE(delivered_.has_value());
}

TEST_F(HealthLaunchTest, AFailedResumeStopsTheHeldChildAndIsDeliveredAsBootstrapUnavailable) {
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  auto s = services(overlay);
  // The executable stops matching its verification between the start and the resume.
  s.prepare_target = [this, &overlay, prepare = s.prepare_target](const auto& context, const auto& reservation) {
    auto target = prepare(context, reservation);
    auto checks = std::make_shared<int>(0);
    // The first two looks match and the third does not. The counter is shared, so copies of this
    // callback go on with the same count instead of starting again at 0.
    target->prepared.target.matches = [checks](int) { return ++*checks <= 2; };
    return target;
  };
  const auto outcome = launch(std::move(s));
  ASSERT_TRUE(std::holds_alternative<HealthLaunchOutcome::Launched>(outcome.value));
  ASSERT_TRUE(delivered_.has_value());
  ASSERT_TRUE(std::holds_alternative<HealthDeferral>(*delivered_));
  EXPECT_EQ(std::get<HealthDeferral>(*delivered_), HealthDeferral::BootstrapUnavailable);
  ASSERT_FALSE(steps_.empty());
  // Only the last step is compared: the failure belongs to the resume, after a process had already
  // been made.
  EXPECT_EQ(steps_.back(), (Step{DiagnosticStage::ChildResume, DiagnosticCode::BootstrapUnavailable}));
  ASSERT_TRUE(started_.has_value());
  EXPECT_FALSE(process_alive(*started_));
  EXPECT_FALSE(overlay.has_file("ready"));
  EXPECT_EQ(active_users_, 0);
}

TEST_F(HealthLaunchTest, AJobOfAnotherSignInIsNotCheckedAndRecordsNothing) {
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  const auto outcome = launch(services(overlay), sign_in_service(), sign_in_service());
  ASSERT_TRUE(std::holds_alternative<HealthLaunchOutcome::Launched>(outcome.value));
  // `Launched` does not by itself mean that a process ran: here it holds a deferral, and
  // `started_` stays empty.
  const auto& launched = std::get<HealthLaunchOutcome::Launched>(outcome.value);
  ASSERT_TRUE(std::holds_alternative<HealthDeferral>(launched.result));
  EXPECT_EQ(std::get<HealthDeferral>(launched.result), HealthDeferral::AccessUnavailable);
  EXPECT_TRUE(steps_.empty());
  EXPECT_FALSE(started_.has_value());
}

TEST_F(HealthLaunchTest, AFailedPreparationRecordsItsCodeAndHandsTheReservationOver) {
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  auto s = services(overlay);
  s.prepare_target = [](const auto&, const auto&) -> Result<HealthTarget, Outcome> {
    return refuse(InstallOutcome::Verification);
  };
  const auto outcome = launch(std::move(s));
  ASSERT_TRUE(std::holds_alternative<HealthLaunchOutcome::Launched>(outcome.value));
  const auto& launched = std::get<HealthLaunchOutcome::Launched>(outcome.value);
  ASSERT_TRUE(std::holds_alternative<HealthDeferral>(launched.result));
  EXPECT_EQ(std::get<HealthDeferral>(launched.result), HealthDeferral::BootstrapUnavailable);
  // One refusal shows in two forms: `Verification` becomes the code `Invalid` in the steps and
  // `BootstrapUnavailable` in the result. `CustodyReady` is not reached.
  EXPECT_EQ(steps_, (std::vector<Step>{{DiagnosticStage::CustodyPreparation, std::nullopt},
                                       {DiagnosticStage::CustodyPreparation, DiagnosticCode::Invalid}}));
}

}  // namespace
}  // namespace zel::launch
