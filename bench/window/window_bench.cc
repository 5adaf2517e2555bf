// The window's start and rest as its user meets them, each beside its anchor: a bare web view
// window with the launcher's engine settings (bare_web_view), what the web engine alone costs on
// this machine at this moment, showing one line, and a page of the launcher's weight (its page,
// style sheet and fonts, and generated scripts of its scripts' sizes; see bare_web_view.cc),
// against which the start's goals are judged. They run alternately, round by round, each from
// fresh folders (but the idle launcher, see below), on one display, so that both see the same load;
// each figure is given as min / median / max of the rounds and as the ratio to the anchor, taken
// round by round (the ratio is what a loaded machine leaves comparable), with the load average
// before and after.
//
// Nothing is timed from inside the programs: an X client on the same display (FrameObserver) sees
// every frame drawn. The first frame is the first that shows content; the first usable screen is
// the first from which the screen stays as it ends (for the launcher started afresh, the sign-in
// form, not the opening screen before it). The memory is the proportional set size of the whole
// process tree, the web engine's processes included, once the screen has been still for a second
// and at least three seconds after it became usable (the private share, pages no other process
// maps, too: the proportional share of shared libraries drops whenever other web engine
// processes run on the machine).
//
// The launcher runs as the demo binary: the product's program, interface and settings, pointed
// through the demo's configuration file at a test platform on loopback that this bench serves. The
// product binary cannot be pointed anywhere (its platform address is built in, and nothing answers
// there from a test machine), so it could never come back signed in. The platform answers the
// sign-in, the account's library and profile, a signed release of the stand-in overlay, and a
// launcher feed that offers the running version, so that no update notice covers the window.
//
// window_bench [--display NAME] [--shots DIR] [--frames] [RUNS] (default 12): the launcher
// started from fresh folders, signed out: its first frame, its first usable screen, the sign-in
// form (goal 1.3 x the page of the launcher's weight), its memory once settled (goal 1.2 x that
// page, budget 220 MB), each also against the page of one line, and a second start that hands its
// show request to the running launcher (budget 2 s).
//
// window_bench --idle [--display NAME] [--shots DIR] [--frames] [--settle S] [RUNS [SECONDS]] (default 12
// rounds of 60 s, which hold one turn of the page's slowest reads, the update check and the
// launcher's update status, each once a minute): the launcher at rest as its user leaves it,
// signed in with the overlay installed and not running, the window shown, among 400 more sleeping
// processes that its game scan sees, as on a desktop (the machine's own processes stay in view
// too, unless the bench runs in a process list of its own under tests/support/private_pids; the
// count is printed).
// A first run of the test probe signs in and installs the overlay, and each round comes back to
// the folders it left. Once the screen has settled and a further settling time has passed (10 s,
// or S: 60 s or more leaves out the page's first once-a-minute reads and what its first minute
// still does), the tree is watched for SECONDS: the CPU it used as a share of one core (goal: under
// 0.5% and at most 3 x the bare view's of one line in the same round; the ratio to the page of the
// launcher's weight is printed too), the same for the web process's main thread (goal: at most 2 x
// the bare view's), its peak proportional set size (budget 220 MB), all judged, and how often
// anything was drawn on the screen; the exit status is 3 when a median is over its goal. The CPU is
// the scheduler's own count in nanoseconds: each process's CPU clock (its ended threads included)
// and each thread's schedstat, not clock ticks. Where the time went is listed by process and
// thread, summed over the rounds.
// Each round ends the launcher with SIGTERM, as a desktop that logs out does; the time to its exit
// is listed too.
//
// --launcher PATH times another build of the demo binary instead of this build's. --against PATH
// times a second build in the same rounds, side by side with the first and the bare view (a
// before and after in one run); --start-only stops each side once its screen is usable, without
// the memory and the second start, so that many rounds fit in little time.
//
// Without --display the bench starts a private Xvfb server of 1280 x 800. --shots DIR keeps the
// screen of each side's first round at rest (PPM, half resolution); --frames lists each round's
// frames (ms from exec, and samples that differ from the last frame), what the launcher printed and
// the requests the platform saw, and with --shots keeps every frame.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/embedded_catalog.h"
#include "frame_observer.h"
#include "os/launcher_version.h"
#include "records/base64.h"
#include "scratch_run.h"
#include "shell/display_session.h"
#include "storage/digest.h"
#include "support/fake_platform.h"
#include "support/named_process.h"
#include "support/test_files.h"
#include "support/test_releases.h"

namespace {

using Clock = std::chrono::steady_clock;
using zel::bench::FrameObserver;
using zel::testing::ChildProcess;
using zel::testing::XvfbServer;

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return {};
  return {values.front(), n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2, values.back()};
}

std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& anchor) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(ours.size(), anchor.size()); ++i) out.push_back(ours[i] / anchor[i]);
  return out;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  file >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", one, five, fifteen);
  return text;
}

