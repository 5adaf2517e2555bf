#include "launch/app_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "launch_fixture.h"
#include "support/waits.h"

namespace zel::launch {
namespace {

using namespace std::chrono_literals;
using records::AppLaunchCause;
using records::AppLaunchFailure;
using records::AppLaunchReason;
using records::AppLaunchStage;
using zel::testing::FakeOverlay;
using zel::testing::process_alive;

class AppSessionTest : public LaunchTest {
 protected:
  AppSession session_for(const FakeOverlay& overlay) {
    AppSession session(start(overlay), records::AttemptId{}, Clock::now());
    session.set_running();
    return session;
  }

  SessionEndSinks sinks() {
    return SessionEndSinks{[this](std::span<const records::AppEvent> entries) {
                             journal_calls_.emplace_back(entries.begin(), entries.end());
                           },
                           [this](const records::InstalledIdentity& identity) -> Result<void, AppLaunchCause> {
                             settled_.push_back(identity.product_id);
                             if (settle_fails_) return unexpected(AppLaunchCause::Storage);
                             return {};
                           }};
  }

  // None of them runs, and soon not even a zombie is left: the ended processes are reaped. (The
  // end is reported as soon as none runs; the keeper's reaping follows.)
  bool job_gone(const std::vector<pid_t>& pids) {
    std::string buffer;
    return std::ranges::none_of(pids, process_alive) && zel::testing::eventually([&] {
             return std::ranges::none_of(
                 pids, [&](pid_t pid) { return os::read_process_entry(os::kProcRoot, pid, buffer).has_value(); });
           });
  }

  // A stop that had to kill: a failure that says so (the overlay's processes ended by the kill at
  // the deadline), with the build free again once nothing of the job was left, and journalled as
  // such, the clean-up after it without a failure.
  void expect_killed_and_drained(const std::optional<AppLaunchFailure>& failure) {
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->reason, AppLaunchReason::OriginalProcessExited);
    EXPECT_TRUE(failure->original_drained);
    ASSERT_TRUE(failure->diagnostic.has_value());
    EXPECT_EQ(failure->diagnostic->stage, AppLaunchStage::Running);
    EXPECT_EQ(failure->diagnostic->cause, AppLaunchCause::Deadline);
    EXPECT_EQ(settled_, std::vector<std::string>{"corvane-overlay"});
    EXPECT_EQ(registration_->last(), UserRunState::Idle);
    ASSERT_EQ(journal_calls_.size(), 1u);
    ASSERT_EQ(journal_calls_[0].size(), 2u);
    EXPECT_EQ(journal_calls_[0][0].failure, failure);
    EXPECT_EQ(journal_calls_[0][1].diagnostic.stage, AppLaunchStage::Cleanup);
    EXPECT_EQ(journal_calls_[0][1].failure, std::nullopt);
  }

  std::vector<std::vector<records::AppEvent>> journal_calls_;
  std::vector<std::string> settled_;
  bool settle_fails_ = false;
};

TEST_F(AppSessionTest, AnOverlayThatIgnoresTheStopIsKilledOnceTheDeadlineHasPassed) {
  FakeClock fake;
  clock_ = &fake;
  FakeOverlay overlay(home_.root() / "overlay", "ignore-term");
  AppSession session = session_for(overlay);
  const std::vector<pid_t> job = session.child()->job_processes();
  ASSERT_FALSE(job.empty());

  // The stop is asked for, and its deadline fixed, before the clock moves.
  ASSERT_TRUE(session.shutdown().has_value());
  fake.advance(kStopDeadline - 1ms);
  auto watched = std::async(std::launch::async,
                            [&] { return session.terminal_watch(SessionEndReason::StopRequested, sinks()); });
  // Short of the deadline the overlay is left to end itself, however long that takes.
  EXPECT_EQ(watched.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(std::ranges::all_of(job, process_alive));
  fake.advance(1ms);
  const auto failure = watched.get();
  EXPECT_TRUE(job_gone(job));
  // (Its exit code, the kill's, is there when the keeper told it before the end was reported.)
  expect_killed_and_drained(failure);
}

TEST_F(AppSessionTest, AnOverlayThatEndsWithinTheDeadlineIsNotKilledAndReleasesItsBuild) {
  // The deadline stands still: the overlay's end, a second after the request, comes first
  // however slow the machine.
  FakeClock fake;
  clock_ = &fake;
  FakeOverlay overlay(home_.root() / "overlay", "term-exit 1000");
  AppSession session = session_for(overlay);
  const std::vector<pid_t> job = session.child()->job_processes();

  const auto failure = session.terminal_watch(SessionEndReason::StopRequested, sinks());
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(session.child()->exit_code(), 0u);  // its own exit, not a kill
  EXPECT_TRUE(job_gone(job));
  EXPECT_EQ(settled_, std::vector<std::string>{"corvane-overlay"});
  const auto writes = registration_->writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), UserRunState::Running);
  EXPECT_EQ(writes.back(), UserRunState::Idle);
  EXPECT_EQ(std::ranges::find(writes, UserRunState::Unknown), writes.end());
  ASSERT_EQ(journal_calls_.size(), 1u);
  ASSERT_EQ(journal_calls_[0].size(), 1u);
  EXPECT_EQ(journal_calls_[0][0].diagnostic.stage, AppLaunchStage::Cleanup);
  EXPECT_EQ(journal_calls_[0][0].diagnostic.cause, AppLaunchCause::Unknown);
  EXPECT_EQ(journal_calls_[0][0].failure, std::nullopt);
}

