/*
 * Checks a user's launch of the overlay at two levels. The first tests call launch_overlay with a
 * scripted FakeReservation and examine the failure, its journal entries and how the reservation
 * was settled. The later ones run launch_overlay_task against a real LifecycleService, mostly on a
 * thread of its own, and judge it by the lifecycle's snapshot. A launch must be begun on the
 * lifecycle first, since that yields the stop handle the task takes, and the task must have
 * returned before the final snapshot is read. The overlays are real processes, while a FakeClock
 * can hold their stop deadline still.
 */
#include "launch/launch_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "fake_reservation.h"
#include "launch_fixture.h"
#include "support/waits.h"
#include "os/file_system.h"
#include "process/autostart.h"
#include "process/config_home.h"
#include "process/lifecycle.h"

namespace zel::launch {
namespace {

using namespace std::chrono_literals;
using records::AppLaunchCause;
using records::AppLaunchFailure;
using records::AppLaunchReason;
using records::AppLaunchStage;
using zel::testing::eventually;
using zel::testing::FakeOverlay;
using zel::testing::process_alive;

class UserLaunchTest : public LaunchTest {
 protected:
  // The overlay is captured by reference and its target is built only when the reservation asks
  // for it, so the overlay must outlive the reservation.
  std::unique_ptr<FakeReservation> reservation_for(const FakeOverlay& overlay) {
    return std::make_unique<FakeReservation>(registration_, [this, &overlay] { return target_for(overlay); });
  }
  // The overlay's stop deadline runs on `stop_clock`.
  StartChild start_child(const ::zel::Clock& stop_clock = SystemClock::instance()) {
    return [this, &stop_clock](PreparedTarget prepared, std::shared_ptr<LaunchRegistration> registration) {
      const char* none[] = {nullptr};
      return OverlayChild::create(*spawner_, std::move(prepared.target), std::move(registration),
                                  std::move(prepared.working_directory), *overlay_environment(none), stop_clock);
    };
  }
};

TEST_F(UserLaunchTest, EachFailedStepFailsWithItsReasonCauseAndStageAndLeavesNothingRunning) {
  // Each script spoils one thing in a reservation that would otherwise go through. The numbers
  // choose which check fails: a refusal at 1 ends the launch at Reservation, at 3 at ChildCreate
  // and at 4 at ChildResume, while a deadline passing at 1 ends it at Custody, at 2 at ChildCreate
  // and at 3 or 4 at ChildResume.
  const struct {
    const char* name;
    std::function<void(FakeReservation&)> script;
    AppLaunchReason reason;
    AppLaunchCause cause;
    AppLaunchStage stage;
  } cases[] = {
      {"other services", [](FakeReservation& r) { r.same_services = false; }, AppLaunchReason::Interrupted,
       AppLaunchCause::Unknown, AppLaunchStage::Reservation},
      {"admission refused", [](FakeReservation& r) { r.refused_at = 1; }, AppLaunchReason::Interrupted,
       AppLaunchCause::Conflict, AppLaunchStage::Reservation},
      {"product gone", [](FakeReservation& r) { r.listed = false; }, AppLaunchReason::BuildUnavailable,
       AppLaunchCause::Unknown, AppLaunchStage::Custody},
      {"deadline at custody", [](FakeReservation& r) { r.deadline_passes_at = 1; },
       AppLaunchReason::StartupUnavailable, AppLaunchCause::Deadline, AppLaunchStage::Custody},
      {"deadline at child creation", [](FakeReservation& r) { r.deadline_passes_at = 2; },
       AppLaunchReason::Interrupted, AppLaunchCause::Deadline, AppLaunchStage::ChildCreate},
      {"admission refused at child creation",
       [](FakeReservation& r) {
         // With the refusal set, its outcome shows up as the failure's cause; the case above that
         // leaves it alone expects Conflict.
         r.refused_at = 3;
         r.refusal = InstallOutcome::Storage;
       },
       AppLaunchReason::Interrupted, AppLaunchCause::Storage, AppLaunchStage::ChildCreate},
      {"deadline at resume", [](FakeReservation& r) { r.deadline_passes_at = 3; },
       AppLaunchReason::StartupUnavailable, AppLaunchCause::Deadline, AppLaunchStage::ChildResume},
      {"check refused before the resume",
       [](FakeReservation& r) {
         // The fourth check comes after the child was created, so this failure also has a process
         // to clear away.
         r.refused_at = 4;
         r.refusal = InstallOutcome::RepairRequired;
       },
       AppLaunchReason::Interrupted, AppLaunchCause::RepairRequired, AppLaunchStage::ChildResume},
      {"deadline at the final check", [](FakeReservation& r) { r.deadline_passes_at = 4; },
       AppLaunchReason::OriginalProcessExited, AppLaunchCause::Deadline, AppLaunchStage::ChildResume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registration_ = std::make_shared<RecordingRegistration>();
    FakeOverlay overlay(home_.root() / c.name, "hang");
    auto reservation = reservation_for(overlay);
    c.script(*reservation);
    std::optional<pid_t> started;
    // Wraps the starter to note the pid as the child passes through, because a failed launch
    // returns no session to ask for it. Cases that fail before child creation leave it empty.
    auto launched = launch_overlay(*reservation, [&, start = start_child()](auto prepared, auto registration) {
      auto child = start(std::move(prepared), std::move(registration));
      if (child) started = child->pid();
      return child;
    });
    ASSERT_TRUE(std::holds_alternative<AppLaunchFailure>(launched));
    const auto& failure = std::get<AppLaunchFailure>(launched);
    EXPECT_EQ(failure.reason, c.reason);
    ASSERT_TRUE(failure.diagnostic.has_value());
    EXPECT_EQ(failure.diagnostic->cause, c.cause);
    EXPECT_EQ(failure.diagnostic->stage, c.stage);
    // Holds for every case, including those where no process was created: nothing of the launch
    // remains either way.
    EXPECT_TRUE(failure.original_drained);
    // However far the launch got, its reservation is settled exactly once.
    ASSERT_EQ(reservation->log->settles.size(), 1u);
    // Two entries in one append: the failure, then the clean-up that drained the reservation.
    ASSERT_EQ(reservation->log->journal_calls.size(), 1u);
    const auto& entries = reservation->log->journal_calls[0];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].failure, failure);
    EXPECT_EQ(entries[1].diagnostic.stage, AppLaunchStage::Cleanup);
    EXPECT_EQ(entries[1].failure, std::nullopt);
    // A process that had started was stopped before the reservation was settled.
    if (started) {
      EXPECT_FALSE(process_alive(*started));
    }
  }
}

TEST_F(UserLaunchTest, AnExecutableReplacedAfterPreparationFailsAtChildCreationWithNoProcessLeft) {
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  auto reservation = std::make_unique<FakeReservation>(registration_, [this, &overlay] {
    LaunchTarget target = target_for(overlay);
    // The file at the path was swapped after the build was verified: the held descriptor no
    // longer matches.
    target.matches = [](int) { return false; };
    return target;
  });
  auto launched = launch_overlay(*reservation, start_child());
  ASSERT_TRUE(std::holds_alternative<AppLaunchFailure>(launched));
  const auto& failure = std::get<AppLaunchFailure>(launched);
  EXPECT_EQ(failure.reason, AppLaunchReason::StartupUnavailable);
  EXPECT_EQ(failure.diagnostic->stage, AppLaunchStage::ChildCreate);
  // Settled as never started, and the missing ready file confirms that the overlay's own code did
  // not run.
  EXPECT_EQ(reservation->log->settles, std::vector<std::string>{"unstarted"});
  EXPECT_FALSE(overlay.has_file("ready"));
}

TEST_F(UserLaunchTest, AChildThatEndedBeforeTheFinalCheckFailsAsExitedWithItsCode) {
  FakeOverlay overlay(home_.root() / "overlay", "exit 1");
  auto reservation = reservation_for(overlay);
  // The overlay ends while the reservation is checked before the final look at it.
  int checks = 0;
  auto start = start_child();
  auto launched = launch_overlay(*reservation, [&](PreparedTarget prepared, std::shared_ptr<LaunchRegistration> r) {
    auto child = start(std::move(prepared), std::move(r));
    // Counts child creations, so the expectation at the end shows that the launch made one child
    // and did not try again.
    ++checks;
    return child;
  });
  // The race is the overlay's: it may still run at the final check. Either way nothing fails
  // silently.
  if (auto* failure = std::get_if<AppLaunchFailure>(&launched)) {
    EXPECT_EQ(failure->reason, AppLaunchReason::OriginalProcessExited);
    EXPECT_EQ(failure->exit_code, 1u);
    EXPECT_EQ(failure->diagnostic->stage, AppLaunchStage::ChildResume);
  } else {
    // The overlay was still running at the final check, so the launch succeeded and its session
    // stands at the publish stage.
    EXPECT_EQ(std::get<AppSession>(launched).stage(), AppLaunchStage::Publish);
  }
  EXPECT_EQ(checks, 1);
}

// The whole task against a real lifecycle service.
class LaunchTaskTest : public UserLaunchTest {
 protected:
  void SetUp() override {
    UserLaunchTest::SetUp();
    fresh_lifecycle();
  }
  // Launches are allowed only while the game runs.
  void fresh_lifecycle() {
    // The service runs on this fixture's FakeClock, which no test advances, so time stands still
    // for it. A new service also forgets the failure and status of the previous launch.
    lifecycle_ = process::LifecycleService::create(
        std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                                     process::config_home(), std::nullopt),
        clock_);
    lifecycle_->set_dota_status(process::DotaStatus::Running);
  }

