// What the Dota 2 monitor's scan costs: one look through the process list for the game (done
// every 750 ms), against the anchor of listing the process folders alone, the least any scan
// that looks at every process must do. The share of a core at the monitor's period is reported
// as a counter; the launcher's whole idle budget is 1% of one core.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include "process/dota_monitor.h"

namespace {

constexpr double kPeriodSeconds = 0.75;

void list_only(benchmark::State& state) {
  for (auto _ : state) {
    DIR* dir = ::opendir("/proc");
    int count = 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(list_only)->Name("anchor: list /proc")->Unit(benchmark::kMicrosecond);

void report_share(benchmark::State& state) {
  state.counters["pct_of_a_core_at_750ms"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPeriodSeconds / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The walk every scan made before the scanner was kept: a fresh listing, and each process's name
// file opened, read and closed.
void walk_scan(benchmark::State& state) {
  for (auto _ : state) {
    bool found = false;
    auto walked = zel::os::for_each_process(zel::os::kProcRoot, [&found](pid_t, std::string_view name) {
      found = zel::process::is_dota_process_name(name);
      return !found;
    });
    benchmark::DoNotOptimize(walked);
    benchmark::DoNotOptimize(found);
  }
  report_share(state);
}
BENCHMARK(walk_scan)->Name("dota 2 scan, for_each_process walk")->Unit(benchmark::kMicrosecond);

// Every scan opens each process's name afresh.
void one_shot_scan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zel::process::dota_process_status());
  report_share(state);
}
BENCHMARK(one_shot_scan)->Name("dota 2 scan, one-shot")->Unit(benchmark::kMicrosecond);

// The monitor's way: one scanner kept from pass to pass. What a pass reads depends on the machine
// at that moment: the list only when a pid was given out since the last pass (a busy machine gives
// some all the time), the names of young processes at every pass and of older ones at every eighth.
void kept_scan(benchmark::State& state, zel::os::ProcessScanOptions options) {
  zel::os::ProcessNameScanner scanner(zel::os::kProcRoot, options);
  benchmark::DoNotOptimize(zel::process::dota_process_status(scanner));  // the first looks
  double listed = 0, names = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zel::process::dota_process_status(scanner));
    listed += scanner.last_walk().listed;
    names += static_cast<double>(scanner.last_walk().names_read);
  }
  report_share(state);
  state.counters["listed_share"] = listed / static_cast<double>(state.iterations());
  state.counters["names_per_pass"] = names / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(kept_scan, as_kept, zel::os::ProcessScanOptions{})
    ->Name("dota 2 scan, kept scanner")
    ->Unit(benchmark::kMicrosecond);
// Every name at every pass: what the kept scanner cost before it shared the reads out.
BENCHMARK_CAPTURE(kept_scan, every_name, zel::os::ProcessScanOptions{.spread = 1})
    ->Name("dota 2 scan, kept scanner reading every name at every pass")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
