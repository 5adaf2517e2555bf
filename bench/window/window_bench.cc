// The window's start-up figures under a private Xvfb server, each as a median of several runs and
// as a ratio against its budget: exec to the page's first paint (budget 400 ms; the fastest and
// slowest run beside it), the memory of the launcher's whole process tree once the page is shown
// (proportional set size, budget 220 MB), and a second start that hands its show request to the
// running launcher (budget 2 s).
// The anchor, run alternately with the launcher in the same session, is a bare web view window
// showing one line (bare_web_view): what the web engine alone costs on this machine at this
// moment. Its ratios say how much the launcher adds; its absolute figures say whether the
// budgets can be met here at all. The private share (pages no other process maps) is printed
// too, because the proportional share of shared libraries drops whenever other web engine
// processes run on the machine.
//
// With --idle, the launcher at rest instead: started signed out with every service running, the
// window shown and nothing happening, its whole process tree (the web engine's processes
// included) is watched for SECONDS (default 60) after a settling time; the CPU it used, as a
// share of one core (budget 1%), and its peak proportional set size (budget 220 MB), medians of
// RUNS (default 3), each with the bare web view watched the same way as its anchor.
//
//   window_bench [RUNS]
//   window_bench --idle [RUNS [SECONDS]]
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

namespace {

using Clock = std::chrono::steady_clock;
using zel::testing::ChildProcess;
using zel::testing::XvfbServer;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The fields of /proc/PID/stat after the program's name, from the state on; none once it ended.
std::optional<std::istringstream> stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  return std::istringstream(text.substr(close + 2));
}

// The process and every descendant, from the parent links in /proc.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      auto rest = stat_fields(pid);
      if (!rest) continue;
      char state;
      pid_t ppid = 0;
      *rest >> state >> ppid;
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

// CPU time used so far by the tree's processes (all their threads), in seconds.
double tree_cpu_seconds(pid_t root) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double used = 0;
  for (const pid_t pid : process_tree(root)) {
    auto rest = stat_fields(pid);
    if (!rest) continue;
    std::string field;
    // From the state (field 3) to field 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) *rest >> field;
    double utime = 0, stime = 0;
    *rest >> utime >> stime;
    used += (utime + stime) / ticks;
  }
  return used;
}

struct Idle {
  double core_share = 0;  // CPU seconds per wall second
  double peak_pss_mb = 0;
};

// Watches the tree of `root` for `seconds`, sampling its memory every second.
Idle watch_idle(pid_t root, int seconds) {
  const auto start = Clock::now();
  const double cpu_before = tree_cpu_seconds(root);
  Idle idle;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
    idle.peak_pss_mb = std::max(idle.peak_pss_mb, tree_memory(root).pss_mb);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  idle.core_share = (tree_cpu_seconds(root) - cpu_before) / wall;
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

}  // namespace

