#include "process/dota_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

#include "core/clock.h"
#include "os/file_system.h"
#include "process/config_home.h"
#include "support/changing_process.h"
#include "support/named_process.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// The monitor's kept scan over the test's own process list, pass by pass: the game started, a
// known process exec'd into it or renamed to it, the game renamed away or ended. The monitor's
// scanner reads every known name at every pass, so each change shows at the next pass; a scanner
// that shares the reads out over several passes shows an exec or rename into the game within those
// passes, and the game's end or new name still at the next pass.
TEST(DotaKeptScanTest, EachChangeShowsByTheNextPassOrIntoTheGameWithinTheSpread) {
  if (::getenv("ZEL_PRIVATE_PIDS") == nullptr)
    GTEST_SKIP() << "without a process list of its own this test would see other tests' games";
  zel::testing::TempHome home;
  // A program started through a file of the game's name gets that name, as the game does.
  const fs::path game = home.root() / "dota2";
  fs::create_symlink("/bin/sleep", game);
  using zel::testing::ChangingProcess;
  using Change = std::function<void(std::optional<ChangingProcess>&)>;
  struct Case {
    const char* what;
    const char* first_name;  // of the process there before the change; none when null
    Change change;
    DotaStatus before, after;
  };
  const Case cases[] = {
      {"the game started", nullptr, [](auto& p) { p.emplace("dota2"); }, DotaStatus::NotRunning, DotaStatus::Running},
      {"exec'd into the game", "zel-wrapper", [&](auto& p) { p->exec(game); }, DotaStatus::NotRunning,
       DotaStatus::Running},
      {"renamed to the game", "zel-wrapper", [](auto& p) { p->rename("DOTA2.EXE"); }, DotaStatus::NotRunning,
       DotaStatus::Running},
      {"the game renamed away", "dota2", [](auto& p) { p->rename("dota2.exe.old"); }, DotaStatus::Running,
       DotaStatus::NotRunning},
      {"the game ended", "dota2.exe", [](auto& p) { p->end(); }, DotaStatus::Running, DotaStatus::NotRunning},
  };
  constexpr unsigned kShared = 16;
  for (const unsigned every : {os::ProcessScanOptions{}.spread, kShared}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", names read every " << every << " passes");
      std::optional<ChangingProcess> process;
      if (c.first_name) process.emplace(c.first_name);
      os::ProcessNameScanner scanner(os::kProcRoot, {.age_share = 0, .spread = every});
      for (unsigned pass = 0; pass < kShared; ++pass) EXPECT_EQ(dota_process_status(scanner), c.before);
      c.change(process);
      const bool by_next_pass = every == 1 || c.before == DotaStatus::Running || !c.first_name;
      unsigned passes = 1;
      while (dota_process_status(scanner) != c.after && passes < kShared) ++passes;
      EXPECT_EQ(dota_process_status(scanner), c.after);
      if (by_next_pass) {
        EXPECT_EQ(passes, 1u);
      }
    }
  }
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

// The monitor thread over the test's process list, with its passes counted: how many began, how
// many ended, and which one first found the game.
class DotaMonitorThreadTest : public ::testing::Test {
 protected:
  struct Passes {
    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0;
    int ended = 0;
    int first_seen = 0;  // 0 while no pass has found the game

    // Waits until `done` holds over the counts (under the lock); false after a deadline no pass
    // outlasts even on a loaded machine.
    template <class Done>
    bool wait(Done done) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 60s, [&] { return done(*this); });
    }
  };

  // The monitor's passes over the test's chosen processes, or with `scan` (the monitor's own).
  std::optional<os::BackgroundThread> start(std::chrono::nanoseconds period = kDotaMonitorPeriod,
                                            DotaMonitor::Scan scan = {}) {
    if (!scan) scan = [root = list_.root()] { return dota_process_status(root); };
    auto monitor = std::make_shared<DotaMonitor>(
        lifecycle_, LaunchContext{}, [gate = gate_] { return gate; },
        [passes = passes_, scan = std::move(scan)] {
          int pass = 0;
          {
            std::lock_guard lock(passes->mutex);
            pass = ++passes->begun;
          }
          const DotaStatus status = scan();
          {
            std::lock_guard lock(passes->mutex);
            if (status == DotaStatus::Running && passes->first_seen == 0) passes->first_seen = pass;
            ++passes->ended;
          }
          passes->changed.notify_all();
          return status;
        });
    auto thread = start_dota_monitor_thread(std::move(monitor), period);
    if (!thread) return std::nullopt;
    return std::move(*thread);
  }

  zel::testing::TempHome home_;
  std::shared_ptr<LifecycleService> lifecycle_ = LifecycleService::create(
      std::make_shared<AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(), config_home(),
                                          std::nullopt),
      SystemClock::instance());
  ChosenProcesses list_{home_.root() / "proc"};
  std::shared_ptr<ClosedGate> gate_ = std::make_shared<ClosedGate>();
  std::shared_ptr<Passes> passes_ = std::make_shared<Passes>();
};

