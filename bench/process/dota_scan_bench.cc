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

// The monitor's way: one scanner kept from pass to pass.
void kept_scan(benchmark::State& state) {
  zel::os::ProcessNameScanner scanner;
  for (auto _ : state) benchmark::DoNotOptimize(zel::process::dota_process_status(scanner));
  report_share(state);
}
BENCHMARK(kept_scan)->Name("dota 2 scan, kept scanner")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
