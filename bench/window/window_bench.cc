// The window's start-up and idle figures under a private Xvfb server, each beside its anchor: a
// bare web view window showing one line (bare_web_view), what the web engine alone costs on this
// machine at this moment. The two run alternately in one session, in rounds, so that both see the
// same load; each figure is given as min / median / max of the runs and as the ratio to the
// anchor, taken pair by pair (the ratio is what a loaded machine leaves comparable).
//
// window_bench [RUNS] (default 5): exec to the page's first paint (budget 400 ms, goal 1.15 x the
// bare web view), the memory of the launcher's whole process tree once the page is shown
// (proportional set size, budget 220 MB; the private share, pages no other process maps, too,
// because the proportional share of shared libraries drops whenever other web engine processes
// run on the machine), and a second start that hands its show request to the running launcher
// (budget 2 s).
//
// window_bench --idle [RUNS [SECONDS]] (default 3 rounds of 60 s): the launcher at rest as its
// user leaves it, signed in with the overlay installed and not running, the window shown. A test
// platform on loopback serves the sign-in and a signed release of the stand-in overlay; a first
// run signs in and installs it, and every measured run comes back to it signed in, in a process
// namespace of its own (processes named like the game that other programs on the machine run
// stay out of its view, so the game stays absent). Once the page shows the installed overlay and
// a settling time has passed, the whole process tree (the web engine's processes included) is
// watched for SECONDS: the CPU it used as a share of one core (budget 1%), and its peak
// proportional set size (budget 220 MB). Where the time went is listed by process and thread,
// summed over the runs.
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

#include "shell/display_session.h"
#include "records/base64.h"
#include "storage/digest.h"
#include "support/fake_platform.h"
#include "support/test_files.h"
#include "support/test_releases.h"

namespace {

using Clock = std::chrono::steady_clock;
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
};

TreeMemory tree_memory(pid_t root) {
  double pss = 0, own = 0;
  for (const pid_t pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) pss += std::atof(line.c_str() + 4);
      if (line.starts_with("Private_Clean:")) own += std::atof(line.c_str() + 14);
      if (line.starts_with("Private_Dirty:")) own += std::atof(line.c_str() + 14);
    }
  }
  return {pss / 1024, own / 1024};
}

// CPU seconds (user and system) of a stat file: the whole process's, ended threads included, for
// /proc/PID/stat; one thread's for /proc/PID/task/TID/stat.
std::optional<std::pair<std::string, double>> cpu_of(const std::string& stat_path) {
  auto fields = stat_fields(stat_path);
  if (!fields) return std::nullopt;
  std::string field;
  // From the state (field 3) to field 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields->second >> field;
  double utime = 0, stime = 0;
  fields->second >> utime >> stime;
  return std::make_pair(fields->first, (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// The CPU the tree has used so far: each process's total, and each live thread's, keyed by
// "process name / thread name" (names repeat; their sums are what the list shows).
struct CpuSnapshot {
  std::map<pid_t, std::pair<std::string, double>> processes;
  std::map<pid_t, std::pair<std::string, double>> threads;  // by thread id, with "process / thread"
};

CpuSnapshot tree_cpu(pid_t root) {
  CpuSnapshot snapshot;
  for (const pid_t pid : process_tree(root)) {
    const std::string folder = "/proc/" + std::to_string(pid);
    const auto process = cpu_of(folder + "/stat");
    if (!process) continue;
    snapshot.processes[pid] = *process;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(folder + "/task", error)) {
      const pid_t tid = std::atoi(task.path().filename().c_str());
      if (const auto thread = cpu_of(task.path() / "stat"))
        snapshot.threads[tid] = {process->first + " / " + thread->first, thread->second};
    }
  }
  return snapshot;
}

struct Idle {
  double core_share = 0;  // CPU seconds per wall second
  double peak_pss_mb = 0;
  std::map<std::string, double> by_thread;  // CPU seconds over the watch, "process / thread"
  std::map<std::string, double> by_process;
};

// Watches the tree of `root` for `seconds`, sampling its memory every second.
Idle watch_idle(pid_t root, int seconds) {
  const auto start = Clock::now();
  const CpuSnapshot before = tree_cpu(root);
  Idle idle;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
    idle.peak_pss_mb = std::max(idle.peak_pss_mb, tree_memory(root).pss_mb);
  }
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
  idle.core_share = used / wall;
  return idle;
}

struct Shown {
  double paint_ms;
  TreeMemory memory;
};

// Starts `argv`, waits for its first paint and its frame, and measures the tree.
std::optional<Shown> show(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                          const std::filesystem::path& errors, std::unique_ptr<ChildProcess>& child) {
  child = std::make_unique<ChildProcess>(std::move(argv), env, errors);
  if (!child->wait_for("probe ", Clock::now() + std::chrono::seconds(60))) return std::nullopt;
  const double paint = std::chrono::duration<double, std::milli>(Clock::now() - child->started()).count();
  // The page is shown; its frame is on screen once the next geometry line arrived.
  child->wait_for("geometry ", Clock::now() + std::chrono::seconds(60));
  return Shown{paint, tree_memory(child->pid())};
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
  }

  std::vector<std::string> probe(std::string_view scenario) const {
    const auto key = releases.manifest_key();
    return {ZEL_LAUNCHER_PROBE, "--scenario", std::string(scenario), "--platform", platform.base_url(), "--ca-file",
            platform.ca_file().string(), "--release-source", platform.base_url() + "/corvane/stable-v3.json",
            platform.base_url() + "/corvane/", base64_of(releases.artifact_key.public_key_file()),
            "--manifest-key", zel::storage::to_hex(key.point), key.key_id};
  }
};

