// The launcher's whole life under a private Xvfb server, step by step: the order in which it
// starts its services and stops them, and what a failure at each fatal step leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/processes.h"
#include "self_update/served_launcher_update.h"
#include "shell/display_session.h"
#include "shell/probe_events.h"
#include "storage/digest.h"
#include "support/fake_overlay/fake_overlay.h"
#include "support/fake_platform.h"
#include "support/named_process.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/test_releases.h"
#include "support/waits.h"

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

// Whether another process could take the lock on `file` now.
bool lock_free(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  const bool taken = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  ::close(fd);
  return taken;
}

// Whether another process could take the single-instance lock now.
bool instance_lock_free(const std::filesystem::path& runtime_dir) {
  const auto folder = runtime_dir / "zel-launcher";
  if (!std::filesystem::exists(folder)) return true;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("Corvane.Launcher.v1.", 0) != 0) continue;
    if (!lock_free(entry.path())) return false;
  }
  return true;
}

// The launcher's lock files below `folder` that something still holds: the named locks and the
// managed root's marker.
std::vector<std::filesystem::path> held_locks(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> held;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".lock" && !lock_free(entry.path()))
      held.push_back(entry.path());
  return held;
}

class StartupOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  std::filesystem::path root() const { return home_.root() / "launcher"; }

  std::unique_ptr<ChildProcess> probe(const XvfbServer& x, std::vector<std::string> args,
                                      std::map<std::string, std::string> more_environment = {}) {
    args.insert(args.begin(), ZEL_LAUNCHER_PROBE);
    auto environment = testing::window_environment(root(), x.display());
    environment.merge(more_environment);
    return std::make_unique<ChildProcess>(std::move(args), environment, home_.root() / "probe.err");
  }

  static std::vector<std::string> steps(const ChildProcess& child) {
    std::vector<std::string> found;
    for (const auto& line : child.lines())
      if (line.rfind("step ", 0) == 0) found.push_back(line.substr(5));
    return found;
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
    "recovery-profile", "icons-and-fit", "window-shown", "tray", "self-update", "updates-folder", "update-runtime",
    "place:update-runtime", "setup-done",
    // The loop ended by the window's close without a tray host; then the shutdown.
    "exit-event", "shutdown:window", "shutdown:activity", "shutdown:self-update", "shutdown:stop-overlay",
    "shutdown:launch-task", "shutdown:update-runtime", "shutdown:monitor-thread", "shutdown:activation-thread",
    "shutdown:instance-lock", "exit"};

TEST_F(StartupOrderTest, StartsAndStopsEveryServiceInOrder) {
  XvfbServer x(1280, 800);
  const auto before = children_of_this_process();
  // The launch clock stands still for the whole run, so the one limit of the shutdown, the
  // overlay's 4 s, never runs out: the window's close without a tray host ends the loop, and the
  // launcher ends without waiting for an overlay that does not run, however slow the machine.
  auto child = probe(x, {"--scenario", "smoke", "--trace", "--hold-launch-clock"});
  ASSERT_TRUE(child->wait_for("step exit-event", Clock::now() + kLimit)) << child->joined();
  const auto code = child->wait_exit(Clock::now() + kLimit);
  ASSERT_TRUE(code) << child->joined();
  EXPECT_EQ(*code, 0) << child->joined();
  EXPECT_EQ(steps(*child), kFullOrder) << child->joined();
  EXPECT_TRUE(std::ranges::find(child->lines(), "exit-handlers") != child->lines().end()) << child->joined();
  EXPECT_EQ(left_running(before), std::set<pid_t>{});
  EXPECT_TRUE(instance_lock_free(root() / "runtime"));
}

struct FatalStep {
  std::string step;
  std::string dialog;  // the message box's code line; empty: none is shown
  std::string window;  // the launcher's window beside the message box: "none" (not made yet) or "hidden"
  std::string error;   // what standard error says instead
};

