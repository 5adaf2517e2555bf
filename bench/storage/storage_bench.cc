// What a user waits for in storage: hashing a downloaded artifact (against the openssl command
// on the same file, in the same run) and one durable owner-only write of a state file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/clock.h"
#include "os/file_system.h"
#include "storage/atomic_file.h"
#include "storage/digest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kArtifactSize = 128u << 20;
constexpr std::size_t kStateSize = 64u << 10;

// One scratch folder for the whole run, removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = fs::canonical(pattern);
    artifact = root / "artifact.bin";
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    std::ofstream out(artifact, std::ios::binary);
    for (std::size_t written = 0; written < kArtifactSize; written += block.size()) {
      for (char& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path artifact;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

Seconds time_ours(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  zel::os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto digest = zel::storage::sha256_file(zel::os::LinuxFileSystem::instance(), fd.get());
  if (!digest) std::abort();
  benchmark::DoNotOptimize(*digest);
  return std::chrono::steady_clock::now() - start;
}

Seconds time_openssl(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256"),
                  const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::steady_clock::now() - start;
}

// Our SHA-256 of a 128 MiB file from the page cache, and `openssl dgst -sha256` on the same file
// in alternation, so both see the same machine state. ratio = our throughput / openssl's;
// ratio_without_startup first takes off openssl's own start-up, timed on an empty file.
void BM_Sha256FileVsOpenssl(benchmark::State& state) {
  const fs::path& file = scratch().artifact;
  const fs::path empty = scratch().root / "empty.bin";
  std::ofstream{empty};
  (void)time_ours(file);  // bring the file into the page cache
  Seconds ours{}, openssl{}, startup{};
  for (auto _ : state) {
    const Seconds mine = time_ours(file);
    state.SetIterationTime(mine.count());
    ours += mine;
    openssl += time_openssl(file);
    startup += time_openssl(empty);
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kArtifactSize);
  state.counters["ours_MiBps"] = n * (kArtifactSize >> 20) / ours.count();
  state.counters["openssl_MiBps"] = n * (kArtifactSize >> 20) / openssl.count();
  state.counters["ratio"] = openssl.count() / ours.count();
  state.counters["ratio_without_startup"] = (openssl - startup).count() / ours.count();
}
BENCHMARK(BM_Sha256FileVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One owner-only atomic write of a 64 KiB state file with both fsyncs; the median and 90th
// percentile of single writes.
void BM_AtomicWrite64KiB(benchmark::State& state) {
  const std::vector<std::uint8_t> content(kStateSize, 0x5A);
  const fs::path target = scratch().root / "state.v1.json";
  auto& files = zel::os::LinuxFileSystem::instance();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!zel::storage::write_file_atomic(files, zel::SystemClock::instance(), target, content)) std::abort();
    const Seconds took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    samples.push_back(took.count());
  }
  std::ranges::sort(samples);
  state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
  state.counters["p90_us"] = samples[samples.size() * 9 / 10] * 1e6;
}
BENCHMARK(BM_AtomicWrite64KiB)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
