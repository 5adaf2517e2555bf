// The launcher's whole life under a private Xvfb server, step by step: the order in which it
// starts its services and stops them, and what a failure at each fatal step leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "os/processes.h"
#include "shell/display_session.h"
#include "support/temp_home.h"
#include "support/waits.h"
#include "support/test_files.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::XvfbServer;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 60s;

// The processes whose parent is this test: its own children, and, as it reaps orphans, every
// process the launcher left behind.
std::set<pid_t> children_of_this_process() {
  std::set<pid_t> found;
  const pid_t self = ::getpid();
  const auto walked = os::for_each_process(os::kProcRoot, [&](const os::ProcessEntry& process) {
    if (process.parent != self) return true;
    if (process.ended) {
      // A zombie has ended; it only waits for this test to reap it.
      ::waitpid(process.pid, nullptr, WNOHANG);
    } else {
      found.insert(process.pid);
    }
    return true;
  });
  EXPECT_TRUE(walked) << "the process list cannot be read";
  return found;
}

// Whether another process could take the single-instance lock now.
bool instance_lock_free(const std::filesystem::path& runtime_dir) {
  const auto folder = runtime_dir / "zel-launcher";
  if (!std::filesystem::exists(folder)) return true;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("Corvane.Launcher.v1.", 0) != 0) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    const bool taken = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    ::close(fd);
    if (!taken) return false;
  }
  return true;
}

class StartupOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  std::filesystem::path root() const { return home_.root() / "launcher"; }

  std::unique_ptr<ChildProcess> probe(const XvfbServer& x, std::vector<std::string> args) {
    args.insert(args.begin(), ZEL_LAUNCHER_PROBE);
    return std::make_unique<ChildProcess>(std::move(args), testing::window_environment(root(), x.display()),
                                          home_.root() / "probe.err");
  }

  static std::vector<std::string> steps(const ChildProcess& child) {
    std::vector<std::string> found;
    for (const auto& line : child.lines())
      if (line.rfind("step ", 0) == 0) found.push_back(line.substr(5));
    return found;
  }

  static std::string joined(const ChildProcess& child) {
    std::string all;
    for (const auto& line : child.lines()) all += line + "\n";
    return all;
  }

  // Waits until every process the launcher started has ended, each on its own end (an orphan
  // left behind is this test's child, so it is reaped here and its own children come to the test
  // in turn); what is left at the deadline.
  static std::set<pid_t> left_running(const std::set<pid_t>& before) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      std::set<pid_t> left;
      for (pid_t pid : children_of_this_process())
        if (!before.contains(pid)) left.insert(pid);
      if (left.empty()) return left;
      for (pid_t pid : left) {
        if (!testing::wait_process_ended(pid, deadline)) return left;
        ::waitpid(pid, nullptr, WNOHANG);
      }
    }
  }

  testing::TempHome home_;
};

// Signed out (the built-in platform is not reachable here), with every service placed.
const std::vector<std::string> kFullOrder = {
    "configuration", "instance", "application",
    // The services, then their placement: sign-in state, support reports, catalog, lifecycle.
    "lifecycle", "app-state", "catalog", "place:app-state", "place:support-reports", "place:catalog",
    "place:lifecycle", "place:overlay-launcher",
    // The two threads and the heartbeat, then the loop.
    "activation-thread", "monitor-thread", "activity", "event-loop",
    // The setup hook.
    "recovery-profile", "icons-and-fit", "tray", "self-update", "updates-folder", "update-runtime",
    "place:update-runtime", "setup-done",
    // The loop ended by the window's close without a tray host; then the shutdown.
    "exit-event", "shutdown:window", "shutdown:activity", "shutdown:self-update", "shutdown:stop-overlay",
    "shutdown:launch-task", "shutdown:update-runtime", "shutdown:monitor-thread", "shutdown:activation-thread",
    "shutdown:instance-lock", "exit"};

TEST_F(StartupOrderTest, StartsAndStopsEveryServiceInOrder) {
  XvfbServer x(1280, 800);
  const auto before = children_of_this_process();
  auto child = probe(x, {"--scenario", "smoke", "--trace"});
  // The window's close without a tray host ends the loop; the whole shutdown then takes at most
  // the overlay's 4 s and little more.
  ASSERT_TRUE(child->wait_for("step exit-event", Clock::now() + kLimit)) << joined(*child);
  const auto closed = Clock::now();
  const auto code = child->wait_exit(Clock::now() + kLimit);
  ASSERT_TRUE(code) << joined(*child);
  EXPECT_LT(Clock::now() - closed, 5s);
  EXPECT_EQ(*code, 0) << joined(*child);
  EXPECT_EQ(steps(*child), kFullOrder) << joined(*child);
  EXPECT_EQ(left_running(before), std::set<pid_t>{});
  EXPECT_TRUE(instance_lock_free(root() / "runtime"));
}