// The fields of a stat file after the program's name, from the state on, and the name.
std::optional<std::pair<std::string, std::istringstream>> stat_fields(const std::string& path) {
  std::ifstream stat(path);
  std::string text;
  std::getline(stat, text);
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return std::make_pair(text.substr(open + 1, close - open - 1), std::istringstream(text.substr(close + 2)));
}

// The process and every descendant, from the parent links in /proc.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
      if (!fields) continue;
      char state;
      pid_t ppid = 0;
      fields->second >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(dir);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

struct TreeMemory {
  double pss_mb = 0;
  double private_mb = 0;
  std::map<std::string, double> pss_by_process;  // by the process's name, summed
};

TreeMemory tree_memory(pid_t root) {
  TreeMemory memory;
  for (const pid_t pid : process_tree(root)) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string name;
    std::getline(std::ifstream(folder + "/comm"), name);
    std::ifstream rollup(folder + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) {
        memory.pss_mb += std::atof(line.c_str() + 4) / 1024;
        memory.pss_by_process[name] += std::atof(line.c_str() + 4) / 1024;
      }
      if (line.starts_with("Private_Clean:")) memory.private_mb += std::atof(line.c_str() + 14) / 1024;
      if (line.starts_with("Private_Dirty:")) memory.private_mb += std::atof(line.c_str() + 14) / 1024;
    }
  }
  return memory;
}

// A thread's time on a CPU in seconds, from the scheduler's own count in nanoseconds (its
// schedstat), exact rather than sampled at clock ticks; none when the thread is gone.
std::optional<double> thread_cpu(const std::filesystem::path& task) {
  std::ifstream schedstat(task / "schedstat");
  unsigned long long ns = 0;
  if (!(schedstat >> ns)) return std::nullopt;
  return static_cast<double>(ns) / 1e9;
}

// A whole process's time on a CPU in seconds, its ended threads included: its CPU clock, which the
// kernel keeps in nanoseconds; none when the process is gone.
std::optional<double> process_cpu(pid_t pid) {
  clockid_t clock = 0;
  timespec spent{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &spent) != 0) return std::nullopt;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// The CPU the tree has used so far: each process's total, and each live thread's, keyed by
// "process name / thread name" (names repeat; their sums are what the list shows).
struct CpuSnapshot {
  std::map<pid_t, std::pair<std::string, double>> processes;
  std::map<pid_t, std::pair<std::string, double>> threads;  // by thread id, with "process / thread"
  std::map<pid_t, double> main_threads;                       // by process id, its first thread's
};

std::string comm_of(const std::filesystem::path& folder) {
  std::string name;
  std::getline(std::ifstream(folder / "comm"), name);
  return name;
}

CpuSnapshot tree_cpu(pid_t root) {
  CpuSnapshot snapshot;
  for (const pid_t pid : process_tree(root)) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid);
    const auto total = process_cpu(pid);
    if (!total) continue;
    const std::string name = comm_of(folder);
    snapshot.processes[pid] = {name, *total};
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(folder / "task", error)) {
      const pid_t tid = std::atoi(task.path().filename().c_str());
      const auto spent = thread_cpu(task.path());
      if (!spent) continue;
      snapshot.threads[tid] = {name + " / " + comm_of(task.path()), *spent};
      if (tid == pid) snapshot.main_threads[pid] = *spent;
    }
  }
  return snapshot;
}

struct Idle {
  double core_share = 0;  // CPU seconds per wall second
  double web_main_share = 0;  // the same for the web process's main thread
  double peak_pss_mb = 0;
  double drawings_per_minute = 0;  // times anything was drawn on the screen
  std::map<std::string, double> by_thread;  // CPU seconds over the watch, "process / thread"
  std::map<std::string, double> by_process;
};

// Watches the tree of `root` for `seconds`, sampling its memory every second, and the screen for
// anything drawn on it (a window at rest draws nothing).
Idle watch_idle(pid_t root, int seconds, FrameObserver& screen) {
  const auto start = Clock::now();
  const CpuSnapshot before = tree_cpu(root);
  Idle idle;
  screen.clear();
  for (int i = 0; i < seconds; ++i) {
    screen.watch_until(start + std::chrono::seconds(i + 1));
    idle.peak_pss_mb = std::max(idle.peak_pss_mb, tree_memory(root).pss_mb);
  }
  idle.drawings_per_minute = static_cast<double>(screen.drawings()) * 60 / seconds;
  const CpuSnapshot after = tree_cpu(root);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double used = 0;
  for (const auto& [pid, process] : after.processes) {
    const auto was = before.processes.find(pid);
    const double spent = process.second - (was != before.processes.end() ? was->second.second : 0);
    used += spent;
    idle.by_process[process.first] += spent;
  }
  for (const auto& [tid, thread] : after.threads) {
    const auto was = before.threads.find(tid);
    idle.by_thread[thread.first] += thread.second - (was != before.threads.end() ? was->second.second : 0);
  }
  double web_main = 0;
  for (const auto& [pid, spent] : after.main_threads) {
    const auto process = after.processes.find(pid);
    const auto was = before.main_threads.find(pid);
    // The kernel keeps 15 bytes of a name: "WebKitWebProces".
    if (process != after.processes.end() && process->second.first.starts_with("WebKitWebProc"))
      web_main += spent - (was != before.main_threads.end() ? was->second : 0);
  }
  idle.core_share = used / wall;
  idle.web_main_share = web_main / wall;
  return idle;
}