  // `original` is the fixed answer the service gets whenever it reads the user's run. `stop_clock`
  // is kept by reference and must outlive the service.
  OverlayLaunchService service(UserRunRead original = UserRunRead::Free,
                               const ::zel::Clock& stop_clock = SystemClock::instance()) {
    return OverlayLaunchService(LaunchTaskServices{[this] { return generation_; }, [original] { return original; },
                                                   start_child(stop_clock)});
  }

  // Begins the launch as the update runtime would and runs the task on a thread of its own.
  std::jthread run(OverlayLaunchService& launcher, std::unique_ptr<FakeReservation> reservation) {
    // Publishing is what moves the lifecycle to Running, so a test that waits for that status
    // knows the launch has come through.
    reservation->on_publish = [this](std::uint32_t pid) { lifecycle_->mark_overlay_running(pid); };
    auto stop = lifecycle_->begin_overlay_launch(process::LaunchRequest{});
    EXPECT_TRUE(stop.has_value());
    // Taken before the reservation moves into the thread. The log is shared, so it can still be
    // read once the task has finished with the reservation.
    reservation_ = reservation.get();
    log_ = reservation->log;
    // There are two ways to end the task: `stop` follows the lifecycle's stop_overlay, and `abort`
    // is the thread's own token, set by request_stop(). The launcher is captured by reference, so
    // it has to be declared before the returned thread; the jthread's destructor then requests a
    // stop and joins while the launcher still exists.
    return std::jthread([&launcher, this, stop = *stop, reservation = std::move(reservation)](std::stop_token abort) mutable {
      launcher.launch_overlay_task(lifecycle_, stop, std::move(reservation), abort);
    });
  }
  // Polls, because the status is changed from the task's thread; false means it did not come in
  // time.
  bool settled_as(records::OverlayStatus status) {
    return eventually([&] { return lifecycle_->lifecycle_snapshot().overlay_status == status; });
  }

