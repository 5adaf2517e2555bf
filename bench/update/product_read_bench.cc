// What the product page's poll costs with a 128 MiB build: managed_product_read through the
// dispatcher while nothing happens, and while an install job checks the health of the build it
// just published (the steps around the health launch read and hash the whole build under the
// install's locks), each beside updater_status in the same run. The install is the real job of a
// signed-in runtime: its feed and artifact come from a loopback platform, its health launch is
// the tests' stand-in that passes at once. The build is installed, removed and installed again a
// few times to gather enough polls during health checks.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/task.h"
#include "lib/command_host.h"
#include "lib/dispatcher.h"
#include "process/autostart.h"
#include "process/lifecycle.h"
#include "records/json_document.h"
#include "recovery/product_recovery.h"
#include "signed_in_runtime.h"
#include "state/managed_state.h"
#include "support/arrivals.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"
#include "support/test_releases.h"

namespace {

using namespace zel;
using Seconds = std::chrono::duration<double>;

constexpr int kInstalls = 2;
constexpr int kIdlePolls = 300;

struct Answer {
  Seconds took{};
  std::string text;
};

class World {
 public:
  World() : host_{managed_, runtime_, nullptr, {}} {
    os::FileSystem& fs = os::LinuxFileSystem::instance();
    const Clock& clock = SystemClock::instance();
    // The fixture overlay padded to the largest artifact there may be.
    auto made = bench::signed_in_runtime(fs, home_.data() / "gg.corvane.launcher" / "updates", platform_, releases_,
                                         update::kMaxArtifactBytes);
    sign_in_ = std::move(made.sign_in);
    runtime_service_ = std::move(made.runtime);
    managed_.manage(runtime_service_);
    managed_.manage(process::LifecycleService::create(
        std::make_shared<process::AutostartSettings>(process::AutostartSettings::for_current_process(fs, clock)),
        clock));
  }
  ~World() { (void)runtime_service_->prepare_exit(); }

  // One command through the dispatcher, timed from the call to its answer.
  Answer call(const char* name, const char* args) {
    auto document = std::make_shared<const records::JsonDocument>(*records::JsonDocument::parse(args));
    zel::testing::Arrivals answers;
    Answer answer;
    lib::CommandCall call;
    call.name = name;
    call.document = document;
    call.args = document->root();
    call.label = "launcher";
    call.respond = [&](lib::CommandAnswer reply) {
      if (!reply.ok) std::fprintf(stderr, "%s failed: %s\n", name, reply.json.c_str());
      answer.text = std::move(reply.json);
      answers.arrive();
    };
    const auto start = std::chrono::steady_clock::now();
    if (!lib::dispatch_command(host_, std::move(call))) std::abort();
    if (!answers.wait_for(1, std::chrono::seconds(120))) std::abort();
    answer.took = std::chrono::steady_clock::now() - start;
    return answer;
  }
  Answer read() { return call("managed_product_read", R"({"request":{"productKey":"corvane-overlay"}})"); }
  Answer status() { return call("updater_status", "{}"); }

  update::UpdateRuntime& runtime() { return *runtime_service_; }

 private:
  zel::testing::TempHome home_;
  zel::testing::FakePlatform platform_;
  zel::testing::TestReleases releases_{platform_};
  std::shared_ptr<auth::AuthService> sign_in_;
  state::ManagedState managed_;
  Runtime runtime_{2, kBlockingThreadBound};
  lib::CommandHost host_;
  std::shared_ptr<update::UpdateRuntime> runtime_service_;
};

bool shows(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

struct Figures {
  std::vector<double> samples;
  double at(double quantile) const {
    std::vector<double> sorted = samples;
    std::ranges::sort(sorted);
    const auto index = static_cast<std::size_t>(quantile * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[index] * 1e3;
  }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_n"] = static_cast<double>(samples.size());
    state.counters[name + "_min_ms"] = at(0.0);
    state.counters[name + "_p50_ms"] = at(0.5);
    state.counters[name + "_p99_ms"] = at(0.99);
    state.counters[name + "_max_ms"] = at(1.0);
  }
};

// The job the runtime's task starts for the confirmed release, polled back to back until it
// ended: every read and status call made while the read showed the health check counts.
void install_and_poll(World& world, int generation, Figures& reads, Figures& statuses) {
  const std::string ended = R"("jobGeneration":)" + std::to_string(generation) + R"(,"state":")";
  for (int tries = 0; !shows(world.read().text, R"("canPrepare":true)"); ++tries) {
    if (tries > 6000) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!world.runtime().confirm(3)) std::abort();
  world.runtime().wake();
  for (;;) {
    const Answer read = world.read();
    const bool health = shows(read.text, R"("state":"checkingHealth")");
    const Answer status = world.status();
    if (health) {
      reads.samples.push_back(read.took.count());
      statuses.samples.push_back(status.took.count());
    }
    if (shows(read.text, ended + "installed") || shows(read.text, ended + "failed")) break;
  }
  if (const Answer after = world.read(); !shows(after.text, R"("installedVersion":"0.2.15")")) {
    std::fprintf(stderr, "not installed: %s\n", after.text.c_str());
    std::abort();
  }
}

void BM_ProductReadIdleAndDuringAHealthCheck(benchmark::State& state) {
  World world;
  Figures idle_reads, idle_statuses, health_reads, health_statuses;
  for (auto _ : state) {
    for (int i = 0; i < kInstalls; ++i) {
      install_and_poll(world, i + 1, health_reads, health_statuses);
      if (i + 1 == kInstalls) break;
      records::RecoveryAction uninstall;
      uninstall.kind = records::RecoveryActionKind::Uninstall;
      if (!recovery::managed_product_recover_action(world.runtime(), uninstall)) std::abort();
    }
    // The verdict of the build as it stands is kept after the first reads.
    for (int i = 0; i < 10; ++i) (void)world.read();
    for (int i = 0; i < kIdlePolls; ++i) {
      idle_reads.samples.push_back(world.read().took.count());
      idle_statuses.samples.push_back(world.status().took.count());
    }
    if (health_reads.samples.empty()) std::abort();
    state.SetIterationTime(Figures{idle_reads}.at(0.5) / 1e3);
  }
  idle_reads.report(state, "read_idle");
  idle_statuses.report(state, "status_idle");
  health_reads.report(state, "read_health");
  health_statuses.report(state, "status_health");
  // The read against its anchor, the plain status call, at the median and at p99.
  state.counters["ratio_idle_p50"] = idle_reads.at(0.5) / idle_statuses.at(0.5);
  state.counters["ratio_health_p50"] = health_reads.at(0.5) / health_statuses.at(0.5);
  state.counters["ratio_health_p99"] = health_reads.at(0.99) / health_statuses.at(0.99);
}
BENCHMARK(BM_ProductReadIdleAndDuringAHealthCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