TEST_F(StartupOrderTest, AFailureAtEachFatalStepEndsWithItsTextAndLeavesNothingRunning) {
  const std::vector<FatalStep> cases = {
      {"configuration", "", "", "the generated application configuration failed during creation"},
      {"instance", "Code: ZEL-START-001", "none", "Zel Launcher startup failed: ZEL-START-001"},
      {"application", "Code: ZEL-START-003", "none", "Zel Launcher startup failed: ZEL-START-003"},
      // The window, made early so that its page loads meanwhile, shows only once everything stands.
      {"activation-thread", "Code: ZEL-START-004", "hidden", "Zel Launcher startup failed: ZEL-START-004"},
      {"monitor-thread", "Code: ZEL-START-005", "hidden", "Zel Launcher startup failed: ZEL-START-005"},
      {"recovery-profile", "", "", "Failed to setup app: "},
  };
  XvfbServer x(1280, 800);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto before = children_of_this_process();
    auto child = probe(x, {"--scenario", "idle", "--trace", "--fail-at", c.step});
    const auto code = child->wait_exit(Clock::now() + kLimit);
    ASSERT_TRUE(code) << child->joined();
    EXPECT_EQ(*code, 101) << child->joined();
    // The failing step is the last one that ran.
    const auto ran = steps(*child);
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back(), c.step);
    // It ended at once: no exit handler or static destructor ran under the threads it had started.
    EXPECT_TRUE(std::ranges::find(child->lines(), "exit-handlers") == child->lines().end()) << child->joined();
    std::string dialog, window;
    for (const auto& line : child->lines()) {
      if (line.starts_with("dialog ")) dialog = line.substr(7);
      if (line.starts_with("window ")) window = line.substr(7);
    }
    EXPECT_EQ(dialog, c.dialog) << child->joined();
    EXPECT_EQ(window, c.window) << child->joined();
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
  ASSERT_TRUE(child->wait_for("step setup-done", Clock::now() + kLimit)) << child->joined();
  ASSERT_TRUE(child->wait_for("probe ", Clock::now() + kLimit)) << child->joined();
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

// The launcher against the test's platform: it signs in there, reads the managed product's
// signed releases and the launcher's own feed from it.
class PlatformRunTest : public StartupOrderTest {
 protected:
  void SetUp() override {
    platform_.route_sign_in();
    platform_.route("POST", "/v1/activity/heartbeat", testing::Reply::text(204, ""));
    // What the interface reads once signed in.
    platform_.route("POST", "/v1/launcher/profile/read",
                    testing::Reply::json(200, R"({"schemaVersion":1,"email":"user@example.com"})"));
    platform_.route("GET", "/v1/launcher/library", testing::Reply::json(200, R"({"schemaVersion":1,"products":[]})"));
  }

  // The probe's options that point every service at the platform.
  std::vector<std::string> platform_args(std::vector<std::string> args) const {
    const auto key = releases_.manifest_key();
    args.insert(args.end(),
                {"--platform", platform_.base_url(), "--ca-file", platform_.ca_file().string(), "--release-source",
                 platform_.base_url() + "/corvane/stable-v3.json", platform_.base_url() + "/corvane/",
                 testing::base64_of(releases_.artifact_key.public_key_file()), "--manifest-key",
                 storage::to_hex(key.point), key.key_id});
    return args;
  }

  std::filesystem::path launcher_data() const { return root() / "data" / "gg.corvane.launcher"; }

  // The installed copy's pid once it runs: it writes its pid to `ready` (the copy the health check
  // started and ended may have left its own there before).
  static std::optional<pid_t> running_overlay(const std::filesystem::path& ready) {
    std::optional<pid_t> overlay;
    const auto running = [&] {
      long pid = 0;
      std::ifstream(ready) >> pid;
      if (pid > 0 && testing::process_alive(static_cast<pid_t>(pid))) overlay = static_cast<pid_t>(pid);
      return overlay.has_value();
    };
    testing::wait_file_state(ready, running, Clock::now() + kLimit);
    return overlay;
  }

