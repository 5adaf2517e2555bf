#include "process/dota_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/clock.h"
#include "os/file_system.h"
#include "process/config_home.h"
#include "support/named_process.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using zel::testing::NamedProcess;

TEST(DotaProcessNameTest, MatchesTheGamesNameInAnyLetterCaseAndNothingElse) {
  for (const char* name : {"dota2", "dota2.exe", "DOTA2.EXE", "Dota2.Exe", "DoTa2"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_dota_process_name(name));
  }
  for (const char* name : {"dota2.exe.old", "dota2x", "dota", "dota2.ex", " dota2", "dota2 ", "", "xdota2.exe"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_dota_process_name(name));
  }
}

// A process list that shows only the processes a test chose: links to their real /proc
// entries, so other tests running at the same time cannot be seen.
class ChosenProcesses {
 public:
  explicit ChosenProcesses(const fs::path& root) : root_(root) { fs::create_directories(root_); }
  void show(pid_t pid) { fs::create_directory_symlink("/proc/" + std::to_string(pid), root_ / std::to_string(pid)); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(DotaProcessStatusTest, SeesARunningGameByItsProcessNameAndSkipsProcessesThatEnded) {
  zel::testing::TempHome home;
  struct Case {
    const char* name;
    DotaStatus expected;
  };
  const Case cases[] = {
      {"dota2", DotaStatus::Running},           {"DOTA2.EXE", DotaStatus::Running},
      {"dota2.exe", DotaStatus::Running},       {"dota2.exe.old", DotaStatus::NotRunning},
      {"dota", DotaStatus::NotRunning},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChosenProcesses list(home.root() / ("proc" + std::to_string(index++)));
    // Processes that end while the list is read: one already reaped, one whose entry lost its name.
    NamedProcess gone("dota2");
    list.show(gone.pid());
    gone.end();
    fs::create_directory(list.root() / "999999");
    NamedProcess child(c.name);
    list.show(child.pid());
    EXPECT_EQ(dota_process_status(list.root()), c.expected);
  }
  EXPECT_EQ(dota_process_status(home.root() / "no-such-list"), DotaStatus::Unavailable);
}

TEST(DotaProcessStatusTest, FindsTheGameAmongAllProcesses) {
  NamedProcess game("dota2");
  EXPECT_EQ(dota_process_status(), DotaStatus::Running);
}

// The user who runs nobody's processes, as another local user would.
constexpr uid_t kOtherUser = 65534;

// A game of another local user, or `nullopt` when this test may not run one.
std::optional<NamedProcess> other_users_game() {
  if (::geteuid() == kOtherUser) return std::nullopt;
  try {
    return std::optional<NamedProcess>(std::in_place, "dota2", kOtherUser);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

TEST(DotaProcessStatusTest, AnotherUsersGameIsNotThisUsersGame) {
  zel::testing::TempHome home;
  auto theirs = other_users_game();
  if (!theirs) GTEST_SKIP() << "running a process as another user takes the privilege to switch users";
  ChosenProcesses list(home.root() / "proc");
  list.show(theirs->pid());
  EXPECT_EQ(dota_process_status(list.root()), DotaStatus::NotRunning);
  NamedProcess ours("dota2");
  list.show(ours.pid());
  EXPECT_EQ(dota_process_status(list.root()), DotaStatus::Running);
}

TEST(DotaProcessStatusTest, AmongAllProcessesOnlyThisUsersGameCounts) {
  if (::getenv("ZEL_PRIVATE_PIDS") == nullptr)
    GTEST_SKIP() << "without a process list of its own this test would see other tests' games";
  auto theirs = other_users_game();
  if (!theirs) GTEST_SKIP() << "running a process as another user takes the privilege to switch users";
  EXPECT_EQ(dota_process_status(), DotaStatus::NotRunning);
  NamedProcess ours("DOTA2.EXE");
  EXPECT_EQ(dota_process_status(), DotaStatus::Running);
}

// Never admits: the monitor thread's test is about scanning, not launching.
class ClosedGate : public LaunchGate {
 public:
  std::unique_ptr<LaunchAdmission> update_runtime_admit_launch() override { return nullptr; }
  std::optional<StopReceiver> update_runtime_gate_launch(const std::shared_ptr<LifecycleService>&,
                                                         LaunchRequest) override {
    return std::nullopt;
  }
};

TEST(DotaMonitorThreadTest, SeesTheGameWithinOnePeriodAndStopsPromptly) {
  zel::testing::TempHome home;
  auto settings = std::make_shared<AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                                      config_home(), std::nullopt);
  auto lifecycle = LifecycleService::create(settings, SystemClock::instance());
  ChosenProcesses list(home.root() / "proc");
  auto gate = std::make_shared<ClosedGate>();
  auto monitor = std::make_shared<DotaMonitor>(
      lifecycle, LaunchContext{}, [gate] { return gate; }, [root = list.root()] { return dota_process_status(root); });
  auto thread = start_dota_monitor_thread(monitor);
  ASSERT_TRUE(thread.has_value());

  NamedProcess game("dota2");
  list.show(game.pid());
  const auto began = Steady::now();
  while (lifecycle->lifecycle_snapshot().dota_status != DotaStatus::Running && Steady::now() - began < 3s)
    std::this_thread::sleep_for(5ms);
  const auto took = Steady::now() - began;
  EXPECT_EQ(lifecycle->lifecycle_snapshot().dota_status, DotaStatus::Running);
  // One pass is the scan plus 750 to about 850 ms of waiting.
  EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  const auto stopping = Steady::now();
  thread->stop_and_join();
  EXPECT_LT(Steady::now() - stopping, 500ms);
}

}  // namespace
}  // namespace zel::process
