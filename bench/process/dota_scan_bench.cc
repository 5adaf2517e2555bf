// What the Dota 2 monitor's scan costs at its own period, on this machine as it is now: each round,
// three threads wake together every 750 ms for SECONDS and each time
//   - scan as the monitor does, with the scanner it keeps from pass to pass (every process's name
//     read at every pass, so that an exec into the game shows at the next pass);
//   - scan with a kept scanner that shares its reads out (a name read again once a quarter of the
//     process's age has passed, at every 16th pass at least: what the monitor did before, which
//     saw an exec by an older process up to 12 s late);
//   - do nothing at all: the anchor, what a thread that wakes at this period costs here anyway.
// The CPU each thread used is read from the scheduler's own count of its time on a CPU (exact, not
// sampled at clock ticks), and given as a share of one core, min / median / max over the rounds,
// with each scan's share less the anchor's and the load average before and after. The launcher's
// whole idle budget is 1 % of one core, the scan's 0.1 %.
//
//   dota_scan_bench [--steady N] [ROUNDS [SECONDS]]   (default 8 rounds of 15 s)
//
// --steady starts N sleeping processes first, which live through every round: under
// tests/support/private_pids, a process list of N steady processes and the bench's own, which no
// other work on the machine changes.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/dota_monitor.h"
#include "scratch_run.h"
#include "support/named_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::milliseconds(750);

// Nanoseconds the calling thread has spent on a CPU.
double thread_cpu_ns() {
  std::ifstream schedstat("/proc/thread-self/schedstat");
  double ns = 0;
  schedstat >> ns;
  return ns;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  const std::size_t n = values.size();
  return {values.front(), n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2, values.back()};
}

// One side of a round: what it did at each pass, summed.
struct Side {
  double cpu_share = 0;  // % of one core
  double passes = 0, listed = 0, folders = 0, first_looks = 0, names = 0;
};

// Runs `pass` at every period from `start` until `end`; its first call (before `start`) is not counted.
Side run_side(const std::function<void(Side&)>& pass, Clock::time_point start, Clock::time_point end) {
  Side side;
  Side ignored;
  pass(ignored);
  std::this_thread::sleep_until(start);
  const double before = thread_cpu_ns();
  auto next = start;
  while ((next += kPeriod) <= end) {
    std::this_thread::sleep_until(next);
    pass(side);
    side.passes += 1;
  }
  const double seconds = std::chrono::duration<double>(next - kPeriod - start).count();
  side.cpu_share = (thread_cpu_ns() - before) / 1e9 / seconds * 100;
  return side;
}

std::function<void(Side&)> scanning(zel::os::ProcessScanOptions options) {
  auto scanner = std::make_shared<zel::os::ProcessNameScanner>(zel::os::kProcRoot, options);
  return [scanner](Side& side) {
    (void)zel::process::dota_process_status(*scanner);
    const auto& cost = scanner->last_walk();
    side.listed += cost.listed;
    side.folders += static_cast<double>(cost.folders);
    side.first_looks += static_cast<double>(cost.first_looks);
    side.names += static_cast<double>(cost.names_read);
  };
}

void print_row(const char* what, const std::vector<double>& values, const char* unit) {
  const Spread s = spread(values);
  std::printf("  %-58s %8.4f / %8.4f / %8.4f%s\n", what, s.min, s.median, s.max, unit);
}

std::size_t visible_processes() {
  std::size_t count = 0;
  (void)zel::os::for_each_process(zel::os::kProcRoot, [&](pid_t, std::string_view) {
    ++count;
    return true;
  });
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  zel::bench::run_in_scratch("dota_scan_bench");
  std::vector<std::unique_ptr<zel::testing::NamedProcess>> steady;
  if (argc > 2 && std::string(argv[1]) == "--steady") {
    for (int i = std::atoi(argv[2]); i > 0; --i)
      steady.push_back(std::make_unique<zel::testing::NamedProcess>(i % 2 ? "sleeper" : "desktop-helper"));
    argc -= 2;
    argv += 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 15;
  const std::string load_before = load_average();
  enum { kKept, kShared, kAnchor, kSides };
  std::vector<double> share[kSides], over_anchor[2];
  Side totals[kSides];
  for (int round = 0; round < rounds; ++round) {
    const std::function<void(Side&)> passes[kSides] = {scanning({}), scanning({.age_share = 4, .spread = 16}),
                                                       [](Side&) {}};
    const auto start = Clock::now() + std::chrono::seconds(1);
    const auto end = start + std::chrono::seconds(seconds);
    Side sides[kSides];
    std::vector<std::thread> threads;
    for (int i = 0; i < kSides; ++i)
      threads.emplace_back([&, i] { sides[i] = run_side(passes[i], start, end); });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kSides; ++i) {
      share[i].push_back(sides[i].cpu_share);
      totals[i].passes += sides[i].passes;
      totals[i].listed += sides[i].listed;
      totals[i].folders += sides[i].folders;
      totals[i].first_looks += sides[i].first_looks;
      totals[i].names += sides[i].names;
    }
    for (int i = 0; i < 2; ++i) over_anchor[i].push_back(sides[i].cpu_share - sides[kAnchor].cpu_share);
    std::printf("round %d: the monitor's scan %.4f%%, shared out %.4f%%, waking alone %.4f%% of a core; load %s\n", round + 1,
                sides[kKept].cpu_share, sides[kShared].cpu_share, sides[kAnchor].cpu_share,
                load_average().c_str());
    std::fflush(stdout);
  }
  std::printf("the game scan at its period (750 ms), %zu processes visible, %d rounds of %d s; load average %s before,"
              " %s after\n", visible_processes(), rounds, seconds, load_before.c_str(), load_average().c_str());
  std::printf("  share of one core, min / median / max:\n");
  print_row("the monitor's kept scan, every name at every pass", share[kKept], "%");
  print_row("a kept scan sharing its reads out (the monitor's before)", share[kShared], "%");
  print_row("anchor: a thread waking at the same period, doing nothing", share[kAnchor], "%");
  print_row("the monitor's kept scan less the anchor", over_anchor[0], "%");
  print_row("shared out less the anchor", over_anchor[1], "%");
  std::vector<double> against;
  for (std::size_t i = 0; i < share[kKept].size(); ++i) against.push_back(share[kKept][i] / share[kShared][i]);
  print_row("the monitor's scan / shared out, round by round", against, "x");
  const double kept = spread(share[kKept]).median;
  std::printf("    goal: the scan under 0.1%% of a core; median %.4f%% (%.4f%% above waking alone), %s\n", kept,
              spread(over_anchor[0]).median, kept < 0.1 ? "within" : "OVER");
  for (const int i : {kKept, kShared}) {
    const Side& t = totals[i];
    std::printf("  %s, per pass: the list read at %.0f%% of passes, %.1f process folders, %.1f new processes"
                " looked at, %.1f names read\n", i == kKept ? "the monitor's scan" : "shared out", t.listed * 100 / t.passes,
                t.folders / t.passes, t.first_looks / t.passes, t.names / t.passes);
  }
  return 0;
}