TEST_F(AppSessionTest, AnOverlayEndingOnItsOwnFailsUnlessWithTheOrderlyStatus) {
  const struct {
    const char* behaviour;
    std::optional<AppLaunchReason> reason;
    std::optional<std::uint32_t> code;
  } cases[] = {
      {"exit 90", std::nullopt, 90u},
      {"exit 1", AppLaunchReason::OriginalProcessExited, 1u},
      {"exit 0", AppLaunchReason::OriginalProcessExited, 0u},
      {"segv", AppLaunchReason::OriginalProcessExited, os::kSignalExitFlag | SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    journal_calls_.clear();
    registration_ = std::make_shared<RecordingRegistration>();
    FakeOverlay overlay(home_.root() / c.behaviour, c.behaviour);
    AppSession session = session_for(overlay);
    ASSERT_EQ(session.child()->wait(60s), ChildWait::Exited);
    const auto failure = session.terminal_watch(SessionEndReason::ChildExited, sinks());
    ASSERT_EQ(journal_calls_.size(), 1u);
    const auto& entries = journal_calls_[0];
    if (!c.reason) {
      EXPECT_EQ(failure, std::nullopt);
      ASSERT_EQ(entries.size(), 1u);
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->reason, *c.reason);
    EXPECT_EQ(failure->exit_code, c.code);
    EXPECT_TRUE(failure->original_drained);
    ASSERT_TRUE(failure->diagnostic.has_value());
    EXPECT_EQ(failure->diagnostic->stage, AppLaunchStage::Running);
    // Two entries in one append: the failure, then the clean-up.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].failure, failure);
    EXPECT_EQ(entries[1].diagnostic.stage, AppLaunchStage::Cleanup);
    EXPECT_EQ(entries[1].failure, std::nullopt);
  }
}

TEST_F(AppSessionTest, AGrandchildOutlivingTheDeadlineIsKilledAndTheBuildIsFreeOnceItIsGone) {
  FakeClock fake;
  clock_ = &fake;
  FakeOverlay overlay(home_.root() / "overlay", "grandchild");
  AppSession session = session_for(overlay);
  const auto helper = overlay.wait_pid("helper");
  ASSERT_TRUE(helper.has_value());
  // The main process's end fixes the deadline; the grandchild is still there when it passes.
  ASSERT_EQ(session.child()->wait(60s), ChildWait::Exited);
  fake.advance(kStopDeadline);
  ASSERT_TRUE(process_alive(*helper));

  const auto failure = session.terminal_watch(SessionEndReason::ChildExited, sinks());
  EXPECT_TRUE(job_gone({*helper}));
  EXPECT_TRUE(session.child()->job_processes().empty());
  // The orderly exit itself is no failure; the kill its grandchild needed is.
  expect_killed_and_drained(failure);
  EXPECT_EQ(failure->exit_code, 90u);
}

// The job's keeper stopped while a member forks every few milliseconds: the keeper never answers
// the kill, so the launcher ends the job itself, whether the job is a cgroup or its keeper alone
// holds it. The end is reported only once nothing of the job lives, not after a single look that a
// fork may have outrun.
TEST_F(AppSessionTest, AStoppedKeepersJobIsWhollyEndedBeforeItsEndIsReported) {
  for (const bool cgroups : {true, false}) {
    SCOPED_TRACE(cgroups ? "in a cgroup" : "held by its keeper");
    auto started = os::ProcessSpawner::start({}, os::SpawnerOptions{cgroups});
    ASSERT_TRUE(started.has_value());
    spawner_ = *started;
    FakeClock fake;
    clock_ = &fake;
    journal_calls_.clear();
    settled_.clear();
    registration_ = std::make_shared<RecordingRegistration>();
    FakeOverlay overlay(home_.root() / (cgroups ? "cgroup" : "keeper"), "swarm");
    AppSession session = session_for(overlay);
    ASSERT_TRUE(overlay.wait_pid("helper").has_value());
    ASSERT_TRUE(zel::testing::wait_file_exists(overlay.folder() / "chain", zel::testing::in(60s)));
    std::string buffer;
    const auto main_process = os::read_process_entry(os::kProcRoot, session.child()->pid(), buffer);
    ASSERT_TRUE(main_process.has_value());
    const pid_t keeper = main_process->parent;
    struct Cleanup {
      const FakeOverlay& overlay;
      pid_t keeper;
      ~Cleanup() {
        zel::testing::end_all_running(overlay.path());
        if (process_alive(keeper)) ::kill(keeper, SIGKILL);
      }
    } cleanup{overlay, keeper};
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);

    ASSERT_TRUE(session.shutdown().has_value());
    fake.advance(kStopDeadline);
    const auto failure = session.terminal_watch(SessionEndReason::StopRequested, sinks());
    EXPECT_EQ(zel::testing::processes_running(overlay.path()), std::vector<pid_t>{});
    expect_killed_and_drained(failure);
    // The stopped keeper never told how the main process ended.
    EXPECT_EQ(failure->exit_code, std::nullopt);
  }
}