struct FatalStep {
  std::string step;
  std::string dialog;  // the message box's code line; empty: none is shown
  std::string error;   // what standard error says instead
};

TEST_F(StartupOrderTest, AFailureAtEachFatalStepEndsWithItsTextAndLeavesNothingRunning) {
  const std::vector<FatalStep> cases = {
      {"configuration", "", "the generated application configuration failed during creation"},
      {"instance", "Code: ZEL-START-001", "Zel Launcher startup failed: ZEL-START-001"},
      {"application", "Code: ZEL-START-003", "Zel Launcher startup failed: ZEL-START-003"},
      {"activation-thread", "Code: ZEL-START-004", "Zel Launcher startup failed: ZEL-START-004"},
      {"monitor-thread", "Code: ZEL-START-005", "Zel Launcher startup failed: ZEL-START-005"},
      {"recovery-profile", "", "Failed to setup app: "},
  };
  XvfbServer x(1280, 800);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto before = children_of_this_process();
    auto child = probe(x, {"--scenario", "idle", "--trace", "--fail-at", c.step});
    const auto code = child->wait_exit(Clock::now() + kLimit);
    ASSERT_TRUE(code) << joined(*child);
    EXPECT_EQ(*code, 101) << joined(*child);
    // The failing step is the last one that ran.
    const auto ran = steps(*child);
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back(), c.step);
    bool dialog_seen = false;
    for (const auto& line : child->lines())
      if (line.rfind("dialog ", 0) == 0) {
        dialog_seen = true;
        EXPECT_EQ(line.substr(7), c.dialog);
      }
    EXPECT_EQ(dialog_seen, !c.dialog.empty()) << joined(*child);
    const std::string errors = testing::read_file(home_.root() / "probe.err");
    EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    EXPECT_EQ(left_running(before), std::set<pid_t>{});
    EXPECT_TRUE(instance_lock_free(root() / "runtime"));
  }
}

// The names of the process's threads, from /proc (each cut to 15 bytes by the kernel).
std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

TEST_F(StartupOrderTest, EveryThreadOfTheLauncherIsNamedAsOurs) {
  XvfbServer x(1280, 800);
  auto child = probe(x, {"--scenario", "idle", "--trace"});
  // Every service has started its threads once the setup hook is done and the page painted.
  ASSERT_TRUE(child->wait_for("step setup-done", Clock::now() + kLimit)) << joined(*child);
  ASSERT_TRUE(child->wait_for("probe ", Clock::now() + kLimit)) << joined(*child);
  const auto names = thread_names(child->pid());
  // The threads that the web engine, GLib and the software renderer start and name themselves.
  const auto theirs = [](const std::string& name) {
    for (std::string_view prefix : {"gmain", "gdbus", "pool-", "llvmpipe-", "dconf", "PressureMonitor", "ReceiveQueue",
                                    "VBlankMonitor", "ebsiteDataStore", "WebsiteDataStor", "JSC", "Heap", "WTF",
                                    "Memory", "threaded-ml"})
      if (name.starts_with(prefix)) return true;
    // Mesa's cache thread takes the program's name as its prefix.
    return name.find(":disk$") != std::string::npos;
  };
  std::string unnamed;
  for (const auto& name : names)
    if (!name.starts_with("zel-") && !theirs(name)) unnamed += name + "\n";
  EXPECT_EQ(unnamed, "");
  // The launcher's own that run for its whole life: the self-update task on the blocking pool,
  // the activation listener and worker, the Dota 2 monitor, the update runtime, the activity
  // heartbeat and the overlay's spawner. (Idle pool threads come and go.)
  for (std::string_view cut : {"zel-blocking", "zel-launcher-ac", "zel-launcher-do", "zel-update",
                               "zel-activity-he", "zel-overlay-spa"})
    EXPECT_TRUE(names.contains(std::string(cut))) << cut;
}

}  // namespace
}  // namespace zel
