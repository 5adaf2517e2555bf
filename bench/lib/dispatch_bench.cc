// What the window feels while sign-in work is stuck: the round trip of a call that needs no
// lock (one from another window) while four sign-outs wait for a vault lock that another
// process holds, against the same call on an idle dispatcher, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "auth/session_vault.h"
#include "auth/sign_in_commands.h"
#include "core/clock.h"
#include "core/task.h"
#include "lib/command_host.h"
#include "lib/dispatcher.h"
#include "os/file_system.h"
#include "process/autostart.h"
#include "process/lifecycle.h"
#include "records/json_document.h"
#include "state/launcher_app_state.h"
#include "state/managed_state.h"
#include "storage/named_lock.h"
#include "support/arrivals.h"
#include "support/temp_home.h"

namespace {

using namespace zel;
using Seconds = std::chrono::duration<double>;

constexpr int kStuck = 4;
constexpr int kSamples = 200;

// The dispatcher with the services a launcher has at start, in a scratch home.
class World {
 public:
  World() : host_{managed_, runtime_, nullptr, {}} {
    os::FileSystem& fs = os::LinuxFileSystem::instance();
    platform::PlatformClientConfig platform;
    platform.base_address = "https://127.0.0.1:9";
    auto app_state = std::make_shared<state::LauncherAppState>();
    app_state->sign_in = auth::launcher_auth_service_new(platform, fs, SystemClock::instance());
    if (!app_state->sign_in) std::abort();
    managed_.manage(std::move(app_state));
    managed_.manage(process::LifecycleService::create(
        std::make_shared<process::AutostartSettings>(
            process::AutostartSettings::for_current_process(fs, SystemClock::instance())),
        SystemClock::instance()));
  }

  void call(const std::string& name, const std::string& label, testing::Arrivals& answers) {
    static const auto kNoArgs = std::make_shared<const records::JsonDocument>(*records::JsonDocument::parse("{}"));
    lib::CommandCall call;
    call.name = name;
    call.document = kNoArgs;
    call.args = kNoArgs->root();
    call.label = label;
    call.respond = [&answers](lib::CommandAnswer) { answers.arrive(); };
    if (!lib::dispatch_command(host_, std::move(call))) std::abort();
  }

  // The round trip of one call from another window.
  Seconds free_call() {
    testing::Arrivals answers;
    const auto start = std::chrono::steady_clock::now();
    call("launcher_initialize", "settings", answers);
    if (!answers.wait_for(1, std::chrono::seconds(60))) std::abort();
    return std::chrono::steady_clock::now() - start;
  }

 private:
  testing::TempHome home_;  // before the services, which find their folders through it
  state::ManagedState managed_;
  Runtime runtime_{2, kBlockingThreadBound};
  lib::CommandHost host_;
};

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

void BM_FreeCallWhileSignOutsWaitForTheVault(benchmark::State& state) {
  World world;
  std::vector<double> idle, stuck;
  for (auto _ : state) {
    idle.clear();
    stuck.clear();
    for (int i = 0; i < kSamples; ++i) idle.push_back(world.free_call().count());

    // The vault's lock, held as another launcher process would hold it.
    auto vault = auth::SessionVault::open(os::LinuxFileSystem::instance(), SystemClock::instance());
    if (!vault) std::abort();
    auto lock = storage::acquire_named_lock(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                            (*vault)->folder(), storage::kSessionVaultLock.kind,
                                            (*vault)->binding(), 5);
    if (!lock) std::abort();
    testing::Arrivals sign_outs;
    for (int i = 0; i < kStuck; ++i) world.call("launcher_logout", "launcher", sign_outs);
    for (int i = 0; i < kSamples; ++i) stuck.push_back(world.free_call().count());
    { const auto released = std::move(*lock); }
    if (!sign_outs.wait_for(kStuck, std::chrono::seconds(60))) std::abort();
    state.SetIterationTime(std::accumulate(stuck.begin(), stuck.end(), 0.0));
  }
  state.counters["idle_median_us"] = median(idle) * 1e6;
  state.counters["stuck_median_us"] = median(stuck) * 1e6;
  state.counters["stuck_max_us"] = *std::ranges::max_element(stuck) * 1e6;
  // 1 means the stuck sign-outs cost the free call nothing.
  state.counters["ratio"] = median(stuck) / median(idle);
}
BENCHMARK(BM_FreeCallWhileSignOutsWaitForTheVault)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
