#include "process/launch_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/task.h"
#include "os/file_system.h"
#include "process/config_home.h"
#include "process/dota_monitor.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace zel::process {
namespace {

using namespace std::chrono_literals;
using zel::testing::eventually;

class FakeAdmission : public LaunchAdmission {
 public:
  bool holds_reservation() const override { return true; }
};

// The update runtime's side: admits and gates as told, calling the lifecycle service under a
// lock of its own as the real runtime does.
class FakeGate : public LaunchGate {
 public:
  std::unique_ptr<LaunchAdmission> update_runtime_admit_launch() override {
    return admits ? std::make_unique<FakeAdmission>() : nullptr;
  }
  std::optional<StopReceiver> update_runtime_gate_launch(const std::shared_ptr<LifecycleService>& lifecycle,
                                                         LaunchRequest request) override {
    std::lock_guard<std::mutex> lock(state_);
    if (!allows_launching) return std::nullopt;
    return lifecycle->begin_overlay_launch(request);
  }

  std::atomic<bool> admits{true};
  std::atomic<bool> allows_launching{true};

 private:
  std::mutex state_;
};

// The launch side: each launch "starts the overlay", reports it running (unless told to stay
// starting), waits until it is asked to stop, and reports the end. It can be told to keep
// finishing after that report, as a task that still cleans up.
class FakeLauncher : public OverlayLauncher {
 public:
  void launch_overlay_task(std::shared_ptr<LifecycleService> lifecycle, StopReceiver stop_receiver,
                           std::unique_ptr<LaunchAdmission>, std::stop_token abort) override {
    ++launches;
    if (reports_running) lifecycle->mark_overlay_running(4242);
    auto seen = stop_receiver->read();
    while (!seen.value) {
      auto next = stop_receiver->wait_changed(seen.version, kNoDeadline, abort);
      if (!next) break;  // closed, or the task was aborted
      seen = *next;
    }
    lifecycle->mark_overlay_stopped();
    if (keeps_finishing) (void)finish_->wait_changed(0, kNoDeadline, abort);
  }
  void launch_reservation_settle(LaunchAdmission&) override { ++settled; }

  void let_finish() { (void)finish_->set(true); }

  std::atomic<int> launches{0};
  std::atomic<int> settled{0};
  std::atomic<bool> reports_running{true};
  std::atomic<bool> keeps_finishing{false};

 private:
  std::shared_ptr<Watch<bool>> finish_ = std::make_shared<Watch<bool>>(false);
};

class LaunchRequestTest : public ::testing::Test {
 protected:
  LaunchRequestTest() {
    auto settings = std::make_shared<AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                                        config_home(), std::nullopt);
    lifecycle_ = LifecycleService::create(settings, SystemClock::instance());
  }
  ~LaunchRequestTest() override {
    launcher_->let_finish();
    lifecycle_->stop_overlay();
    if (auto task = lifecycle_->take_launch_task()) (void)std::move(*task).join();
  }

  LifecycleSnapshot snapshot() const { return lifecycle_->lifecycle_snapshot(); }
  OverlayStatus overlay() const { return snapshot().overlay_status; }
  // A launch began: the task may already have reported the overlay running.
  bool launch_began() const { return overlay() == OverlayStatus::Starting || overlay() == OverlayStatus::Running; }

  std::optional<LifecycleSnapshot> manual_launch() {
    return request_overlay_launch(context_, lifecycle_, *gate_, {LaunchKind::Manual, 0});
  }

  // The monitor with a game the test starts and stops, and an update runtime that exists
  // only once the test says so.
  DotaMonitor& monitor() {
    if (!monitor_) {
      monitor_ = std::make_unique<DotaMonitor>(
          lifecycle_, context_, [this] { return runtime_exists_ ? gate_ : nullptr; }, [this] { return game_.load(); });
    }
    return *monitor_;
  }