// The first report of the probe's page with this event; none when the page reported an error or
// ended first.
std::optional<std::string> wait_report(ChildProcess& child, std::string_view event) {
  const std::string wanted = "\"event\":\"" + std::string(event) + "\"";
  while (auto line = child.wait_for("probe ", Clock::now() + std::chrono::minutes(3))) {
    if (line->find(wanted) != std::string::npos) return line->substr(6);
    if (line->find("\"event\":\"error\"") != std::string::npos) {
      std::fprintf(stderr, "window_bench: the page failed: %s\n", line->c_str());
      return std::nullopt;
    }
  }
  std::fprintf(stderr, "window_bench: no %.*s report; the probe said:\n%s", static_cast<int>(event.size()),
               event.data(), child.joined().c_str());
  return std::nullopt;
}

void print_spread(const char* what, const Spread& s, const char* unit) {
  std::printf("%s %.3f%s / %.3f%s / %.3f%s", what, s.min, unit, s.median, unit, s.max, unit);
}

// The largest entries of `spent` (CPU seconds summed over `runs` runs of `seconds`), as a share
// of one core.
void print_breakdown(const char* title, const std::map<std::string, double>& spent, int runs, int seconds) {
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, value] : spent) sorted.emplace_back(value, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::printf("%s (share of one core, mean over the runs):\n", title);
  for (std::size_t i = 0; i < sorted.size() && i < 12; ++i) {
    if (sorted[i].first <= 0) break;
    std::printf("  %7.3f%%  %s\n", sorted[i].first / (runs * seconds) * 100, sorted[i].second.c_str());
  }
}

std::string base64_of(std::string_view text) {
  return zel::records::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The stand-in overlay offered by a test platform that also serves the sign-in and what the
// interface reads once signed in; the probe's options that point the launcher at it.
struct TestPlatform {
  zel::testing::FakePlatform platform;
  zel::testing::TestReleases releases{platform};

  TestPlatform() {
    using zel::testing::Reply;
    platform.route_sign_in();
    platform.route("POST", "/v1/activity/heartbeat", Reply::text(204, ""));
    platform.route("POST", "/v1/launcher/profile/read",
                   Reply::json(200, R"({"schemaVersion":1,"email":"user@example.com"})"));
    platform.route("GET", "/v1/launcher/library",
                   Reply::json(200, R"({"schemaVersion":1,"products":[{"productKey":"corvane-overlay",)"
                                    R"("displayName":"Corvane Overlay"}]})"));
    releases.serve(zel::testing::read_file(ZEL_FAKE_OVERLAY), 3, "0.3.1");
    // The launcher's own feed offers the version that runs, as the demo platform's does: the
    // launcher finds itself up to date, as its users mostly do, and shows no update notice.
    const std::string version(zel::os::kLauncherVersion);
    const std::string installer_signature = releases.artifact_key.sign(
        "launcher installer " + version, zel::testing::MinisignAlgorithm::prehashed,
        "timestamp:1700000000\tfile:zel-launcher-setup.exe");
    const nlohmann::json feed = {
        {"version", version},
        {"notes", "Bench launcher"},
        {"pub_date", "2026-01-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", platform.base_url() + "/downloads/corvane-launcher/" + version + "/zel-launcher-setup.exe"},
            {"signature", base64_of(installer_signature)}}}}}};
    platform.route("GET", "/downloads/corvane-launcher/stable.json", Reply::json(200, feed.dump()));
  }

  std::vector<std::string> probe(std::string_view scenario) const {
    const auto key = releases.manifest_key();
    return {ZEL_LAUNCHER_PROBE, "--scenario", std::string(scenario), "--platform", platform.base_url(), "--ca-file",
            platform.ca_file().string(), "--release-source", platform.base_url() + "/corvane/stable-v3.json",
            platform.base_url() + "/corvane/", base64_of(releases.artifact_key.public_key_file()),
            "--manifest-key", zel::storage::to_hex(key.point), key.key_id};
  }

  // The demo binary's configuration file pointing at this platform, with the product's own
  // catalog, so that the demo binary runs as the probe that installed the overlay did.
  void write_demo_config(const std::filesystem::path& file) const {
    const auto key = releases.manifest_key();
    const nlohmann::json config = {
        {"platformBase", platform.base_url()},
        {"caFile", platform.ca_file().string()},
        {"catalog", std::string(zel::catalog::built_in_catalog().text)},
        {"feedUrl", platform.base_url() + "/corvane/stable-v3.json"},
        {"artifactBaseUrl", platform.base_url() + "/corvane/"},
        {"artifactPublicKey", base64_of(releases.artifact_key.public_key_file())},
        {"manifestKeyPoint", zel::storage::to_hex(key.point)},
        {"manifestKeyId", key.key_id},
        {"launcherEndpoint", platform.base_url()},
        {"launcherPublicKey", base64_of(releases.artifact_key.public_key_file())},
    };
    std::ofstream(file) << config.dump();
  }
};