TEST_F(DotaMonitorThreadTest, ThePassAfterTheGameStartsSeesIt) {
  auto thread = start();
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(passes_->wait([](const Passes& p) { return p.ended >= 1; }));

  // Shown after a whole pass without it: only a later pass can find it, and the very next one does.
  NamedProcess game("dota2");
  list_.show(game.pid());
  int begun_before = 0;
  {
    std::lock_guard lock(passes_->mutex);
    begun_before = passes_->begun;
  }
  // The thread reports a pass before it begins the next: once a pass after the finding one has
  // ended, the lifecycle has the finding.
  ASSERT_TRUE(passes_->wait([](const Passes& p) { return p.first_seen != 0 && p.ended > p.first_seen; }));
  EXPECT_EQ(lifecycle_->lifecycle_snapshot().dota_status, DotaStatus::Running);
  std::lock_guard lock(passes_->mutex);
  EXPECT_GT(passes_->first_seen, 1);
  EXPECT_LE(passes_->first_seen, begun_before + 1);
}

// A wrapper older than 20 s (past any age at which reading its name less often would pay) runs the
// game in its place: the first pass of the monitor's own scan that begins after the exec finds it.
// The passes, not the clock, are counted: they follow each other one period apart, so this is
// detection within one period however late a loaded machine lets each pass run.
TEST_F(DotaMonitorThreadTest, AnOldProcessThatExecsIntoTheGameIsSeenByTheNextPass) {
  if (::getenv("ZEL_PRIVATE_PIDS") == nullptr)
    GTEST_SKIP() << "without a process list of its own this test would see other tests' games";
  const fs::path game = home_.root() / "dota2";
  fs::create_symlink("/bin/sleep", game);
  zel::testing::ChangingProcess wrapper("zel-wrapper");
  auto thread = start(kDotaMonitorPeriod, DotaMonitor::kept_scan());
  ASSERT_TRUE(thread.has_value());
  // Its age as the kernel counts it: its start in clock ticks since boot against the system's uptime.
  const auto age = [&] {
    std::ifstream stat("/proc/" + std::to_string(wrapper.pid()) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) fields >> field;  // to the start time, the 22nd field
    unsigned long long started = 0;
    fields >> started;
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    return std::chrono::duration<double>(uptime - static_cast<double>(started) / ::sysconf(_SC_CLK_TCK));
  };
  while (age() < 23s) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(passes_->wait([](const Passes& p) { return p.ended >= 1; }));
  EXPECT_EQ(lifecycle_->lifecycle_snapshot().dota_status, DotaStatus::NotRunning);

  int begun_before = 0;
  {
    std::lock_guard lock(passes_->mutex);
    begun_before = passes_->begun;
  }
  wrapper.exec(game);
  ASSERT_TRUE(passes_->wait([](const Passes& p) { return p.first_seen != 0 && p.ended > p.first_seen; }));
  EXPECT_EQ(lifecycle_->lifecycle_snapshot().dota_status, DotaStatus::Running);
  std::lock_guard lock(passes_->mutex);
  // The pass under way at the exec may have read the name before it; the one after does not miss it.
  EXPECT_LE(passes_->first_seen, begun_before + 1);
}

TEST_F(DotaMonitorThreadTest, TheStopEndsTheWaitBetweenPasses) {
  // A period no test run outlasts: the thread can only end through the stop ending its wait.
  auto thread = start(24h);
  ASSERT_TRUE(thread.has_value());
  ASSERT_TRUE(passes_->wait([](const Passes& p) { return p.ended >= 1; }));
  auto joined = std::async(std::launch::async, [&] { thread->stop_and_join(); });
  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready) << "the stop did not end the wait";
  // No pass ran in the wait or after the stop.
  std::lock_guard lock(passes_->mutex);
  EXPECT_EQ(passes_->begun, 1);
}

}  // namespace
}  // namespace zel::process