  // The user stops the overlay and its task runs to its end.
  void stop_by_user() {
    lifecycle_->stop_overlay();
    ASSERT_TRUE(lifecycle_->wait_overlay_stopped(3s));
    if (!launcher_->keeps_finishing) {
      auto task = lifecycle_->take_launch_task();
      ASSERT_TRUE(task.has_value());
      EXPECT_TRUE(std::move(*task).join().has_value());
    }
  }

  zel::testing::TempHome home_;
  std::shared_ptr<LifecycleService> lifecycle_;
  std::shared_ptr<FakeGate> gate_ = std::make_shared<FakeGate>();
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2, 1);
  // Returns a task only once its body has begun on a worker, so that a body that would not wait
  // until its task is stored gets every chance to launch too early.
  LaunchContext context_{[runtime = runtime_](LaunchTaskBody body) {
                           auto began = std::make_shared<std::promise<void>>();
                           auto begun = began->get_future();
                           auto task = runtime->spawn([began, body = std::move(body)](std::stop_token stop) mutable {
                             began->set_value();
                             body(std::move(stop));
                           });
                           begun.wait();
                           return task;
                         },
                         launcher_};
  std::atomic<DotaStatus> game_{DotaStatus::NotRunning};
  std::atomic<bool> runtime_exists_{true};
  std::unique_ptr<DotaMonitor> monitor_;
};

TEST_F(LaunchRequestTest, AManualLaunchStartsTheStoredTaskAndAnswersTheStartingSnapshot) {
  lifecycle_->set_dota_status(DotaStatus::Running);
  const auto answer = manual_launch();
  ASSERT_TRUE(answer.has_value());
  // Taken once the task was stored; the task may have reported the overlay running already.
  EXPECT_TRUE(answer->overlay_status == OverlayStatus::Starting || answer->overlay_status == OverlayStatus::Running);
  EXPECT_TRUE(eventually([&] { return overlay() == OverlayStatus::Running; }));
  EXPECT_EQ(launcher_->launches, 1);
  stop_by_user();
  EXPECT_EQ(launcher_->settled, 0);
}

