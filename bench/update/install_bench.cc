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

#include "auth/sign_in_commands.h"
#include "catalog/catalog_service.h"
#include "catalog/embedded_catalog.h"
#include "support/fake_platform.h"
#include "support/read_counting_file_system.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/test_releases.h"
#include "update/fake_health_launcher.h"
#include "update/runtime/update_runtime.h"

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
    const Clock& clock = SystemClock::instance();
    const auto updates = home_.data() / "gg.corvane.launcher" / "updates";
    // The fixture overlay padded to the size: the padding follows its sections.
    std::string program = zel::testing::read_file(std::filesystem::path(ZEL_CATALOG_FIXTURES) / "program");
    program.resize(size, '\0');
    (void)releases_.serve(std::move(program), 3, "0.2.15");
    platform_.route_sign_in();

    platform::PlatformClientConfig config;
    config.base_address = platform_.base_url();
    config.ca_file = platform_.ca_file();
    sign_in_ = auth::launcher_auth_service_new(config, os::LinuxFileSystem::instance(), clock);
    if (!sign_in_ || auth::launcher_login("launcher", sign_in_, records::WireRequest{"user@example.com",
                                                                                     SecureString("password")}) !=
                         R"({"status":"ready"})")
      std::abort();
    auto catalog = catalog::CatalogService::create(
        {files_, clock, catalog::built_in_catalog(),
         [] { return Result<storage::KeyValue, storage::KeyStoreError>(unexpected(storage::KeyStoreError::NotFound)); }});
    update::RuntimeSetup setup{files_, clock, releases_.source(), releases_.manifest_key(),
                               update::HttpsFeedChecker::create(platform_.ca_file())};
    setup.ca_file = platform_.ca_file();
    setup.health_launcher = std::make_shared<update::FakeHealthLauncher>();
    setup.settings_backup = [](const catalog::PinnedDirectory&, const update::Baseline&) { return true; };
    runtime_ = update::UpdateRuntime::create(updates, update::RuntimeServices{sign_in_, catalog}, std::move(setup));
    if (!runtime_ || runtime_->start()) std::abort();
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
