// What the product page's poll costs with a 128 MiB build installed: managed_product_read through
// the dispatcher while the build is unchanged (the last full verification is reused), against
// the first read after the executable changed (read, hashed and both signatures checked again),
// in the same run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/sign_in_commands.h"
#include "catalog/catalog_service.h"
#include "catalog/embedded_catalog.h"
#include "core/task.h"
#include "lib/command_host.h"
#include "lib/dispatcher.h"
#include "process/autostart.h"
#include "process/lifecycle.h"
#include "records/json_document.h"
#include "state/managed_state.h"
#include "support/arrivals.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "update/install_job_fixture.h"
#include "update/runtime/update_runtime.h"
#include "update/update_test.h"

namespace {

using namespace zel;
using Seconds = std::chrono::duration<double>;

constexpr int kPolls = 100;
constexpr int kChanges = 3;

class World {
 public:
  World() : host_{managed_, runtime_, nullptr, {}} {
    os::FileSystem& fs = os::LinuxFileSystem::instance();
    const Clock& clock = SystemClock::instance();
    const auto updates = home_.data() / "gg.corvane.launcher" / "updates";
    std::filesystem::create_directories(updates);
    ::chmod(updates.c_str(), 0700);
    ::chmod(updates.parent_path().c_str(), 0700);

    // The fixture overlay padded to the largest artifact there may be.
    std::string program = zel::testing::read_file(std::filesystem::path(ZEL_CATALOG_FIXTURES) / "program");
    program.resize(update::kMaxArtifactBytes, '\0');
    {
      auto store = update::open_store(fs, clock, updates);
      auto handle = update::managed_root_handle_new(store, 1);
      if (!handle) std::abort();
      update::ManagedRootContext context(*handle, signers_.source(), store, std::nullopt,
                                         signers_.trusted_manifest_key());
      const update::ManifestRef release =
          std::make_shared<const records::ReleaseManifest>(signers_.manifest(program, 3, "0.2.15"));
      if (!update::install_release(store, context, release, program, std::nullopt)) std::abort();
      executable_ = updates / "corvane-overlay" / "versions" /
                    update::version_directory_name(update::current_pointer_read(*store).value().value()) /
                    "corvane-overlay.exe";
    }

    sign_in_ = auth::launcher_auth_service_new({}, fs, clock);
    auto catalog = catalog::CatalogService::create(
        {fs, clock, catalog::built_in_catalog(),
         [] { return Result<process::KeyValue, process::KeyStoreError>(unexpected(process::KeyStoreError::NotFound)); }});
    auto runtime = update::UpdateRuntime::create(
        updates, update::RuntimeServices{sign_in_, catalog},
        update::RuntimeSetup{fs, clock, signers_.source(), signers_.trusted_manifest_key(), nullptr});
    if (!runtime) std::abort();
    runtime_service_ = runtime;
    managed_.manage(runtime);
    managed_.manage(process::LifecycleService::create(
        std::make_shared<process::AutostartSettings>(process::AutostartSettings::for_current_process(fs, clock)),
        clock));
  }

  // One managed_product_read, answered with the installed version.
  Seconds read() {
    static const auto kArgs = std::make_shared<const records::JsonDocument>(
        *records::JsonDocument::parse(R"({"request":{"productKey":"corvane-overlay"}})"));
    zel::testing::Arrivals answers;
    bool installed = false;
    lib::CommandCall call;
    call.name = "managed_product_read";
    call.document = kArgs;
    call.args = kArgs->root();
    call.label = "launcher";
    call.respond = [&](lib::CommandAnswer answer) {
      installed = answer.ok && answer.json.find(R"("installedVersion":"0.2.15")") != std::string::npos;
      if (!installed) std::fprintf(stderr, "unexpected answer: %s\n", answer.json.c_str());
      answers.arrive();
    };
    const auto start = std::chrono::steady_clock::now();
    if (!lib::dispatch_command(host_, std::move(call))) std::abort();
    if (!answers.wait_for(1, std::chrono::seconds(120)) || !installed) std::abort();
    return std::chrono::steady_clock::now() - start;
  }

  // The runtime's detail alone, without the dispatcher and the view around it.
  Seconds detail() {
    const auto start = std::chrono::steady_clock::now();
    if (!runtime_service_->product_detail()) std::abort();
    return std::chrono::steady_clock::now() - start;
  }

  // A change of the executable's metadata that leaves it valid: its mode set to what it is,
  // which moves its change time.
  void touch_executable() {
    struct stat info {};
    if (::stat(executable_.c_str(), &info) != 0 || ::chmod(executable_.c_str(), info.st_mode & 07777) != 0)
      std::abort();
  }

 private:
  zel::testing::TempHome home_;
  update::TestSigners signers_;
  std::shared_ptr<auth::AuthService> sign_in_;
  state::ManagedState managed_;
  Runtime runtime_{2, kBlockingThreadBound};
  lib::CommandHost host_;
  std::filesystem::path executable_;
  std::shared_ptr<update::UpdateRuntime> runtime_service_;
};

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

void BM_ProductReadWithUnchangedLargeBuild(benchmark::State& state) {
  World world;
  std::vector<double> polls, changed, details;
  for (auto _ : state) {
    polls.clear();
    changed.clear();
    details.clear();
    for (int i = 0; i < kChanges; ++i) {
      world.touch_executable();
      changed.push_back(world.read().count());
    }
    for (int i = 0; i < kPolls; ++i) polls.push_back(world.read().count());
    for (int i = 0; i < kPolls; ++i) details.push_back(world.detail().count());
    state.SetIterationTime(median(polls));
  }
  state.counters["poll_median_ms"] = median(polls) * 1e3;
  state.counters["poll_max_ms"] = *std::ranges::max_element(polls) * 1e3;
  state.counters["detail_median_ms"] = median(details) * 1e3;
  state.counters["changed_median_ms"] = median(changed) * 1e3;
  // Well below 1: an unchanged build is not read and hashed again.
  state.counters["ratio"] = median(polls) / median(changed);
}
BENCHMARK(BM_ProductReadWithUnchangedLargeBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