TEST_F(LaunchRequestTest, ARefusedLaunchChangesNothingAndGivesTheReservationBack) {
  struct Case {
    const char* what;
    bool admits;
    bool allows_launching;
    DotaStatus game;
    int settled;
  };
  const Case cases[] = {
      {"update runtime refuses to admit", false, true, DotaStatus::Running, 0},
      {"update state holds launching back", true, false, DotaStatus::Running, 1},
      {"lifecycle refuses: the game is not running", true, true, DotaStatus::NotRunning, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    launcher_->settled = 0;
    gate_->admits = c.admits;
    gate_->allows_launching = c.allows_launching;
    lifecycle_->set_dota_status(c.game);
    const auto before = snapshot();
    EXPECT_EQ(manual_launch(), std::nullopt);
    EXPECT_EQ(snapshot().revision, before.revision);
    EXPECT_EQ(overlay(), OverlayStatus::Stopped);
    EXPECT_EQ(launcher_->settled, c.settled);
  }
  EXPECT_EQ(launcher_->launches, 0);
}

TEST_F(LaunchRequestTest, ATaskThatCannotBeStoredNeverStartsAndTheOverlayBecomesUnavailable) {
  lifecycle_->set_dota_status(DotaStatus::Running);
  launcher_->keeps_finishing = true;
  ASSERT_TRUE(manual_launch().has_value());
  ASSERT_TRUE(eventually([&] { return overlay() == OverlayStatus::Running; }));
  stop_by_user();  // the overlay is stopped, but its task is still finishing

  // Refused again and again: a task that ran before it was stored would show up as a launch.
  constexpr int kAttempts = 10;
  for (int i = 0; i < kAttempts; ++i) {
    EXPECT_EQ(manual_launch(), std::nullopt);
    EXPECT_EQ(overlay(), OverlayStatus::Unavailable);
  }
  // Each aborted task gives its reservation back as it goes away on its worker.
  EXPECT_TRUE(eventually([&] { return launcher_->settled == kAttempts; }));

  launcher_->let_finish();
  auto previous = lifecycle_->take_launch_task();
  ASSERT_TRUE(previous.has_value());
  EXPECT_TRUE(std::move(*previous).join().has_value());
  EXPECT_EQ(launcher_->launches, 1) << "the refused launch must not have started anything";
}

TEST_F(LaunchRequestTest, TheMonitorLaunchesAutomaticallyOncePerRunOfTheGame) {
  ASSERT_EQ(lifecycle_->lifecycle_set_dota_autostart(true), true);
  game_ = DotaStatus::Running;

  // Before the update runtime exists nothing is requested, and the run's launch is not used up.
  runtime_exists_ = false;
  monitor().dota_monitor_pass();
  EXPECT_EQ(overlay(), OverlayStatus::Stopped);
  runtime_exists_ = true;
  monitor().dota_monitor_pass();
  EXPECT_TRUE(launch_began());
  ASSERT_TRUE(eventually([&] { return overlay() == OverlayStatus::Running; }));

  monitor().dota_monitor_pass();
  stop_by_user();
  monitor().dota_monitor_pass();
  EXPECT_EQ(overlay(), OverlayStatus::Stopped) << "the user's stop holds for the rest of this run";
  EXPECT_EQ(launcher_->launches, 1);

  game_ = DotaStatus::NotRunning;
  monitor().dota_monitor_pass();
  game_ = DotaStatus::Running;
  monitor().dota_monitor_pass();
  EXPECT_TRUE(launch_began());
  EXPECT_TRUE(eventually([&] { return launcher_->launches == 2; }));
}

TEST_F(LaunchRequestTest, AnAutomaticRequestRefusedByTheUpdateStateUsesUpTheRun) {
  ASSERT_EQ(lifecycle_->lifecycle_set_dota_autostart(true), true);
  game_ = DotaStatus::Running;
  gate_->allows_launching = false;
  monitor().dota_monitor_pass();
  EXPECT_EQ(launcher_->settled, 1);

  gate_->allows_launching = true;
  monitor().dota_monitor_pass();
  EXPECT_EQ(overlay(), OverlayStatus::Stopped);

  game_ = DotaStatus::NotRunning;
  monitor().dota_monitor_pass();
  game_ = DotaStatus::Running;
  monitor().dota_monitor_pass();
  EXPECT_TRUE(launch_began());
}

TEST_F(LaunchRequestTest, TurningAutostartOffStopsAStartingAutomaticLaunch) {
  ASSERT_EQ(lifecycle_->lifecycle_set_dota_autostart(true), true);
  launcher_->reports_running = false;
  game_ = DotaStatus::Running;
  monitor().dota_monitor_pass();
  ASSERT_TRUE(eventually([&] { return launcher_->launches == 1; }));
  EXPECT_EQ(overlay(), OverlayStatus::Starting);

  // The fake task ends only when its launch is told to stop.
  ASSERT_EQ(lifecycle_->lifecycle_set_dota_autostart(false), false);
  EXPECT_TRUE(lifecycle_->wait_overlay_stopped(3s));
  EXPECT_EQ(overlay(), OverlayStatus::Stopped);
}

TEST_F(LaunchRequestTest, NoAutomaticLaunchOnceShutdownClosedThem) {
  ASSERT_EQ(lifecycle_->lifecycle_set_dota_autostart(true), true);
  monitor().close_automatic_launches();
  game_ = DotaStatus::Running;
  monitor().dota_monitor_pass();
  EXPECT_EQ(snapshot().dota_status, DotaStatus::Running) << "the game is still watched";
  EXPECT_EQ(overlay(), OverlayStatus::Stopped);
  EXPECT_EQ(launcher_->launches, 0);
}

}  // namespace
}  // namespace zel::process