  // The JSON of the first "probe" line whose event is `event`.
  static nlohmann::json wait_event(ChildProcess& child, std::string_view event) {
    return testing::wait_probe_event(child, event, Clock::now() + 2 * kLimit);
  }

  testing::FakePlatform platform_;
  testing::TestReleases releases_{platform_};
};

// The install diagnostics journal of the managed root: each event's stage and code ("" without
// one), oldest first. The launch's own records are left out.
std::vector<std::pair<std::string, std::string>> install_journal(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> events;
  const auto document = nlohmann::json::parse(testing::read_file(file), nullptr, false);
  if (!document.is_object()) return events;
  for (const auto& event : document["events"])
    if (!event.contains("appLaunch")) events.emplace_back(event["stage"], event.value("code", ""));
  return events;
}

struct BusyExitCase {
  std::string name;
  std::string scenario;
  bool fresh;              // from an empty root, signed out; else on from the case before
  std::uint64_t sequence;  // of the release the feed offers
  std::string behaviour;   // of the stand-in overlay the release carries, as it runs for the game
  bool stall_download;     // the artifact stops after its first bytes
  bool game;               // "dota2" runs, and the installed copy is started for it
  bool installs;           // the release is installed, health check included, before the game runs
  // The job's diagnostics events from its start on (the launch's own left out).
  std::vector<std::pair<std::string, std::string>> journal;
};

