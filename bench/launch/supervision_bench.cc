// What a running overlay costs the launcher: the CPU time of the launch task's supervision (its
// 50 ms reservation checks and looks at the overlay) and of the spawner's orphan sweeps, while an
// overlay whose build is 128 MiB runs, against the anchor of one full verification of that build
// (what every tick would cost if the check re-hashed an unchanged build). Target: < 1% of a core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "launch/launch_task.h"
#include "os/file_system.h"
#include "process/autostart.h"
#include "process/config_home.h"
#include "process/lifecycle.h"
#include "storage/digest.h"
#include "support/fake_overlay/fake_overlay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using zel::launch::InstallOutcome;
using zel::launch::Outcome;

constexpr std::size_t kBuildSize = 128u << 20;

Seconds process_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return Seconds(double(t.tv_sec) + double(t.tv_usec) / 1e6); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The registration the overlay keeps: every write of the original is accepted.
class AcceptingRegistration final : public zel::launch::LaunchRegistration {
 public:
  bool user_run_state_set(zel::update::UserRunState) override { return true; }
  std::optional<zel::records::InstalledIdentity> user_run_lease_release() override {
    return zel::records::InstalledIdentity{};
  }
  void release(bool) override {}
};

// The reservation of a 128 MiB build, checked the way the install engine checks an unchanged
// build: the full verification (here its dominant part, the SHA-256 of the file) runs again only
// when the held executable's identity changed since the last one.
class BuildReservation final : public zel::launch::LaunchReservation {
 public:
  BuildReservation(const zel::testing::FakeOverlay& overlay, std::shared_ptr<zel::process::LifecycleService> lifecycle)
      : overlay_(overlay), lifecycle_(std::move(lifecycle)), held_(overlay.open_executable()) {}

  Seconds full_verification() {
    const auto start = std::chrono::steady_clock::now();
    zel::os::UniqueFd fd(::open(overlay_.path().c_str(), O_RDONLY | O_CLOEXEC));
    auto digest = zel::storage::sha256_file(zel::os::LinuxFileSystem::instance(), fd.get());
    if (!digest) std::abort();
    benchmark::DoNotOptimize(*digest);
    return std::chrono::steady_clock::now() - start;
  }
  int full_verifications = 0;

  zel::records::AttemptId attempt_id() const override { return {}; }
  zel::launch::Clock::time_point deadline() const override { return granted_ + zel::launch::kLaunchReservationLifetime; }
  bool granted_for_launch_services() const override { return true; }
  Outcome check() override {
    struct stat now {};
    if (::fstat(held_.get(), &now) != 0) return InstallOutcome::Verification;
    const bool unchanged = verified_ && now.st_dev == last_.st_dev && now.st_ino == last_.st_ino &&
                           now.st_size == last_.st_size && now.st_mtim.tv_sec == last_.st_mtim.tv_sec &&
                           now.st_mtim.tv_nsec == last_.st_mtim.tv_nsec && now.st_ctim.tv_sec == last_.st_ctim.tv_sec &&
                           now.st_ctim.tv_nsec == last_.st_ctim.tv_nsec;
    if (!unchanged) {
      (void)full_verification();
      ++full_verifications;
      last_ = now;
      verified_ = true;
    }
    return InstallOutcome::Ok;
  }
  Outcome admit() override { return check(); }
  Outcome publish(std::uint32_t pid) override {
    const auto checked = check();
    if (checked == InstallOutcome::Ok) lifecycle_->mark_overlay_running(pid);
    return checked;
  }
  bool product_listed() override { return true; }
  zel::Result<zel::launch::PreparedTarget, Outcome> prepare_target() override {
    struct stat verified {};
    ::fstat(held_.get(), &verified);
    return zel::launch::PreparedTarget{
        zel::launch::LaunchTarget{overlay_.path().string(), overlay_.open_executable(),
                                  [verified](int fd) {
                                    struct stat now {};
                                    return ::fstat(fd, &now) == 0 && now.st_ino == verified.st_ino;
                                  }},
        zel::os::UniqueFd(::open(zel::launch::kOverlayWorkingFolder, O_PATH | O_DIRECTORY | O_CLOEXEC))};
  }
  std::shared_ptr<zel::launch::LaunchRegistration> take_registration() override {
    return std::exchange(registration_, nullptr);
  }
  bool holds_registration() const override { return registration_ != nullptr; }
  Outcome settle() override { return drain(); }
  Outcome settle_session(const zel::records::InstalledIdentity&) override { return drain(); }
  Outcome settle_unstarted() override { return drain(); }
  void abandon() override {}
  bool drained() const override { return drained_; }
  void journal(std::span<const zel::records::AppEvent>) override {}