// Asks the launcher to end as the desktop does at logout. It ends with 0 within `patience`, or
// the round says so and kills it (the next round must not wait for it).
bool end_launcher(ChildProcess& child, std::chrono::seconds patience = std::chrono::seconds(10)) {
  ::kill(child.pid(), SIGTERM);
  const auto status = child.wait_exit(Clock::now() + patience);
  if (!status) {
    std::fprintf(stderr, "window_bench: the launcher was still running %lld s after it was asked to end; killed\n",
                 static_cast<long long>(patience.count()));
    ::kill(child.pid(), SIGKILL);
    child.wait_exit(Clock::now() + std::chrono::seconds(60));
    return false;
  }
  if (*status != 0) std::fprintf(stderr, "window_bench: the launcher ended with %d\n", *status);
  return *status == 0;
}

struct Options {
  std::string display;  // empty: a private Xvfb server
  std::filesystem::path shots;
  bool frames = false;
  std::string launcher = ZEL_LAUNCHER_DEMO;  // --launcher: another build of the demo binary
  std::string against;                       // --against: a second build, timed in the same rounds
  bool start_only = false;                   // --start-only: no memory, no second start
  int settle_seconds = 10;                   // --settle: at rest, the wait before the watch
  std::vector<int> numbers;
};

// The display the rounds run on: the one given, or a private Xvfb server's.
struct BenchDisplay {
  std::unique_ptr<XvfbServer> own;
  std::string display;

  explicit BenchDisplay(const std::string& given) : display(given) {
    if (display.empty()) {
      own = std::make_unique<XvfbServer>(1280, 800);
      display = own->display();
    }
  }
};

