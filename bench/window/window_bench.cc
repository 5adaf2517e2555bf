// The window's start-up figures under a private Xvfb server, each as a median of several runs and
// as a ratio against its budget: exec to the page's first paint (budget 400 ms), the memory of the
// launcher's whole process tree once the page is shown (proportional set size, budget 220 MB),
// and a second start that hands its show request to the running launcher (budget 2 s).
//
//   window_bench [RUNS]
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
#include <set>
#include <sstream>
#include <string>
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

// The process and every descendant, from the parent links in /proc.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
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

double tree_pss_mb(pid_t root) {
  double kb = 0;
  for (const pid_t pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.starts_with("Pss:")) kb += std::atof(line.c_str() + 4);
  }
  return kb / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto root = std::filesystem::temp_directory_path() / ("zel-window-bench-" + std::to_string(getpid()));
  XvfbServer x(1280, 800);
  const auto env = zel::testing::window_environment(root, x.display());
  std::vector<double> paint_ms, pss_mb, second_ms;
  for (int i = 0; i < runs; ++i) {
    auto first = std::make_unique<ChildProcess>(std::vector<std::string>{ZEL_LAUNCHER_PROBE, "--scenario", "idle"},
                                                env, root / "probe.err");
    const auto painted = first->wait_for("probe ", Clock::now() + std::chrono::seconds(60));
    if (!painted) {
      std::fprintf(stderr, "window_bench: the page never painted\n");
      return 1;
    }
    paint_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - first->started()).count());
    // The page is shown; its frame is on screen once the next geometry line arrived.
    first->wait_for("geometry ", Clock::now() + std::chrono::seconds(60));
    pss_mb.push_back(tree_pss_mb(first->pid()));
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
  const double paint = median(paint_ms), pss = median(pss_mb), second = median(second_ms);
  std::printf("exec to first paint: median %.0f ms over %d runs, %.2f of the 400 ms budget\n", paint, runs,
              paint / 400);
  std::printf("process tree PSS with the page shown: median %.0f MB, %.2f of the 220 MB budget\n", pss, pss / 220);
  std::printf("second start to its exit: median %.0f ms, %.2f of the 2 s budget\n", second, second / 2000);
  return 0;
}