TEST_F(PlatformRunTest, TheWindowsCloseEndsTheLauncherWhileAnInstallJobAndTheOverlayRun) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  const Events downloading = {{"started", ""},  {"authenticate", ""}, {"candidateAdmission", ""},
                              {"candidateAdmission", ""}, {"recover", ""}, {"download", ""}};
  Events cancelled = downloading;
  cancelled.emplace_back("finished", "");
  Events installed = downloading;
  installed.insert(installed.end(), {{"stagePayload", ""}, {"candidateAdmission", ""}, {"publish", ""},
                                     {"healthReservation", ""}, {"custodyPreparation", ""}, {"custodyReady", ""},
                                     {"jobCreate", ""}, {"childCreate", ""}, {"childResume", ""}, {"finished", ""}});
  // The installed copy ignores the request to stop, so it is ended only at the launch's stop
  // deadline, within the overlay's 4 s. That deadline's clock stands still until the close: a copy
  // asked to stop before it is still stopping at the close, however long the download took to
  // reach its stall. Nothing else in the shutdown waits for time: the job is cancelled (its
  // journal says so; a download left to run into its own limit would end with a code), so the
  // launcher's end is waited for as an event, not timed on this machine's clock.
  const std::vector<BusyExitCase> cases = {
      // Closed mid-download: the job is cancelled; its journal shows the download and then its
      // end without a code.
      {"install job downloading", "busy", true, 3, "hang", true, false, false, cancelled},
      // Closed while the installed copy runs for the game.
      {"overlay running", "playing", true, 3, "ignore-term", false, true, true, installed},
      // On from there: the installed copy runs for the game when the newer release is confirmed,
      // which asks it to stop; closed while it is still stopping and the newer release downloads.
      {"overlay stopping and install job downloading", "restart", false, 4, "ignore-term", true, true, false,
       cancelled},
  };
  XvfbServer x(1280, 800);
  const std::string program = testing::read_file(ZEL_FAKE_OVERLAY);
  std::size_t stalls = 0;  // artifact bodies that reached their stall, over all cases
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fresh) std::filesystem::remove_all(root());
    // The installed copy's behaviour file lies above the managed root; the copy writes its pid
    // beside it once it runs. The copy that the install's health check starts is asked to stop
    // as soon as it runs, and a build that does not end then fails its check: that copy ends when
    // asked, whether the request comes before or after it got as far as choosing to ignore it.
    // The case's own behaviour follows once the install ended, before the game starts.
    std::filesystem::create_directories(launcher_data());
    std::ofstream(launcher_data() / "behaviour") << (c.installs ? "hang" : c.behaviour) << "\n";
    const auto ready = launcher_data() / "ready";
    std::filesystem::remove(ready);
    const auto served = releases_.make(program, c.sequence, "0.3." + std::to_string(c.sequence - 2));
    platform_.route("GET", served.feed_path, testing::Reply::json(200, served.feed));
    testing::Reply artifact = testing::Reply::text(200, program);
    if (c.stall_download) artifact.stall_after = 1000;
    platform_.route("GET", served.artifact_path, artifact);
    // The window is closed as its user would once this file appears.
    const auto close = home_.root() / "close";
    std::filesystem::remove(close);
    std::optional<testing::NamedProcess> game;
    if (c.game && !c.installs) game.emplace("dota2");
    auto before = children_of_this_process();

    auto child = probe(
        x, platform_args({"--scenario", c.scenario, "--trace", "--close-when", close.string(), "--hold-launch-clock"}));
    if (c.fresh) wait_event(*child, "signInShown");
    if (c.installs) {
      ASSERT_EQ(wait_event(*child, "job")["job"]["state"], "installed") << child->joined();
      std::ofstream(launcher_data() / "behaviour") << c.behaviour << "\n";
      if (c.game) before.insert(game.emplace("dota2").pid());
    }
    std::optional<pid_t> overlay;
    if (c.game) {
      EXPECT_EQ(wait_event(*child, "launched")["reply"]["value"]["overlayStatus"], "starting");
      overlay = running_overlay(ready);
      ASSERT_TRUE(overlay) << child->joined();
    }
    if (c.stall_download) {
      EXPECT_EQ(wait_event(*child, "confirmed")["status"]["status"], "restartRequired");
      ASSERT_TRUE(platform_.wait_until_stalled(++stalls, kLimit)) << child->joined();
      // Both run as the window closes.
      if (overlay) {
        EXPECT_TRUE(testing::process_alive(*overlay));
      }
    }
    std::ofstream(close) << "now\n";
    const auto code = child->wait_exit(Clock::now() + kLimit);
    ASSERT_TRUE(code) << "still running " << kLimit.count() << " s after the close: " << child->joined();
    EXPECT_EQ(*code, 0) << child->joined();
    if (overlay) {
      EXPECT_FALSE(testing::process_alive(*overlay));
    }
    EXPECT_EQ(left_running(before), std::set<pid_t>{});
    EXPECT_TRUE(instance_lock_free(root() / "runtime"));

    // The job of this run, from its start.
    const auto journal = launcher_data() / "updates" / "corvane-overlay" / "install-diagnostics.v1.json";
    auto events = install_journal(journal);
    const auto start = std::find(events.rbegin(), events.rend(), std::pair<std::string, std::string>("started", ""));
    if (start != events.rend()) events.erase(events.begin(), std::prev(start.base()));
    EXPECT_EQ(events, c.journal) << testing::read_file(journal) << "\n" << child->joined();
  }
}

// Update checks waiting for a stalled feed hold up no other call: the window launcher's pools are
// the core host's. (With a blocking pool of 4 threads, 4 such checks kept the product's read
// waiting until the feed's 30 s ran out.)
TEST_F(PlatformRunTest, AProductReadIsNotHeldUpByChecksWaitingForAStalledFeed) {
  testing::Reply feed = testing::Reply::json(200, "{}");
  feed.stall_after = 0;
  platform_.route("GET", "/corvane/stable-v3.json", feed);
  const auto data = home_.root() / "checks.json";
  std::ofstream(data) << R"({"checks":10})";
  XvfbServer x(1280, 800);
  auto child = probe(x, platform_args({"--scenario", "stuck", "--fixture", "--data", data.string()}));
  wait_event(*child, "checksSent");
  ASSERT_TRUE(platform_.wait_until_stalled(1, kLimit)) << child->joined();
  ASSERT_TRUE(child->write_line("go"));
  const auto read = wait_event(*child, "read");
  EXPECT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["checksAnswered"], 0) << "the feed's stall ended before the read was answered";
  // Once the feed answers, every check is.
  platform_.release_stalls();
  wait_event(*child, "checksDone");
  EXPECT_EQ(child->wait_exit(Clock::now() + kLimit), 0) << child->joined();
}