TEST_F(AppSessionTest, ALostReservationOrAFailedSettleIsAFailureEvenAfterACleanStop) {
  {
    FakeOverlay overlay(home_.root() / "lost", "term-exit 0");
    AppSession session = session_for(overlay);
    const auto failure = session.terminal_watch(SessionEndReason::ReservationLost, sinks());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->reason, AppLaunchReason::Interrupted);
    EXPECT_TRUE(failure->original_drained);
    EXPECT_EQ(failure->diagnostic->cause, AppLaunchCause::Unavailable);
  }
  {
    settle_fails_ = true;
    journal_calls_.clear();
    registration_ = std::make_shared<RecordingRegistration>();
    FakeOverlay overlay(home_.root() / "unsettled", "term-exit 0");
    AppSession session = session_for(overlay);
    const auto failure = session.terminal_watch(SessionEndReason::StopRequested, sinks());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->reason, AppLaunchReason::OriginalCompletionUnknown);
    EXPECT_FALSE(failure->original_drained);
    EXPECT_EQ(failure->diagnostic->cause, AppLaunchCause::Storage);
  }
}

TEST_F(AppSessionTest, ASecondShutdownKeepsTheFirstDeadlineAndAsksOnce) {
  FakeOverlay overlay(home_.root() / "overlay", "ignore-term");
  AppSession session = session_for(overlay);
  const auto first = session.shutdown();
  const auto second = session.shutdown();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
  EXPECT_EQ(session.child()->stop_answer(), StopAnswer::Acknowledged);
}

TEST_F(AppSessionTest, StoppingAFailedAttemptNowHandsBackTheReleasedBuildWhenTheEndIsConfirmed) {
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  AppSession session = session_for(overlay);
  const std::vector<pid_t> job = session.child()->job_processes();
  auto stopped = std::move(session).stop_now();
  ASSERT_TRUE(std::holds_alternative<records::InstalledIdentity>(stopped));
  EXPECT_EQ(std::get<records::InstalledIdentity>(stopped).product_id, "corvane-overlay");
  EXPECT_TRUE(job_gone(job));
}

TEST(DiagnosticElapsedTest, IsCappedAtOneDay) {
  const auto start = Clock::time_point{};
  EXPECT_EQ(diagnostic_elapsed(start, start + 1500ms), 1500u);
  EXPECT_EQ(diagnostic_elapsed(start, start + std::chrono::hours(25)), 86'400'000u);
  EXPECT_EQ(diagnostic_elapsed(start + 1s, start), 0u);
}

}  // namespace
}  // namespace zel::launch
