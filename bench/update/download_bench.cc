// Downloading and verifying a 128 MiB artifact over loopback HTTPS: the install job's download
// (streamed body, progress per chunk, minisign signature, length and SHA-256) against `curl -o`
// followed by `openssl dgst -sha256` on the same bytes from the same server, in alternation in
// one run. ratio = our throughput / the tools' (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "support/fake_platform.h"
#include "support/test_releases.h"
#include "update/artifact_download.h"
#include "update/install_job.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using zel::testing::FakePlatform;

constexpr std::uint64_t kArtifactSize = 128u << 20;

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

struct World {
  World() {
    std::string pattern = (fs::temp_directory_path() / "zel-download-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    // Served from memory: the server's own cost stays small and is the same for both.
    std::string artifact = zel::testing::generated_bytes(0, kArtifactSize);
    served = releases.serve(std::move(artifact), 3, "1.2.3");
    release = zel::update::feed_release_from_document(served.feed, releases.source());
    if (!release) std::abort();
    transport.client = zel::update::artifact_https_client(fake.ca_file());
    manifest = std::make_shared<const zel::records::ReleaseManifest>(served.manifest);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  Seconds ours() {
    auto handle = zel::update::install_job_handle_new(std::make_shared<zel::auth::SessionGeneration>(1), 1);
    zel::update::InstallJobRecord record(
        handle, {3, 1, zel::update::ManagedJobState::Downloading, 0, kArtifactSize, std::nullopt});
    const auto start = std::chrono::steady_clock::now();
    auto payload = zel::update::official_release_download(transport, *release, manifest, manifest->version, record,
                                                          zel::SystemClock::instance());
    const Seconds took = std::chrono::steady_clock::now() - start;
    if (!payload || payload->bytes.size() != kArtifactSize) std::abort();
    return took;
  }

  Seconds tools() {
    const std::string out = (folder / "artifact.bin").string();
    const auto start = std::chrono::steady_clock::now();
    run_tool({"curl", "-s", "-f", "--cacert", fake.ca_file().string(), "-o", out, served.artifact_url});
    run_tool({"openssl", "dgst", "-sha256", out});
    const Seconds took = std::chrono::steady_clock::now() - start;
    fs::remove(out);
    return took;
  }

  fs::path folder;
  FakePlatform fake;
  zel::testing::TestReleases releases{fake};
  zel::testing::ServedRelease served;
  std::optional<zel::update::FeedRelease> release;
  zel::update::DownloadTransport transport;
  std::shared_ptr<const zel::records::ReleaseManifest> manifest;
};

void BM_ArtifactDownloadVsCurlAndOpenssl(benchmark::State& state) {
  World world;
  (void)world.ours();  // warm both paths once
  (void)world.tools();
  Seconds ours{}, tools{};
  for (auto _ : state) {
    const Seconds mine = world.ours();
    state.SetIterationTime(mine.count());
    ours += mine;
    tools += world.tools();
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kArtifactSize);
  state.counters["ours_MiBps"] = n * (kArtifactSize >> 20) / ours.count();
  state.counters["curl_openssl_MiBps"] = n * (kArtifactSize >> 20) / tools.count();
  state.counters["ratio"] = tools.count() / ours.count();
}
BENCHMARK(BM_ArtifactDownloadVsCurlAndOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