  // Hides the base class's clock_ pointer. This one drives the lifecycle service only, while the
  // overlay's stop is timed by the clock passed to service(). It is declared before lifecycle_ so
  // that it is destroyed after it.
  FakeClock clock_;
  std::shared_ptr<process::LifecycleService> lifecycle_;
  std::shared_ptr<Watch<std::uint64_t>> generation_ = std::make_shared<Watch<std::uint64_t>>(1);
  // Valid while the task runs.
  FakeReservation* reservation_ = nullptr;
  std::shared_ptr<ReservationLog> log_;
};

TEST_F(LaunchTaskTest, AStopBeforeTheLaunchRanReportsStoppedOrAnUndrainedUnknownEnd) {
  for (const auto original : {UserRunRead::Free, UserRunRead::NotFree}) {
    fresh_lifecycle();
    FakeOverlay overlay(home_.root() / (original == UserRunRead::Free ? "free" : "busy"), "hang");
    OverlayLaunchService launcher = service(original);
    auto reservation = reservation_for(overlay);
    auto* held = reservation.get();
    auto stop = lifecycle_->begin_overlay_launch(process::LaunchRequest{});
    ASSERT_TRUE(stop.has_value());
    lifecycle_->stop_overlay();
    // Runs on the test's own thread with the stop already requested, so the outcome depends on no
    // timing. The empty stop token can never be triggered, which leaves the lifecycle's stop as
    // the only reason to end.
    launcher.launch_overlay_task(lifecycle_, *stop, std::move(reservation), {});
    EXPECT_FALSE(overlay.has_file("ready"));
    const auto snapshot = lifecycle_->lifecycle_snapshot();
    // With the user's run free, the stop is a plain end. Otherwise the task cannot say that the
    // original is over, so it reports a failure that is not drained and, as no launch step failed,
    // carries no diagnostic.
    if (original == UserRunRead::Free) {
      EXPECT_EQ(snapshot.overlay_status, records::OverlayStatus::Stopped);
      EXPECT_EQ(snapshot.last_launch_failure, std::nullopt);
    } else {
      ASSERT_TRUE(snapshot.last_launch_failure.has_value());
      EXPECT_EQ(snapshot.last_launch_failure->reason, AppLaunchReason::OriginalCompletionUnknown);
      EXPECT_FALSE(snapshot.last_launch_failure->original_drained);
      EXPECT_EQ(snapshot.last_launch_failure->diagnostic, std::nullopt);
    }
    (void)held;
    registration_ = std::make_shared<RecordingRegistration>();
  }
}