 private:
  Outcome drain() {
    drained_ = true;
    return InstallOutcome::Ok;
  }
  const zel::testing::FakeOverlay& overlay_;
  std::shared_ptr<zel::process::LifecycleService> lifecycle_;
  zel::os::UniqueFd held_;
  std::shared_ptr<zel::launch::LaunchRegistration> registration_ = std::make_shared<AcceptingRegistration>();
  zel::launch::Clock::time_point granted_ = zel::launch::Clock::now();
  struct stat last_ {};
  bool verified_ = false;
  bool drained_ = false;
};

void BM_SupervisingARunningOverlay(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "supervision";
  fs::remove_all(root);
  zel::testing::FakeOverlay overlay(root, "hang");
  {
    // The stand-in program grown to the size of a real build: the bytes past its end are loaded
    // by nobody but hashed by every full verification.
    std::ofstream out(overlay.path(), std::ios::binary | std::ios::app);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (std::size_t written = 0; written < kBuildSize; written += block.size()) {
      for (char& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  auto spawner = zel::os::ProcessSpawner::start();
  if (!spawner) std::abort();
  auto lifecycle = zel::process::LifecycleService::create(
      std::make_shared<zel::process::AutostartSettings>(zel::os::LinuxFileSystem::instance(),
                                                        zel::SystemClock::instance(), zel::process::config_home(),
                                                        std::nullopt),
      zel::SystemClock::instance());
  lifecycle->set_dota_status(zel::process::DotaStatus::Running);
  auto generation = std::make_shared<zel::Watch<std::uint64_t>>(1);
  zel::launch::OverlayLaunchService launcher(zel::launch::LaunchTaskServices{
      [generation] { return generation; }, [] { return zel::launch::UserRunRead::Free; },
      [&spawner](zel::launch::PreparedTarget prepared, std::shared_ptr<zel::launch::LaunchRegistration> registration) {
        const char* none[] = {nullptr};
        return zel::launch::OverlayChild::create(**spawner, std::move(prepared.target), std::move(registration),
                                                 std::move(prepared.working_directory),
                                                 *zel::launch::overlay_environment(none));
      }});

  for (auto _ : state) {
    auto reservation = std::make_unique<BuildReservation>(overlay, lifecycle);
    BuildReservation* build = reservation.get();
    const Seconds anchor = build->full_verification();
    auto stop = lifecycle->begin_overlay_launch(zel::process::LaunchRequest{});
    if (!stop) std::abort();
    std::jthread task([&, stop = *stop, reservation = std::move(reservation)](std::stop_token abort) mutable {
      launcher.launch_overlay_task(lifecycle, stop, std::move(reservation), abort);
    });
    if (!zel::testing::eventually(
            [&] { return lifecycle->lifecycle_snapshot().overlay_status == zel::records::OverlayStatus::Running; }))
      std::abort();
    // The steady state: the grant's and the launch's own verifications are behind.
    std::this_thread::sleep_for(1s);
    const Seconds cpu_before = process_cpu();
    const auto wall_before = std::chrono::steady_clock::now();
    const int verifications_before = build->full_verifications;
    std::this_thread::sleep_for(10s);
    const Seconds cpu = process_cpu() - cpu_before;
    const Seconds wall = std::chrono::steady_clock::now() - wall_before;
    state.SetIterationTime(wall.count());
    state.counters["cpu_percent_of_core"] = 100.0 * cpu.count() / wall.count();
    state.counters["full_verification_ms"] = anchor.count() * 1e3;
    // What the same ticks would cost if each re-verified the build in full, against what they cost.
    state.counters["ratio_vs_full_check_per_tick"] =
        (anchor.count() / std::chrono::duration<double>(zel::launch::kSupervisionTick).count()) /
        (cpu.count() / wall.count());
    state.counters["full_verifications_while_running"] = build->full_verifications - verifications_before;
    lifecycle->stop_overlay();
    task.join();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_SupervisingARunningOverlay)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