struct SignalCase {
  std::string name;
  std::string scenario;   // "playing" installs the offered release first; "launch" starts the one installed before
  std::string behaviour;  // of the installed copy
  std::vector<int> signals;  // the first while the overlay runs, the next once the shutdown waits for it
  int code;                  // the launcher's exit status (128 + N: ended by signal N)
  bool orderly;              // the shutdown ran to its end
};

// The desktop's request to end the launcher (a session that logs out, Ctrl+C, a closed terminal)
// goes the tray's "Exit" way: the overlay is stopped, and nothing of the launcher stays behind or
// keeps a lock. Another request once the shutdown has begun ends the launcher at once.
TEST_F(PlatformRunTest, TheDesktopsRequestToEndStopsTheOverlayThroughTheOrderlyShutdown) {
  const std::vector<SignalCase> cases = {
      {"SIGTERM", "playing", "hang", {SIGTERM}, 0, true},
      {"SIGINT", "launch", "hang", {SIGINT}, 0, true},
      {"SIGHUP", "launch", "hang", {SIGHUP}, 0, true},
      // The installed copy ignores the request to stop, so the shutdown waits for it.
      {"second request", "launch", "ignore-term", {SIGTERM, SIGINT}, 128 + SIGINT, false},
  };
  const std::string program = testing::read_file(ZEL_FAKE_OVERLAY);
  releases_.serve(program, 3, "0.3.1");
  XvfbServer x(1280, 800);
  testing::NamedProcess game("dota2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(launcher_data());
    std::ofstream(launcher_data() / "behaviour") << c.behaviour << "\n";
    const auto ready = launcher_data() / "ready";
    std::filesystem::remove(ready);
    const auto before = children_of_this_process();

    // For a second request the overlay's stop deadlines stand still: the shutdown waits for the
    // overlay that ignores the request to stop until the second request comes, however long the
    // test takes to send it.
    std::vector<std::string> args = {"--scenario", c.scenario, "--trace"};
    if (c.signals.size() > 1) args.push_back("--hold-launch-clock");
    auto child = probe(x, platform_args(args));
    EXPECT_EQ(wait_event(*child, "launched")["reply"]["value"]["overlayStatus"], "starting");
    const auto overlay = running_overlay(ready);
    ASSERT_TRUE(overlay) << child->joined();

    ASSERT_EQ(::kill(child->pid(), c.signals[0]), 0);
    if (c.signals.size() > 1) {
      ASSERT_TRUE(child->wait_for("step shutdown:stop-overlay", Clock::now() + kLimit)) << child->joined();
      ASSERT_EQ(::kill(child->pid(), c.signals[1]), 0);
    }
    const auto code = child->wait_exit(Clock::now() + kLimit);
    ASSERT_TRUE(code) << child->joined();
    EXPECT_EQ(*code, c.code) << child->joined();
    const auto ran = steps(*child);
    EXPECT_EQ(std::ranges::count(ran, std::string("signal")), 1) << child->joined();
    EXPECT_EQ(!ran.empty() && ran.back() == "exit", c.orderly) << child->joined();
    EXPECT_TRUE(testing::wait_process_ended(*overlay, Clock::now() + kLimit));
    EXPECT_EQ(left_running(before), std::set<pid_t>{});
    EXPECT_TRUE(instance_lock_free(root() / "runtime"));
    EXPECT_EQ(held_locks(root() / "data"), std::vector<std::filesystem::path>{});
  }
}

