// A whole install of 16, 64 and 128 MiB builds: the update runtime of a signed-in user confirms
// the offered release and its job downloads, verifies, stages, publishes and health-checks it
// (the health launch is the tests' stand-in that passes at once). Per size: the wall time, the
// bytes read from disk through the runtime's file layer (counted by the layer, as a multiple of
// the artifact's size) and the process's peak memory above what it held before the install
// (also as a multiple of the size). Each size runs in a fresh home, server and runtime.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_platform.h"
#include "support/read_counting_file_system.h"
#include "support/temp_home.h"
#include "support/test_releases.h"
#include "signed_in_runtime.h"
#include "update_runtime/update_runtime.h"

namespace {

using namespace zel;
using Seconds = std::chrono::duration<double>;

// Runs per size; ZEL_BENCH_RUNS overrides (a slow build takes minutes per run).
int runs_per_size() {
  const char* text = std::getenv("ZEL_BENCH_RUNS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 3;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  std::abort();
}

// Lets the peak figure start again from what the process holds now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
  Seconds took{};
  double reads = 0;  // bytes read / artifact size
  double peak_mib = 0;  // peak memory above the start, MiB
};

class World {
 public:
  explicit World(std::uint64_t size) : size_(size) {
    auto made = bench::signed_in_runtime(files_, home_.data() / "gg.corvane.launcher" / "updates", platform_,
                                         releases_, size);
    sign_in_ = std::move(made.sign_in);
    runtime_ = std::move(made.runtime);
  }
  ~World() { (void)runtime_->prepare_exit(); }

  update::UpdateStatusKind kind() {
    auto status = runtime_->status();
    return status ? status->status : update::UpdateStatusKind::Disabled;
  }

  void wait_for(update::UpdateStatusKind wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (kind() != wanted) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Figures install() {
    wait_for(update::UpdateStatusKind::OrdinaryAvailable);
    const std::uint64_t rss_before = status_kib("VmRSS");
    reset_peak();
    files_.reset_bytes_read();
    const auto start = std::chrono::steady_clock::now();
    if (!runtime_->confirm(3)) std::abort();
    runtime_->wake();
    wait_for(update::UpdateStatusKind::Current);
    Figures figures;
    figures.took = std::chrono::steady_clock::now() - start;
    figures.reads = static_cast<double>(files_.bytes_read()) / static_cast<double>(size_);
    figures.peak_mib = static_cast<double>(status_kib("VmHWM") - std::min(rss_before, status_kib("VmHWM"))) / 1024.0;
    return figures;
  }

 private:
  std::uint64_t size_;
  zel::testing::TempHome home_;
  zel::testing::ReadCountingFileSystem files_;
  zel::testing::FakePlatform platform_;
  zel::testing::TestReleases releases_{platform_};
  std::shared_ptr<auth::AuthService> sign_in_;
  std::shared_ptr<update::UpdateRuntime> runtime_;
};

void BM_WholeInstall(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::vector<Figures> runs;
  for (auto _ : state) {
    for (int i = 0; i < runs_per_size(); ++i) {
      World world(size);
      runs.push_back(world.install());
    }
    std::vector<double> took;
    for (const auto& run : runs) took.push_back(run.took.count());
    std::ranges::sort(took);
    state.SetIterationTime(took[took.size() / 2]);
  }
  const auto figures = [&](auto of, const std::string& name) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(of(run));
    std::ranges::sort(values);
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_med"] = values[values.size() / 2];
    state.counters[name + "_max"] = values.back();
  };
  const double mib = static_cast<double>(size >> 20);
  figures([](const Figures& f) { return f.took.count(); }, "seconds");
  figures([](const Figures& f) { return f.reads; }, "reads_x_size");
  figures([](const Figures& f) { return f.peak_mib; }, "peak_MiB");
  figures([mib](const Figures& f) { return f.peak_mib / mib; }, "peak_x_size");
}
BENCHMARK(BM_WholeInstall)->Arg(16)->Arg(64)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
