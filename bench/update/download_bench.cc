// Downloading and verifying an artifact of 16, 64 and 128 MiB over loopback HTTPS: the install
// job's download (streamed body, progress per chunk, minisign signature, length and SHA-256)
// against `curl -o`, then `openssl dgst -sha256`, then `minisign -V` on the same bytes from the
// same server, in alternation in one run. Each pair gives a ratio = the tools' time / ours (above
// 1: ours is faster); min, median and max of the pairs are reported with the machine's load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "records/base64.h"
#include "support/fake_platform.h"
#include "support/test_releases.h"
#include "update/artifact_download.h"
#include "update/install_job.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using zel::testing::FakePlatform;

// Pairs per size; ZEL_BENCH_PAIRS overrides.
int pairs_per_size() {
  const char* text = std::getenv("ZEL_BENCH_PAIRS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 9;
}

void run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void write_decoded(const fs::path& path, std::string_view base64) {
  auto bytes = zel::records::base64_decode(base64);
  if (!bytes) std::abort();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                              static_cast<std::streamsize>(bytes->size()));
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

struct World {
  explicit World(std::uint64_t size) : size(size) {
    std::string pattern = (fs::temp_directory_path() / "zel-download-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    // Served from memory: the server's own cost stays small and is the same for both.
    std::string artifact = zel::testing::generated_bytes(0, size);
    served = releases.serve(std::move(artifact), 3, "1.2.3");
    release = zel::update::feed_release_from_document(served.feed, releases.source());
    if (!release) std::abort();
    transport.client = zel::update::artifact_https_client(fake.ca_file());
    manifest = std::make_shared<const zel::records::ReleaseManifest>(served.manifest);
    // The same key and signature for the reference, as minisign's own files.
    write_decoded(folder / "key.pub", releases.source().public_key);
    write_decoded(folder / "artifact.bin.minisig", served.manifest.detached_signature);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  Seconds ours() {
    auto handle = zel::update::install_job_handle_new(std::make_shared<zel::auth::SessionGeneration>(1), 1);
    zel::update::InstallJobRecord record(handle,
                                         {3, 1, zel::update::ManagedJobState::Downloading, 0, size, std::nullopt});
    const auto start = std::chrono::steady_clock::now();
    auto payload = zel::update::official_release_download(transport, *release, manifest, manifest->version, record,
                                                          zel::SystemClock::instance());
    const Seconds took = std::chrono::steady_clock::now() - start;
    if (!payload || payload->bytes.size() != size) std::abort();
    return took;
  }

  Seconds tools() {
    const std::string out = (folder / "artifact.bin").string();
    const auto start = std::chrono::steady_clock::now();
    run_tool({"curl", "-s", "-f", "--cacert", fake.ca_file().string(), "-o", out, served.artifact_url});
    run_tool({"openssl", "dgst", "-sha256", out});
    run_tool({"minisign", "-V", "-q", "-p", (folder / "key.pub").string(), "-m", out});
    const Seconds took = std::chrono::steady_clock::now() - start;
    fs::remove(out);
    return took;
  }

  std::uint64_t size;
  fs::path folder;
  FakePlatform fake;
  zel::testing::TestReleases releases{fake};
  zel::testing::ServedRelease served;
  std::optional<zel::update::FeedRelease> release;
  zel::update::DownloadTransport transport;
  std::shared_ptr<const zel::records::ReleaseManifest> manifest;
};

void BM_ArtifactDownloadVsCurlOpensslMinisign(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  World world(size);
  (void)world.ours();  // warm both paths once
  (void)world.tools();
  const double load_before = load_average();
  std::vector<double> ratios, ours_mibps, tools_mibps;
  for (auto _ : state) {
    for (int pair = 0; pair < pairs_per_size(); ++pair) {
      // Alternate which goes first, so neither always meets the other's leftovers.
      Seconds mine{}, theirs{};
      if (pair % 2 == 0) {
        mine = world.ours();
        theirs = world.tools();
      } else {
        theirs = world.tools();
        mine = world.ours();
      }
      ratios.push_back(theirs / mine);
      ours_mibps.push_back(static_cast<double>(size >> 20) / mine.count());
      tools_mibps.push_back(static_cast<double>(size >> 20) / theirs.count());
    }
    std::vector<double> sorted = ours_mibps;
    std::ranges::sort(sorted);
    state.SetIterationTime(static_cast<double>(size >> 20) / sorted[sorted.size() / 2]);
  }
  const auto figures = [&](std::vector<double> values, const std::string& name) {
    std::ranges::sort(values);
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_med"] = values[values.size() / 2];
    state.counters[name + "_max"] = values.back();
  };
  figures(ratios, "ratio");
  figures(ours_mibps, "ours_MiBps");
  figures(tools_mibps, "tools_MiBps");
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_average();
}
BENCHMARK(BM_ArtifactDownloadVsCurlOpensslMinisign)
    ->Arg(16)
    ->Arg(64)
    ->Arg(128)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