TEST_F(LaunchTaskTest, AnOverlayEndingWithinTheDeadlineIsStoppedCleanlyAndAnotherLaunchIsAllowed) {
  FakeOverlay overlay(home_.root() / "overlay", "term-exit 1000");
  // The stop deadline stands still: the overlay's end, a second after the request, comes first
  // however slow the machine.
  FakeClock stop_clock;
  OverlayLaunchService launcher = service(UserRunRead::Free, stop_clock);
  auto task = run(launcher, reservation_for(overlay));
  ASSERT_TRUE(settled_as(records::OverlayStatus::Running));
  const auto pid = overlay.wait_pid();
  ASSERT_TRUE(pid.has_value());
  lifecycle_->stop_overlay();
  task.join();
  const auto snapshot = lifecycle_->lifecycle_snapshot();
  EXPECT_EQ(snapshot.overlay_status, records::OverlayStatus::Stopped);
  EXPECT_EQ(snapshot.last_launch_failure, std::nullopt);
  EXPECT_TRUE(snapshot.can_request_launch);
  EXPECT_FALSE(process_alive(*pid));
  // Settled as a session, unlike the "unstarted" of a launch that failed before its overlay ran.
  EXPECT_EQ(log_->settles, std::vector<std::string>{"session"});
}

TEST_F(LaunchTaskTest, AnOverlayIgnoringTheStopIsKilledAtTheDeadlineAndItsBuildIsFreeOnceItIsGone) {
  FakeOverlay overlay(home_.root() / "overlay", "ignore-term");
  FakeClock stop_clock;
  OverlayLaunchService launcher = service(UserRunRead::Free, stop_clock);
  auto task = run(launcher, reservation_for(overlay));
  ASSERT_TRUE(settled_as(records::OverlayStatus::Running));
  const auto pid = overlay.wait_pid();
  ASSERT_TRUE(pid.has_value());
  lifecycle_->stop_overlay();
  // The stop has begun: the original is ending, and the clock's next look fixes the deadline
  // (the clock has not moved since the start).
  ASSERT_TRUE(eventually([&] { return std::ranges::count(registration_->writes(), UserRunState::Stopping) > 0; }));
  // Counted after Stopping was seen, so one more read proves that the deadline is fixed. Were the
  // clock moved before that, the deadline would be reckoned from the later time and the advances
  // below would fall short of it.
  const int stop_began = stop_clock.steady_reads();
  ASSERT_TRUE(eventually([&] { return stop_clock.steady_reads() > stop_began; }));
  // Just short of the 3 s deadline the overlay is left running, however often the stop looks.
  stop_clock.advance(kStopDeadline - 1ms);
  const int moved = stop_clock.steady_reads();
  // Two further reads mean that the stop has looked at the new time and gone round again. Checking
  // straight after the advance could pass simply because the stop had not looked yet.
  ASSERT_TRUE(eventually([&] { return stop_clock.steady_reads() >= moved + 2; }));
  EXPECT_TRUE(process_alive(*pid));
  // At the deadline it is killed.
  stop_clock.advance(1ms);
  // Dying takes real time whatever the fake clock says, so this waits on the steady clock, with 60
  // s as an upper limit.
  ASSERT_TRUE(zel::testing::wait_process_ended(*pid, std::chrono::steady_clock::now() + 60s));
  task.join();
  const auto snapshot = lifecycle_->lifecycle_snapshot();
  // The stop had to kill: a failure that says so, which holds back no launch.
  ASSERT_TRUE(snapshot.last_launch_failure.has_value());
  EXPECT_EQ(snapshot.last_launch_failure->reason, AppLaunchReason::OriginalProcessExited);
  EXPECT_TRUE(snapshot.last_launch_failure->original_drained);
  EXPECT_EQ(snapshot.overlay_status, records::OverlayStatus::Unavailable);
  EXPECT_FALSE(log_->abandoned);
}

