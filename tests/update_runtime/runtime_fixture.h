// The update runtime over a real managed root in a temporary home, as its tests build it: a
// fake feed, a fake clock and the built-in catalog; and a signed-in runtime whose feed, artifacts
// and sign-in are served by a fake platform, with a scripted health launch.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>

#include "auth/auth_service.h"
#include "auth/sign_in_commands.h"
#include "auth/sign_in_fixture.h"
#include "catalog/catalog_service.h"
#include "catalog/embedded_catalog.h"
#include "process/autostart.h"
#include "process/lifecycle.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/test_releases.h"
#include "update/fake_health_launcher.h"
#include "update/update_test.h"
#include "update_runtime/update_runtime.h"

namespace zel::update {

// A feed that answers what the test last set and counts the checks.
class FakeFeed final : public FeedChecker {
 public:
  FeedAnswer check(const ReleaseSource&, std::stop_token) override {
    ++calls;
    std::lock_guard lock(mutex_);
    return answer_;
  }
  void set(FeedAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mutex_;
  FeedAnswer answer_ = std::optional<FeedRelease>();
};

inline FeedRelease feed_release_of(const records::ReleaseManifest& manifest, const ReleaseSource& source) {
  const std::string document = R"({"version":")" + manifest.version +
                               R"(","notes":"","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
                               std::string(kFeedPlatformKey) +
                               R"(":{"url":"https://releases.test/corvane/corvane-overlay.exe","signature":")" +
                               manifest.detached_signature + R"("}},"corvaneManifest":)" +
                               records::serialize_release_manifest(manifest).value() + "}";
  return feed_release_from_document(document, source).value();
}

class RuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<UpdateRuntime> make(os::FileSystem& fs = os::LinuxFileSystem::instance()) {
    return UpdateRuntime::create(updates, RuntimeServices{sign_in, catalog},
                                 RuntimeSetup{fs, clock, signers.source(), signers.trusted_manifest_key(), feed});
  }

  std::optional<records::UpdateJournalRecord> journal() {
    const auto path = updates / "corvane-overlay" / "update-journal.v1.json";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return records::deserialize_update_journal_record(testing::read_file(path)).value();
  }

  records::ReleaseManifest offer_release(std::uint64_t sequence, std::string_view version,
                                         records::UpdatePriority priority = records::UpdatePriority::Ordinary) {
    auto manifest = signers.manifest("artifact bytes " + std::string(version), sequence, version);
    manifest.update_priority = priority;
    signers.sign(manifest);
    feed->set(std::optional<FeedRelease>(feed_release_of(manifest, signers.source())));
    return manifest;
  }

  // A lifecycle that would start a manual launch.
  std::shared_ptr<process::LifecycleService> ready_lifecycle() {
    auto lifecycle = process::LifecycleService::create(
        std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), clock, std::nullopt,
                                                     std::nullopt),
        clock);
    lifecycle->set_dota_status(process::DotaStatus::Running);
    return lifecycle;
  }

  static std::optional<UpdateStatusKind> kind(const std::optional<UpdateStatus>& status) {
    return status ? std::optional<UpdateStatusKind>(status->status) : std::nullopt;
  }

  testing::TempHome home;
  FakeClock clock;
  std::filesystem::path updates = home.data() / "gg.corvane.launcher" / "updates";
  TestSigners signers;
  std::shared_ptr<FakeFeed> feed = std::make_shared<FakeFeed>();
  std::shared_ptr<auth::AuthService> sign_in =
      auth::launcher_auth_service_new({}, os::LinuxFileSystem::instance(), clock);
  std::shared_ptr<catalog::CatalogService> catalog = catalog::CatalogService::create(
      {os::LinuxFileSystem::instance(), clock, catalog::built_in_catalog(),
       [] { return Result<storage::KeyValue, storage::KeyStoreError>(unexpected(storage::KeyStoreError::NotFound)); }});
};

using namespace std::chrono_literals;

// The steady time of one clock with the system's wall time. The wall time names each job's files
// apart; the steady time carries the admission, reservation and wait lifetimes, so a fake one
// keeps a slow machine from running a job out of its time.
class FakeSteadyClock final : public Clock {
 public:
  explicit FakeSteadyClock(const Clock& steady) : steady_(steady) {}
  SteadyTime steady_now() const override { return steady_.steady_now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }

 private:
  const Clock& steady_;
};

// A runtime whose feed, artifacts and sign-in are served by a fake platform, signed in, with a
// health launch scripted to pass. Its steady time is the fake clock's.
class SignedInRuntimeTest : public RuntimeTest {
 protected:
  // Signs in anew each time, so a second call is the launcher's next start on the same root.
  std::shared_ptr<UpdateRuntime> signed_in_runtime(os::FileSystem& fs = os::LinuxFileSystem::instance()) {
    platform::PlatformClientConfig config;
    config.base_address = platform.base_url();
    config.ca_file = platform.ca_file();
    auto auth = auth::launcher_auth_service_new(config, os::LinuxFileSystem::instance(), clock);
    if (!auth) return nullptr;
    const auto in = [](std::chrono::seconds span) {
      const auto at = std::chrono::system_clock::now() + span;
      return auth::rfc3339(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
    };
    platform.route("POST", "/v1/auth/login",
                   testing::Reply::json(200, R"({"accessToken":"access-1","accessExpiresAt":")" + in(10min) +
                                                 R"(","refreshToken":"refresh-1","refreshExpiresAt":")" + in(24h) +
                                                 R"("})"));
    if (auth::launcher_login("launcher", auth, records::WireRequest{"user@example.com", SecureString("password")}) !=
        R"({"status":"ready"})")
      return nullptr;
    RuntimeSetup setup{fs, runtime_clock, releases.source(),
                       releases.manifest_key(), HttpsFeedChecker::create(platform.ca_file())};
    setup.ca_file = platform.ca_file();
    setup.health_launcher = launcher;
    setup.settings_backup = [](const catalog::PinnedDirectory&, const Baseline&) { return true; };
    setup.profile = profile;
    return UpdateRuntime::create(updates, RuntimeServices{auth, catalog}, std::move(setup));
  }

  std::optional<ManagedJobProgressView> job(UpdateRuntime& runtime) {
    auto detail = runtime.product_detail();
    return detail ? detail->job : std::nullopt;
  }

  // One pass of the task, then waits until the job it started for the confirmed release ended
  // and its thread returned, so that the next pass settles it; its end state. A failed job's
  // error is printed.
  std::optional<ManagedJobState> run_job(UpdateRuntime& runtime) {
    if (!runtime.task_pass()) return std::nullopt;
    std::optional<ManagedJobProgressView> progress;
    const bool ended = testing::eventually([&] {
      progress = job(runtime);
      return progress && is_terminal(progress->state);
    });
    if (!ended || !install_job_threads_returned()) return std::nullopt;
    if (progress->error) std::cerr << "the job ended with " << kManagedJobErrorWords.to_string(*progress->error) << "\n";
    return progress->state;
  }

  // Offers, confirms and installs the release, then settles the runtime: the user's install.
  void install(UpdateRuntime& runtime, std::uint64_t sequence) {
    ASSERT_TRUE(runtime.task_pass());
    ASSERT_EQ(kind(runtime.confirm(sequence)), UpdateStatusKind::RestartRequired);
    ASSERT_EQ(run_job(runtime), ManagedJobState::Installed);
    ASSERT_TRUE(runtime.task_pass());
    ASSERT_EQ(kind(runtime.status()), UpdateStatusKind::Current);
  }

  FakeSteadyClock runtime_clock{clock};
  testing::FakePlatform platform;
  testing::TestReleases releases{platform};
  std::shared_ptr<FakeHealthLauncher> launcher = std::make_shared<FakeHealthLauncher>();
  // The overlay's profile in the temporary home; it holds no settings, which a backup allows.
  std::shared_ptr<const recovery::RecoveryProfile> profile = [this] {
    auto fixed = std::make_shared<recovery::RecoveryProfile>();
    (void)fixed->init(home.data());
    return fixed;
  }();
  const std::string program = testing::read_file(std::filesystem::path(ZEL_CATALOG_FIXTURES) / "program");
};


}  // namespace zel::update