// The command run in a process namespace of its own, whose process list shows only what it
// starts: a process named like the game that something else on the machine runs (another
// checkout's tests, say) would otherwise come and go in the launcher's view, change what its
// page shows and add that work to the figures at rest.
std::vector<std::string> with_private_pids(std::vector<std::string> argv) {
  argv.insert(argv.begin(), ZEL_PRIVATE_PIDS);
  return argv;
}

bool end_launcher(ChildProcess& child) {
  ::kill(child.pid(), SIGTERM);
  return child.wait_exit(Clock::now() + std::chrono::seconds(60)) == 0;
}

}  // namespace

int idle_bench(int runs, int seconds) {
  const auto root = std::filesystem::temp_directory_path() / ("zel-idle-bench-" + std::to_string(getpid()));
  XvfbServer x(1280, 800);
  const auto env = zel::testing::window_environment(root, x.display());
  TestPlatform test;
  {
    ChildProcess first(test.probe("installed"), env, root / "install.err");
    if (!wait_report(first, "installed") || !end_launcher(first)) {
      std::fprintf(stderr, "window_bench: the overlay could not be installed\n");
      return 1;
    }
  }
  // Time for the start-up work to end (the first feed checks, the page's first requests).
  constexpr auto kSettle = std::chrono::seconds(10);
  const std::string load_before = load_average();
  std::vector<double> share, pss, bare_share, bare_pss;
  std::map<std::string, double> by_thread, by_process, bare_by_process;
  for (int i = 0; i < runs; ++i) {
    // Each round changes which of the two goes first.
    for (const bool anchor : {i % 2 == 0, i % 2 != 0}) {
      std::unique_ptr<ChildProcess> child;
      const auto shown = anchor ? show({ZEL_BARE_WEB_VIEW}, env, root / "bare.err", child)
                                : show(with_private_pids(test.probe("restored")), env, root / "probe.err", child);
      if (!shown) {
        std::fprintf(stderr, "window_bench: %s never painted\n", anchor ? "the bare web view" : "the launcher");
        return 1;
      }
      if (!anchor && !wait_report(*child, "restored")) return 1;
      std::this_thread::sleep_for(kSettle);
      const Idle idle = watch_idle(child->pid(), seconds);
      (anchor ? bare_share : share).push_back(idle.core_share * 100);
      (anchor ? bare_pss : pss).push_back(idle.peak_pss_mb);
      for (const auto& [name, spent] : idle.by_process) (anchor ? bare_by_process : by_process)[name] += spent;
      if (!anchor) {
        for (const auto& [name, spent] : idle.by_thread) by_thread[name] += spent;
        // An endless animation costs a frame each time it moves: the page says which ran at the end.
        child->write_line("go");
        const auto animations = wait_report(*child, "animations");
        std::printf("round %d, endless animations at the end: %s\n", i + 1,
                    animations ? animations->c_str() : "not reported");
        if (!end_launcher(*child)) std::fprintf(stderr, "window_bench: the launcher did not end with 0\n");
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::printf("idle, signed in with the overlay installed and not running, window shown; %d rounds of %d s; load"
              " average %s before, %s after\n", runs, seconds, load_before.c_str(), load_average().c_str());
  print_spread("idle CPU of the process tree (min / median / max):", spread(share), "%");
  std::printf(" of one core; median %.2f of the 1%% budget\n", spread(share).median / 1.0);
  print_spread("  bare web view:", spread(bare_share), "%");
  std::printf("\n");
  print_spread("  ratio to the bare web view, pair by pair:", spread(ratios(share, bare_share)), "");
  std::printf("\n");
  print_spread("idle peak PSS of the process tree (min / median / max):", spread(pss), " MB");
  std::printf("; median %.3f of the 220 MB budget\n", spread(pss).median / 220);
  print_spread("  bare web view:", spread(bare_pss), " MB");
  std::printf("\n");
  print_breakdown("the launcher's tree by process", by_process, runs, seconds);
  print_breakdown("the launcher's tree by thread", by_thread, runs, seconds);
  print_breakdown("the bare web view by process", bare_by_process, runs, seconds);
  return 0;
}

int paint_bench(int runs) {
  const auto root = std::filesystem::temp_directory_path() / ("zel-window-bench-" + std::to_string(getpid()));
  XvfbServer x(1280, 800);
  const auto env = zel::testing::window_environment(root, x.display());
  const std::string load_before = load_average();
  // The figures of one side at its first frame, run by run.
  struct Side {
    std::vector<double> paint_ms, pss_mb, own_mb;
    void add(const Shown& shown) {
      paint_ms.push_back(shown.paint_ms);
      pss_mb.push_back(shown.memory.pss_mb);
      own_mb.push_back(shown.memory.private_mb);
    }
  } ours, bare;
  std::vector<double> second_ms;
  for (int i = 0; i < runs; ++i) {
    // Each round changes which of the two goes first.
    for (const bool anchor : {i % 2 == 0, i % 2 != 0}) {
      std::unique_ptr<ChildProcess> child;
      const auto shown = anchor ? show({ZEL_BARE_WEB_VIEW}, env, root / "bare.err", child)
                                : show({ZEL_LAUNCHER_PROBE, "--scenario", "idle"}, env, root / "probe.err", child);
      if (!shown) {
        std::fprintf(stderr, "window_bench: %s never painted\n", anchor ? "the bare web view" : "the page");
        return 1;
      }
      (anchor ? bare : ours).add(*shown);
      if (anchor) continue;
      ChildProcess second({ZEL_LAUNCHER}, env, root / "second.err");
      if (second.wait_exit(Clock::now() + std::chrono::seconds(60)) != 0) {
        std::fprintf(stderr, "window_bench: the second start did not end with 0\n");
        return 1;
      }
      second_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - second.started()).count());
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  const Spread paint = spread(ours.paint_ms), bare_paint = spread(bare.paint_ms);
  std::printf("%d rounds; load average %s before, %s after\n", runs, load_before.c_str(), load_average().c_str());
  std::printf("exec to first paint (min / median / max): %.0f / %.0f / %.0f ms, median %.2f of the 400 ms budget\n",
              paint.min, paint.median, paint.max, paint.median / 400);
  std::printf("  bare web view: %.0f / %.0f / %.0f ms\n", bare_paint.min, bare_paint.median, bare_paint.max);
  print_spread("  ratio to the bare web view, pair by pair:", spread(ratios(ours.paint_ms, bare.paint_ms)), "");
  std::printf(" (goal 1.15)\n");
  const Spread pss = spread(ours.pss_mb), own = spread(ours.own_mb);
  const double bare_pss = spread(bare.pss_mb).median, bare_own = spread(bare.own_mb).median;
  std::printf("process tree PSS with the page shown: %.1f / %.1f / %.1f MB, median %.3f of the 220 MB budget, %.2f x"
              " the bare web view (%.0f MB)\n", pss.min, pss.median, pss.max, pss.median / 220, pss.median / bare_pss,
              bare_pss);
  std::printf("process tree private memory: median %.0f MB, %.2f x the bare web view (%.0f MB)\n", own.median,
              own.median / bare_own, bare_own);
  const Spread second = spread(second_ms);
  std::printf("second start to its exit: %.0f / %.0f / %.0f ms, median %.2f of the 2 s budget\n", second.min,
              second.median, second.max, second.median / 2000);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--idle")
    return idle_bench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3, argc > 3 ? std::max(1, std::atoi(argv[3])) : 60);
  return paint_bench(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