TEST_F(LaunchTaskTest, AnOverlayEndingOnItsOwnIsNoticedAndJudgedByItsStatus) {
  const struct {
    const char* behaviour;
    // Empty where the status counts as a normal end: 90 does, while 1 is a failure that must carry
    // its code.
    std::optional<std::uint32_t> failed_with;
  } cases[] = {{"exit 90", std::nullopt}, {"exit 1", 1u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    registration_ = std::make_shared<RecordingRegistration>();
    fresh_lifecycle();
    FakeOverlay overlay(home_.root() / c.behaviour, c.behaviour);
    OverlayLaunchService launcher = service();
    // The overlay may end before it is published; then the launch itself fails as exited.
    auto task = run(launcher, reservation_for(overlay));
    // Nobody asks for a stop here, so the join returns only because the task noticed the overlay's
    // end by itself.
    task.join();
    const auto snapshot = lifecycle_->lifecycle_snapshot();
    if (!c.failed_with) {
      // A failure is accepted for status 90 only when the overlay ended before the launch was
      // complete. A diagnostic at stage Running would mean that the normal end of a published
      // overlay had been judged a failure.
      if (snapshot.last_launch_failure) {
        EXPECT_EQ(snapshot.last_launch_failure->reason, AppLaunchReason::OriginalProcessExited);
        EXPECT_NE(snapshot.last_launch_failure->diagnostic->stage, AppLaunchStage::Running);
      } else {
        EXPECT_EQ(snapshot.overlay_status, records::OverlayStatus::Stopped);
      }
      continue;
    }
    // Status 1 fails on both paths, whether the overlay ended during the launch or after it was
    // published, so no distinction is needed.
    ASSERT_TRUE(snapshot.last_launch_failure.has_value());
    EXPECT_EQ(snapshot.last_launch_failure->reason, AppLaunchReason::OriginalProcessExited);
    EXPECT_EQ(snapshot.last_launch_failure->exit_code, *c.failed_with);
    EXPECT_TRUE(snapshot.last_launch_failure->original_drained);
  }
}

TEST_F(LaunchTaskTest, AnAbortedTaskEndsTheOverlaysWholeJobAndReportsNothing) {
  FakeOverlay overlay(home_.root() / "overlay", "child");
  OverlayLaunchService launcher = service();
  auto task = run(launcher, reservation_for(overlay));
  ASSERT_TRUE(settled_as(records::OverlayStatus::Running));
  const auto main = overlay.wait_pid();
  const auto helper = overlay.wait_pid("helper");
  // Both pids are needed before the abort, since the helper is a second process that must go along
  // with the main one.
  ASSERT_TRUE(main && helper);
  // Triggers the thread's own token and not the lifecycle's stop, so the lifecycle is not told of
  // any ending.
  task.request_stop();
  task.join();
  EXPECT_FALSE(process_alive(*main));
  EXPECT_FALSE(process_alive(*helper));
  // Running is simply the last status the lifecycle received; an aborted task leaves it as it was.
  EXPECT_EQ(lifecycle_->lifecycle_snapshot().overlay_status, records::OverlayStatus::Running);
  EXPECT_EQ(lifecycle_->lifecycle_snapshot().last_launch_failure, std::nullopt);
}

TEST_F(LaunchTaskTest, ASignOutWhileTheOverlayRunsEndsItAsInterrupted) {
  FakeOverlay overlay(home_.root() / "overlay", "term-exit 0");
  OverlayLaunchService launcher = service();
  auto reservation = reservation_for(overlay);
  auto task = run(launcher, std::move(reservation));
  ASSERT_TRUE(settled_as(records::OverlayStatus::Running));
  // The sign-in service's generation channel closes: the launch has lost its footing.
  generation_->close();
  task.join();
  const auto snapshot = lifecycle_->lifecycle_snapshot();
  ASSERT_TRUE(snapshot.last_launch_failure.has_value());
  EXPECT_EQ(snapshot.last_launch_failure->reason, AppLaunchReason::Interrupted);
  // The closed channel appears as the cause Unavailable. The overlay is still stopped before the
  // failure is reported, which is why it counts as drained.
  EXPECT_EQ(snapshot.last_launch_failure->diagnostic->cause, AppLaunchCause::Unavailable);
  EXPECT_TRUE(snapshot.last_launch_failure->original_drained);
}

}  // namespace
}  // namespace zel::launch