int idle_bench(int runs, int seconds) {
  const auto root = std::filesystem::temp_directory_path() / ("zel-idle-bench-" + std::to_string(getpid()));
  XvfbServer x(1280, 800);
  const auto env = zel::testing::window_environment(root, x.display());
  // Time for the start-up work to end (the first feed checks, the page's first requests).
  constexpr auto kSettle = std::chrono::seconds(10);
  std::vector<double> share, pss, bare_share, bare_pss;
  for (int i = 0; i < runs; ++i) {
    for (const bool anchor : {true, false}) {
      std::unique_ptr<ChildProcess> child;
      const auto shown = anchor ? show({ZEL_BARE_WEB_VIEW}, env, root / "bare.err", child)
                                : show({ZEL_LAUNCHER_PROBE, "--scenario", "idle"}, env, root / "probe.err", child);
      if (!shown) {
        std::fprintf(stderr, "window_bench: %s never painted\n", anchor ? "the bare web view" : "the launcher");
        return 1;
      }
      std::this_thread::sleep_for(kSettle);
      const Idle idle = watch_idle(child->pid(), seconds);
      (anchor ? bare_share : share).push_back(idle.core_share);
      (anchor ? bare_pss : pss).push_back(idle.peak_pss_mb);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  const double cpu = median(share) * 100, mem = median(pss);
  const double bare_cpu = median(bare_share) * 100, bare_mem = median(bare_pss);
  std::printf("idle CPU of the process tree over %d s: median %.3f%% of one core over %d runs, %.2f of the 1%% budget,"
              " bare web view %.3f%%\n", seconds, cpu, runs, cpu / 1.0, bare_cpu);
  std::printf("idle peak PSS of the process tree: median %.1f MB, %.3f of the 220 MB budget, %.2f x the bare web view"
              " (%.0f MB)\n", mem, mem / 220, mem / bare_mem, bare_mem);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--idle")
    return idle_bench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3, argc > 3 ? std::max(1, std::atoi(argv[3])) : 60);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto root = std::filesystem::temp_directory_path() / ("zel-window-bench-" + std::to_string(getpid()));
  XvfbServer x(1280, 800);
  const auto env = zel::testing::window_environment(root, x.display());
  std::vector<double> paint_ms, pss_mb, own_mb, second_ms, bare_paint_ms, bare_pss_mb, bare_own_mb;
  for (int i = 0; i < runs; ++i) {
    std::unique_ptr<ChildProcess> bare;
    const auto anchor = show({ZEL_BARE_WEB_VIEW}, env, root / "bare.err", bare);
    if (!anchor) {
      std::fprintf(stderr, "window_bench: the bare web view never painted\n");
      return 1;
    }
    bare.reset();
    bare_paint_ms.push_back(anchor->paint_ms);
    bare_pss_mb.push_back(anchor->memory.pss_mb);
    bare_own_mb.push_back(anchor->memory.private_mb);

    std::unique_ptr<ChildProcess> first;
    const auto shown = show({ZEL_LAUNCHER_PROBE, "--scenario", "idle"}, env, root / "probe.err", first);
    if (!shown) {
      std::fprintf(stderr, "window_bench: the page never painted\n");
      return 1;
    }
    paint_ms.push_back(shown->paint_ms);
    pss_mb.push_back(shown->memory.pss_mb);
    own_mb.push_back(shown->memory.private_mb);
    ChildProcess second({ZEL_LAUNCHER}, env, root / "second.err");
    if (second.wait_exit(Clock::now() + std::chrono::seconds(60)) != 0) {
      std::fprintf(stderr, "window_bench: the second start did not end with 0\n");
      return 1;
    }
    second_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - second.started()).count());
    first.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  const double paint = median(paint_ms), pss = median(pss_mb), own = median(own_mb), second = median(second_ms);
  const double bare_paint = median(bare_paint_ms), bare_pss = median(bare_pss_mb), bare_own = median(bare_own_mb);
  std::printf("exec to first paint: median %.0f ms (%.0f to %.0f) over %d runs, %.2f of the 400 ms budget, %.2f x the"
              " bare web view (median %.0f ms, %.0f to %.0f)\n",
              paint, *std::ranges::min_element(paint_ms), *std::ranges::max_element(paint_ms), runs, paint / 400,
              paint / bare_paint, bare_paint, *std::ranges::min_element(bare_paint_ms),
              *std::ranges::max_element(bare_paint_ms));
  std::printf("process tree PSS with the page shown: median %.1f MB, %.3f of the 220 MB budget, %.2f x the bare web view (%.0f MB)\n",
              pss, pss / 220, pss / bare_pss, bare_pss);
  std::printf("process tree private memory: median %.0f MB, %.2f x the bare web view (%.0f MB)\n", own,
              own / bare_own, bare_own);
  std::printf("second start to its exit: median %.0f ms, %.2f of the 2 s budget\n", second, second / 2000);
  return 0;
}