// The launcher at rest, as a desktop that logs out finds it: signed in, the overlay installed and
// not running, the window shown, every periodic look (the game scan, the heartbeat, the update
// runtime's, the page's polls) waiting for its next turn. The desktop's request to end it goes the
// orderly way to its end, with nothing left waiting; the next start comes back signed in to the
// installed overlay, and ends the same way. The wait for the exit only guards against a hang.
TEST_F(PlatformRunTest, TheDesktopsRequestToEndTheLauncherAtRestEndsItInOrder) {
  // The overlay in the account's library, so the page comes back to it ready for the game.
  platform_.route("GET", "/v1/launcher/library",
                  testing::Reply::json(200, R"({"schemaVersion":1,"products":[{"productKey":"corvane-overlay",)"
                                            R"("displayName":"Corvane Overlay"}]})"));
  releases_.serve(testing::read_file(ZEL_FAKE_OVERLAY), 3, "0.3.1");
  XvfbServer x(1280, 800);
  for (const char* scenario : {"installed", "restored"}) {
    SCOPED_TRACE(scenario);
    const auto before = children_of_this_process();
    auto child = probe(x, platform_args({"--scenario", scenario, "--trace"}));
    wait_event(*child, scenario);
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    const auto code = child->wait_exit(Clock::now() + kLimit);
    ASSERT_TRUE(code) << child->joined();
    EXPECT_EQ(*code, 0) << child->joined();
    const auto ran = steps(*child);
    EXPECT_EQ(std::ranges::count(ran, std::string("signal")), 1) << child->joined();
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back(), "exit") << child->joined();
    EXPECT_EQ(left_running(before), std::set<pid_t>{});
    EXPECT_TRUE(instance_lock_free(root() / "runtime"));
    EXPECT_EQ(held_locks(root() / "data"), std::vector<std::filesystem::path>{});
  }
}

struct ExitInstallCase {
  std::string name;
  std::vector<std::string> fail_at;  // what makes the update side end unclean
  int code;
  bool installed;
};

TEST_F(PlatformRunTest, TheChosenLauncherUpdateIsInstalledAtExitOnlyAfterACleanEnd) {
  testing::ServedLauncherUpdate update(platform_);
  const std::string installer = testing::read_file(ZEL_TEST_INSTALLER);
  update.offer(installer, testing::Reply::text(200, installer));
  // The managed product's feed is read at start as well.
  releases_.serve(testing::read_file(ZEL_FAKE_OVERLAY), 3, "0.3.1");
  const std::vector<ExitInstallCase> cases = {
      {"clean", {}, 0, true},
      {"update side unclean", {"--fail-at", "shutdown:update-runtime"}, 101, false},
  };
  XvfbServer x(1280, 800);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto marker = home_.root() / (c.name + ".ran");
    const auto before = children_of_this_process();
    auto args = platform_args({"--scenario", "update", "--trace", "--launcher-feed", platform_.base_url(),
                               testing::base64_of(update.key.public_key_file())});
    args.insert(args.end(), c.fail_at.begin(), c.fail_at.end());
    auto child = probe(x, args, {{"ZEL_TEST_INSTALLER_MARKER", marker.string()}});
    const auto code = child->wait_exit(Clock::now() + kLimit);
    ASSERT_TRUE(code) << child->joined();
    EXPECT_EQ(*code, c.code) << child->joined();
    // The installer ran in place of the launcher, after everything had stopped.
    EXPECT_EQ(std::filesystem::exists(marker), c.installed);
    const auto ran = steps(*child);
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back(), "shutdown:install") << child->joined();
    std::string dialog;
    for (const auto& line : child->lines())
      if (line.rfind("dialog ", 0) == 0) dialog = line.substr(7);
    EXPECT_EQ(dialog, c.installed ? "" : "Code: ZEL-UPDATE-001");
    EXPECT_EQ(left_running(before), std::set<pid_t>{});
    EXPECT_TRUE(instance_lock_free(root() / "runtime"));
  }
  // Nothing of a refused installer stays behind, and the clean run's folder went at the next
  // run, once its installer had ended.
  std::size_t staged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root() / "data" / "Corvane" / "Launcher"))
    staged += entry.path().filename().string().starts_with("launcher-update-");
  EXPECT_EQ(staged, 0u);
}

}  // namespace
}  // namespace zel