std::map<std::string, std::string> environment(const std::filesystem::path& root, const std::string& display) {
  auto env = zel::testing::window_environment(root, display);
  // The text caret stays still: a blinking one draws a frame every half second, so that the screen
  // is never still for a second until the toolkit stops the blinking ten seconds later, which
  // every round would wait out.
  std::filesystem::create_directories(root / "config" / "gtk-3.0");
  std::ofstream(root / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";
  // A given display may want its authority file.
  if (const char* authority = std::getenv("XAUTHORITY")) env["XAUTHORITY"] = authority;
  return env;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One side's start as the screen showed it, and its memory once settled.
struct Start {
  double first_frame_ms = 0;
  double usable_ms = 0;
  TreeMemory settled;
};

// Starts `argv` on an empty screen and watches it until it has settled: the screen still for a
// second, at least three seconds after it became usable.
std::optional<Start> start_and_settle(FrameObserver& screen, std::vector<std::string> argv,
                                      const std::map<std::string, std::string>& env, const std::filesystem::path& errors,
                                      std::unique_ptr<ChildProcess>& child, const Options& options) {
  if (!screen.wait_empty(Clock::now() + std::chrono::seconds(30))) {
    std::fprintf(stderr, "window_bench: the screen did not come back empty after the last round\n");
    return std::nullopt;
  }
  const std::string program = argv.front();
  child = std::make_unique<ChildProcess>(std::move(argv), env, errors);
  const auto started = child->started();
  constexpr auto kStill = std::chrono::seconds(1);
  if (!screen.watch_until_still(kStill, started + std::chrono::seconds(60))) {
    std::fprintf(stderr, "window_bench: %s did not come to rest on screen\n", program.c_str());
    return std::nullopt;
  }
  if (!options.start_only) {
    screen.watch_until(*screen.first_final() + std::chrono::seconds(3));
    if (!screen.watch_until_still(kStill, Clock::now() + std::chrono::seconds(30))) {
      std::fprintf(stderr, "window_bench: %s changed its screen again and did not settle\n", program.c_str());
      return std::nullopt;
    }
  }
  Start start{ms_between(started, *screen.first_drawn()), ms_between(started, *screen.first_final()),
              options.start_only ? TreeMemory{} : tree_memory(child->pid())};
  if (options.frames) {
    std::printf("  frames of %s:", std::filesystem::path(program).filename().c_str());
    for (const auto& [drawn, changed] : screen.timeline()) std::printf(" %.0f ms (%zu)", ms_between(started, drawn), changed);
    std::printf("\n");
    while (const auto line = child->next_line(Clock::now())) std::printf("  said: %s\n", line->c_str());
    if (!options.shots.empty()) {
      std::filesystem::create_directories(options.shots);
      screen.save_frames(options.shots, std::filesystem::path(program).filename().string());
    }
  }
  return start;
}

void keep_shot(FrameObserver& screen, const Options& options, const std::string& name) {
  if (options.shots.empty()) return;
  std::filesystem::create_directories(options.shots);
  if (!screen.save(options.shots / (name + ".ppm"))) std::fprintf(stderr, "window_bench: could not save %s\n", name.c_str());
}

// Each figure of one side, round by round.
struct Figures {
  std::vector<double> first_frame_ms, usable_ms, pss_mb, own_mb;
  std::map<std::string, std::vector<double>> pss_by_process;
  void add(const Start& start) {
    first_frame_ms.push_back(start.first_frame_ms);
    usable_ms.push_back(start.usable_ms);
    pss_mb.push_back(start.settled.pss_mb);
    own_mb.push_back(start.settled.private_mb);
    for (const auto& [name, mb] : start.settled.pss_by_process) pss_by_process[name].push_back(mb);
  }
};

// Where the settled memory of one side sits: each process's median PSS.
void print_memory_by_process(const char* side, const Figures& figures) {
  std::printf("    %s by process (median PSS):", side);
  for (const auto& [name, mb] : figures.pss_by_process) std::printf(" %s %.1f MB;", name.c_str(), spread(mb).median);
  std::printf("\n");
}

// A figure of the launcher beside an anchor's and their ratio, round by round.
void print_figure(const char* what, const std::vector<double>& ours, const std::vector<double>& bare,
                  const char* unit, const char* anchor = "bare web view") {
  print_spread(what, spread(ours), unit);
  std::printf("\n");
  print_spread((std::string("    ") + anchor + ":").c_str(), spread(bare), unit);
  std::printf("\n");
  print_spread("    ratio, round by round:", spread(ratios(ours, bare)), "");
  std::printf("\n");
}

struct Anchor {
  const char* name;
  const Figures& figures;
};

// One series of the launcher's figures, then each anchor's with the ratio to it, round by round.
void print_against(const char* what, const Figures& ours, const std::vector<Anchor>& anchors,
                   std::vector<double> Figures::*series, const char* unit) {
  print_spread(what, spread(ours.*series), unit);
  std::printf("\n");
  for (const auto& anchor : anchors) {
    const Spread ratio = spread(ratios(ours.*series, anchor.figures.*series));
    print_spread((std::string("    ") + anchor.name + ":").c_str(), spread(anchor.figures.*series), unit);
    std::printf(", ratio round by round %.3f / %.3f / %.3f\n", ratio.min, ratio.median, ratio.max);
  }
}

// The start figures against each anchor: the page of one line, and (when it ran) the page of the
// launcher's weight, against which the goals are judged.
void print_start_figures(const Figures& ours, const Figures& bare, const Figures* weighted = nullptr) {
  std::vector<Anchor> anchors = {{"bare web view, one line", bare}};
  if (weighted && !weighted->usable_ms.empty()) anchors.push_back({"bare web view, the launcher's weight", *weighted});
  const Anchor& judged = anchors.back();
  print_against("  first frame (ms from exec, min / median / max):", ours, anchors, &Figures::first_frame_ms, " ms");
  print_against("  first usable screen:", ours, anchors, &Figures::usable_ms, " ms");
  std::printf("    goal: at most 1.3 x the %s; median ratio %.2f\n", judged.name,
              spread(ratios(ours.usable_ms, judged.figures.usable_ms)).median);
  if (ours.pss_mb.empty() || ours.pss_mb.front() == 0) return;  // --start-only: not read
  print_against("  process tree PSS once settled:", ours, anchors, &Figures::pss_mb, " MB");
  std::printf("    goal: at most 1.2 x the %s; median ratio %.2f; median %.3f of the 220 MB budget\n", judged.name,
              spread(ratios(ours.pss_mb, judged.figures.pss_mb)).median, spread(ours.pss_mb).median / 220);
  print_memory_by_process("the launcher", ours);
  for (const auto& anchor : anchors) print_memory_by_process(anchor.name, anchor.figures);
  print_against("  process tree private memory once settled:", ours, anchors, &Figures::own_mb, " MB");
}

// Processes that sleep, as the many of a desktop session do, each with a name of its own kind;
// the game scan reads every one of them on each pass.
std::vector<std::unique_ptr<zel::testing::NamedProcess>> desktop_processes(int count) {
  static constexpr const char* kNames[] = {"kworker-idle", "gvfsd", "pipewire", "xdg-portal", "tracker-miner",
                                           "evolution-src", "gsd-power", "at-spi-bus", "bash", "chrome-render"};
  std::vector<std::unique_ptr<zel::testing::NamedProcess>> sleepers;
  for (int i = 0; i < count; ++i)
    sleepers.push_back(std::make_unique<zel::testing::NamedProcess>(kNames[i % std::size(kNames)]));
  return sleepers;
}

std::size_t visible_processes() {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    count += std::atoi(entry.path().filename().c_str()) > 0;
  return count;
}

}  // namespace

int idle_bench(const Options& options, int runs, int seconds) {
  const auto root = std::filesystem::temp_directory_path() / "idle";
  BenchDisplay display(options.display);
  FrameObserver screen(display.display);
  screen.take_empty();
  TestPlatform test;
  const auto prepared = root / "prepared";
  {
    ChildProcess first(test.probe("installed"), environment(prepared, display.display), root / "install.err");
    if (!wait_report(first, "installed") || !end_launcher(first, std::chrono::seconds(60))) {
      std::fprintf(stderr, "window_bench: the overlay could not be installed\n");
      return 1;
    }
  }
  const auto config = root / "launcher.json";
  test.write_demo_config(config);
  const auto sleepers = desktop_processes(400);
  // Time for the start-up work to end (the first feed checks, the page's first requests).
  const auto settle = std::chrono::seconds(options.settle_seconds);
  const std::string load_before = load_average();
  // The sides of a round: the bare view of one line and of the launcher's weight, the launcher and,
  // with --against, the second build.
  enum Side { kBare, kWeighted, kOurs, kAgainst };
  std::vector<Side> sides = {kBare, kWeighted, kOurs};
  if (!options.against.empty()) sides.push_back(kAgainst);
  struct Rest {
    Figures start;
    std::vector<double> share, web_main, pss, drawings, exit_ms;
    std::map<std::string, double> by_thread, by_process;
  };
  Rest rest[4];
  std::size_t library_asked = test.platform.requests_to("/v1/launcher/library").size();
  for (int i = 0; i < runs; ++i) {
    // Each round changes which side goes first.
    std::rotate(sides.begin(), sides.begin() + 1, sides.end());
    for (const Side side : sides) {
      static constexpr const char* kName[] = {"bare", "weighted", "launcher", "against"};
      const bool anchor = side == kBare || side == kWeighted;
      // The launcher comes back to the folders the install left, as its user's does (a copy would
      // not do: the sealed session and the installed overlay hold to their own folders); the
      // bare views start from fresh ones.
      const auto folder = anchor ? root / ("round-" + std::to_string(i + 1)) / kName[side] : prepared;
      // The session the platform hands out lasts minutes from when it is routed; the rounds take
      // longer than that, and a launcher whose renewal came back expired would sit signed out.
      if (!anchor) test.platform.route_sign_in();
      std::vector<std::string> argv = {anchor ? std::string(ZEL_BARE_WEB_VIEW)
                                       : side == kOurs ? options.launcher
                                                       : options.against};
      if (side == kWeighted) argv.insert(argv.end(), {"--weight", ZEL_BUILT_INTERFACE});
      if (!anchor) argv.insert(argv.end(), {"--config", config.string()});
      std::unique_ptr<ChildProcess> child;
      const auto start = start_and_settle(screen, argv, environment(folder, display.display), folder / "errors", child,
                                          options);
      if (!start) return 1;
      Rest& r = rest[side];
      r.start.add(*start);
      std::this_thread::sleep_for(settle);
      const auto watched = Clock::now();
      const Idle idle = watch_idle(child->pid(), seconds, screen);
      if (i == 0) keep_shot(screen, options, std::string("idle-") + kName[side]);
      if (options.frames) {
        std::printf("  round %d, %s at rest: frames that changed the screen (ms into the watch):", i + 1, kName[side]);
        for (const auto& [drawn, changed] : screen.timeline()) std::printf(" %.0f (%zu)", ms_between(watched, drawn), changed);
        std::printf("\n");
        if (!options.shots.empty())
          screen.save_frames(options.shots, std::string("idle-") + kName[side] + "-" + std::to_string(i + 1));
      }
      r.share.push_back(idle.core_share * 100);
      r.web_main.push_back(idle.web_main_share * 100);
      r.pss.push_back(idle.peak_pss_mb);
      r.drawings.push_back(idle.drawings_per_minute);
      for (const auto& [name, spent] : idle.by_process) r.by_process[name] += spent;
      for (const auto& [name, spent] : idle.by_thread) r.by_thread[name] += spent;
      if (anchor) continue;
      // The library is asked for only through the page's commands: without them the screen
      // settles just the same, on a page that shows the session as unavailable.
      if (test.platform.requests_to("/v1/launcher/library").size() <= library_asked) {
        std::fprintf(stderr, "window_bench: the page never asked for the library: its commands do not reach the launcher\n");
        return 1;
      }
      library_asked = test.platform.requests_to("/v1/launcher/library").size();
      // How long the orderly end takes from rest, as a logging-out desktop asks for it; a
      // launcher that outlives the minute is killed and counted at the minute.
      const auto asked = Clock::now();
      end_launcher(*child, std::chrono::seconds(60));
      r.exit_ms.push_back(ms_between(asked, Clock::now()));
    }
    std::printf("round %d: idle CPU %.3f%% (bare %.3f%%, of the launcher's weight %.3f%%), peak PSS %.1f MB (bare"
                " %.1f MB, %.1f MB), exit after SIGTERM %.0f ms; load %s\n", i + 1, rest[kOurs].share.back(),
                rest[kBare].share.back(), rest[kWeighted].share.back(), rest[kOurs].pss.back(), rest[kBare].pss.back(),
                rest[kWeighted].pss.back(), rest[kOurs].exit_ms.back(), load_average().c_str());
    if (!options.against.empty())
      std::printf("  against: idle CPU %.3f%%, peak PSS %.1f MB, exit after SIGTERM %.0f ms\n", rest[kAgainst].share.back(),
                  rest[kAgainst].pss.back(), rest[kAgainst].exit_ms.back());
    std::fflush(stdout);
  }
  const std::size_t processes = visible_processes();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::printf("idle, the demo binary signed in with the overlay installed and not running, window shown, %zu processes"
              " visible; %d rounds of %d s; load average (uptime) %s before, %s after\n",
              processes, runs, seconds, load_before.c_str(), load_average().c_str());
  bool within = true;
  for (const Side side : {kOurs, kAgainst}) {
    const Rest& r = rest[side];
    const Rest& bare = rest[kBare];
    const Rest& weighted = rest[kWeighted];
    if (r.share.empty()) continue;
    if (side == kAgainst) std::printf("against %s:\n", options.against.c_str());
    print_start_figures(r.start, bare.start, &weighted.start);
    print_figure("  idle CPU of the process tree, share of one core:", r.share, bare.share, "%");
    print_figure("    and against the page of the launcher's weight:", r.share, weighted.share, "%",
                 "bare web view, the launcher's weight");
    const double cpu = spread(r.share).median, memory = spread(r.pss).median;
    const double cpu_ratio = spread(ratios(r.share, bare.share)).median;
    std::printf("    goal: under 0.5%% and at most 3 x the bare web view; median %.3f%%, %s; median ratio %.2f, %s\n",
                cpu, cpu < 0.5 ? "within" : "OVER", cpu_ratio, cpu_ratio <= 3.0 ? "within" : "OVER");
    print_figure("  idle CPU of the web process's main thread:", r.web_main, bare.web_main, "%");
    const double web_ratio = spread(ratios(r.web_main, bare.web_main)).median;
    std::printf("    goal: at most 2 x the bare web view's; median ratio %.2f, %s\n", web_ratio,
                web_ratio <= 2.0 ? "within" : "OVER");
    print_spread("  drawings on the screen at rest, per minute:", spread(r.drawings), "");
    print_spread("; bare web view:", spread(bare.drawings), "");
    std::printf("\n");
    print_figure("  idle peak PSS of the process tree:", r.pss, bare.pss, " MB");
    print_figure("    and against the page of the launcher's weight:", r.pss, weighted.pss, " MB",
                 "bare web view, the launcher's weight");
    std::printf("    budget 220 MB: median %.1f MB, %s\n", memory, memory <= 220 ? "within" : "OVER BUDGET");
    print_spread("  exit after SIGTERM at rest (min / median / max):", spread(r.exit_ms), " ms");
    std::printf("\n");
    print_breakdown("  the tree by process", r.by_process, runs, seconds);
    print_breakdown("  the tree by thread", r.by_thread, runs, seconds);
    if (side == kOurs) within = cpu < 0.5 && cpu_ratio <= 3.0 && web_ratio <= 2.0 && memory <= 220;
  }
  if (!rest[kAgainst].share.empty()) {
    print_spread("idle CPU, launcher / against, round by round:", spread(ratios(rest[kOurs].share, rest[kAgainst].share)), "");
    std::printf("\n");
  }
  print_breakdown("the bare web view by process", rest[kBare].by_process, runs, seconds);
  print_breakdown("the bare web view by thread", rest[kBare].by_thread, runs, seconds);
  print_breakdown("the page of the launcher's weight by thread", rest[kWeighted].by_thread, runs, seconds);
  return within ? 0 : 3;
}

int start_bench(const Options& options, int runs) {
  const auto root = std::filesystem::temp_directory_path() / "start";
  BenchDisplay display(options.display);
  FrameObserver screen(display.display);
  screen.take_empty();
  TestPlatform test;
  const auto config = root / "launcher.json";
  std::filesystem::create_directories(root);
  test.write_demo_config(config);
  // The sides of a round: the bare view of one line and of the launcher's weight, the launcher and,
  // with --against, the second build.
  enum Side { kBare, kWeighted, kOurs, kAgainst };
  std::vector<Side> sides = {kBare, kWeighted, kOurs};
  if (!options.against.empty()) sides.push_back(kAgainst);
  const std::string load_before = load_average();
  Figures ours, bare, weighted, against;
  std::vector<double> second_ms;
  for (int i = 0; i < runs; ++i) {
    // Each round changes which side goes first.
    std::rotate(sides.begin(), sides.begin() + 1, sides.end());
    for (const Side side : sides) {
      static constexpr const char* kFolder[] = {"bare", "weighted", "launcher", "against"};
      const auto folder = root / ("round-" + std::to_string(i + 1)) / kFolder[side];
      const auto env = environment(folder, display.display);
      const bool anchor = side == kBare || side == kWeighted;
      std::vector<std::string> argv = {anchor ? std::string(ZEL_BARE_WEB_VIEW)
                                       : side == kOurs ? options.launcher
                                                       : options.against};
      if (side == kWeighted) argv.insert(argv.end(), {"--weight", ZEL_BUILT_INTERFACE});
      if (!anchor) argv.insert(argv.end(), {"--config", config.string()});
      std::unique_ptr<ChildProcess> child;
      const auto start = start_and_settle(screen, argv, env, folder / "errors", child, options);
      if (!start) return 1;
      (side == kBare ? bare : side == kWeighted ? weighted : side == kOurs ? ours : against).add(*start);
      if (i == 0) keep_shot(screen, options, std::string("start-") + kFolder[side]);
      if (anchor) continue;
      if (!options.start_only) {
        ChildProcess second(argv, env, folder / "second.errors");
        if (second.wait_exit(Clock::now() + std::chrono::seconds(60)) != 0) {
          std::fprintf(stderr, "window_bench: the second start did not end with 0\n");
          return 1;
        }
        if (side == kOurs) second_ms.push_back(ms_between(second.started(), Clock::now()));
      }
      end_launcher(*child);
    }
    std::printf("round %d: first frame %.0f ms (bare %.0f, of the launcher's weight %.0f), usable %.0f ms (%.0f, %.0f),"
                " PSS %.1f MB (%.1f, %.1f); load %s\n", i + 1, ours.first_frame_ms.back(), bare.first_frame_ms.back(),
                weighted.first_frame_ms.back(), ours.usable_ms.back(), bare.usable_ms.back(), weighted.usable_ms.back(),
                ours.pss_mb.back(), bare.pss_mb.back(), weighted.pss_mb.back(), load_average().c_str());
    if (!against.usable_ms.empty())
      std::printf("  against: first frame %.0f ms, usable %.0f ms, PSS %.1f MB\n", against.first_frame_ms.back(),
                  against.usable_ms.back(), against.pss_mb.back());
    std::fflush(stdout);
  }
  if (options.frames) {
    std::printf("requests to the platform:");
    for (const auto& request : test.platform.requests()) std::printf(" %s %s;", request.method.c_str(), request.target.c_str());
    std::printf("\n");
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::printf("start of the demo binary from fresh folders, signed out; %d rounds; load average (uptime) %s before, %s after\n",
              runs, load_before.c_str(), load_average().c_str());
  print_start_figures(ours, bare, &weighted);
  if (!against.usable_ms.empty()) {
    std::printf("against %s:\n", options.against.c_str());
    print_start_figures(against, bare, &weighted);
    print_spread("  first frame, launcher / against, round by round:",
                 spread(ratios(ours.first_frame_ms, against.first_frame_ms)), "");
    std::printf("\n");
    print_spread("  first usable screen, launcher / against, round by round:",
                 spread(ratios(ours.usable_ms, against.usable_ms)), "");
    std::printf("\n");
  }
  if (second_ms.empty()) return 0;
  const Spread second = spread(second_ms);
  std::printf("  second start to its exit: %.0f / %.0f / %.0f ms, median %.2f of the 2 s budget\n", second.min,
              second.median, second.max, second.median / 2000);
  return 0;
}

int main(int argc, char** argv) {
  Options options;
  bool idle = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--idle") {
      idle = true;
    } else if (arg == "--frames") {
      options.frames = true;
    } else if (arg == "--start-only") {
      options.start_only = true;
    } else if (arg == "--launcher" && i + 1 < argc) {
      options.launcher = argv[++i];
    } else if (arg == "--against" && i + 1 < argc) {
      options.against = argv[++i];
    } else if (arg == "--display" && i + 1 < argc) {
      options.display = argv[++i];
    } else if (arg == "--shots" && i + 1 < argc) {
      options.shots = argv[++i];
    } else if (arg == "--settle" && i + 1 < argc) {
      options.settle_seconds = std::max(0, std::atoi(argv[++i]));
    } else if (const int number = std::atoi(argv[i]); number > 0) {
      options.numbers.push_back(number);
    } else {
      std::fprintf(stderr, "usage: window_bench [--idle] [--display NAME] [--shots DIR] [--frames] [--launcher PATH]"
                           " [--against PATH] [--start-only] [--settle SECONDS] [RUNS [SECONDS]]\n");
      return 2;
    }
  }
  const auto number = [&](std::size_t i, int fallback) { return options.numbers.size() > i ? options.numbers[i] : fallback; };
  zel::bench::run_in_scratch(idle ? "window_bench.idle" : "window_bench");
  return idle ? idle_bench(options, number(0, 12), number(1, 60)) : start_bench(options, number(0, 12));
}
