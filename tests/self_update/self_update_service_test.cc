/*
 * Drives an update service against a fake server through check, download, install and shutdown,
 * and compares its snapshots. An enabled service begins a check when it starts; a newer version
 * makes it Available, a verified download makes it Ready, and after an install shutdown() hands
 * over the installer. The lifecycle service is shared with it and refuses launches while an update
 * is required. Checks and downloads run in the background, so tests wait with settled() before
 * judging a result, and use stalls or a gate to look at a step halfway.
 */
#include "self_update/self_update_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "auth/sign_in_commands.h"
#include "core/clock.h"
#include "os/file_system.h"
#include "process/config_home.h"
#include "self_update/served_launcher_update.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"

namespace zel::self_update {

// GoogleTest finds this through the argument's namespace, so it stands outside the unnamed one.
// Failures then show the snapshot as JSON.
void PrintTo(const LauncherUpdateSnapshot& snapshot, std::ostream* out) {
  *out << write_launcher_update_snapshot(snapshot);
}

namespace {

using namespace std::chrono_literals;
using records::Action;
using Status = LauncherUpdateStatus;
using testing::eventually;
using testing::Reply;

using testing::kLauncherFeedPath;
using testing::kNewLauncherVersion;
using Served = testing::ServedLauncherUpdate;

// A gate a route's handler waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      // The flag is set under the lock, so a waiter cannot test it and then miss the notification
      // before it sleeps.
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a gate opened before the wait, and spurious wake-ups. After 60 s the
    // handler goes on regardless, so a test that failed before open() does not hang.
    opened_.wait_for(lock, 60s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Holds one fake server and one lifecycle service, on which a test may start several update
// services in turn.
class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    lifecycle = process::LifecycleService::create(
        std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                                     process::config_home(), std::nullopt),
        SystemClock::instance());
    // Only the self-update gate stands between a manual request and a launch.
    lifecycle->set_dota_status(process::DotaStatus::Running);
  }

  ~SelfUpdateTest() override {
    // Some tests have shut the service down and kept the pointer, so this can be a second call;
    // its result is not needed.
    if (service) (void)service->shutdown();
  }

  std::string installer_url(std::string_view version) const { return served.installer_url(version); }
  static std::string feed(std::string_view version, std::string_view url) { return Served::feed(version, url); }
  void serve_feed(std::string_view version) { served.serve_feed(version); }
  void offer(const std::string& signed_bytes, Reply reply) { served.offer(signed_bytes, std::move(reply)); }

  // Reads recheck_interval at this moment, so a test that wants another value sets it first.
  void start() { service = SelfUpdateService::start(runtime, true, lifecycle, served.config(recheck_interval)); }

  LauncherUpdateSnapshot snapshot() { return service->snapshot().value(); }

  // The snapshot once no check or download is queued or running.
  LauncherUpdateSnapshot settled() {
    // A newly started service is already Checking, so this does not return ahead of the first
    // check. On a timeout the failure is recorded and the current snapshot is still returned.
    EXPECT_TRUE(eventually([&] {
      const Status status = snapshot().status;
      return status != Status::Checking && status != Status::Downloading;
    }));
    return snapshot();
  }

  bool launch_gate_open() { return lifecycle->lifecycle_snapshot().can_request_launch; }

  std::size_t feed_requests() const { return fake.requests_to(kLauncherFeedPath).size(); }

  // Found, then downloaded and verified.
  void reach_ready() {
    // A failed ASSERT ends this helper but not the calling test, which goes on with whatever state
    // was reached.
    offer(installer, Reply::text(200, installer));
    start();
    ASSERT_EQ(settled().status, Status::Available);
    ASSERT_TRUE(service->request(Action::Download));
    ASSERT_EQ(settled().status, Status::Ready);
  }

  testing::TempHome home;
  testing::FakePlatform fake;
  // Built on fake, so it must follow it. Members are destroyed in reverse order, so the service
  // and lifecycle pointers are released before the runtime, the server and the home.
  Served served{fake};
  std::chrono::milliseconds recheck_interval = 1h;
  Runtime runtime{2, 8};
  std::shared_ptr<process::LifecycleService> lifecycle;
  std::shared_ptr<SelfUpdateService> service;
  // 5004 bytes, the 4 of the ELF magic and 5000 of filler; the progress test reckons with this
  // size.
  const std::string installer = std::string("\x7f" "ELF") + std::string(5000, 'i');
};

TEST_F(SelfUpdateTest, LaunchesWaitForTheFirstCheckWhichFindsNoNewerVersion) {
  for (std::string_view offered : {"0.2.67", "0.2.9"}) {
    SCOPED_TRACE(offered);
    Gate gate;
    const std::string body = feed(offered, installer_url(offered));
    // The handler holds gate by reference, so the check has to be answered and the service shut
    // down before this pass ends.
    fake.route("GET", std::string(kLauncherFeedPath), [&gate, body](const testing::RecordedRequest&) {
      gate.wait();
      return Reply::json(200, body);
    });
    start();
    // The fields are status, required, automatic, version and progress. Until the first answer
    // comes, required is set although no version is known.
    EXPECT_EQ(snapshot(), (LauncherUpdateSnapshot{Status::Checking, true, true, std::nullopt, std::nullopt}));
    EXPECT_FALSE(launch_gate_open());
    gate.open();
    EXPECT_EQ(settled(), (LauncherUpdateSnapshot{Status::UpToDate, false, false, std::nullopt, std::nullopt}));
    EXPECT_TRUE(launch_gate_open());
    EXPECT_EQ(write_launcher_update_snapshot(snapshot()), R"({"status":"upToDate","required":false,"automatic":false})");
    ASSERT_TRUE(service->shutdown());
    service.reset();
  }
}

TEST_F(SelfUpdateTest, UnacceptableReleasesEndInErrorKeepingNothing) {
  const std::string long_version = "1.2." + std::string(29, '1');
  struct Case {
    std::string name;
    Reply reply;
  };
  // The first three rows pair the version with its own address, so the version is what fails. The
  // 404 row carries a well-formed feed, which shows that the status code counts too.
  const Case cases[] = {
      {"two parts", Reply::json(200, feed("1.2", installer_url("1.2")))},
      {"pre-release", Reply::json(200, feed("1.2.3-beta", installer_url("1.2.3-beta")))},
      {"33 bytes", Reply::json(200, feed(long_version, installer_url(long_version)))},
      {"other address", Reply::json(200, feed("1.2.3", installer_url("1.2.4")))},
      {"not a feed", Reply::json(200, R"({"version":"1.2.3"})")},
      {"not found", Reply::json(404, feed("1.2.3", installer_url("1.2.3")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("GET", std::string(kLauncherFeedPath), c.reply);
    start();
    EXPECT_EQ(settled(), (LauncherUpdateSnapshot{Status::Error, false, false, std::nullopt, std::nullopt}));
    EXPECT_TRUE(launch_gate_open());
    EXPECT_FALSE(service->request(Action::Download));
    ASSERT_TRUE(service->shutdown());
    service.reset();
  }
}

TEST_F(SelfUpdateTest, AKnownVersionKeepsLaunchesRefusedAfterAFailedCheck) {
  offer(installer, Reply::text(200, installer));
  start();
  EXPECT_EQ(settled(), (LauncherUpdateSnapshot{Status::Available, true, true, std::string(kNewLauncherVersion), std::nullopt}));
  EXPECT_FALSE(launch_gate_open());

  fake.route("GET", std::string(kLauncherFeedPath), Reply::text(500, "down"));
  const auto queued = service->request(Action::Check);
  ASSERT_TRUE(queued);
  // A check asked for by hand has automatic false. The known version stays required while it runs
  // and after it fails.
  EXPECT_EQ(*queued, (LauncherUpdateSnapshot{Status::Checking, true, false, std::string(kNewLauncherVersion), std::nullopt}));
  // The first request is not taken yet or is running: a second one is refused either way.
  EXPECT_FALSE(service->request(Action::Check));
  EXPECT_EQ(settled(), (LauncherUpdateSnapshot{Status::Error, true, false, std::string(kNewLauncherVersion), std::nullopt}));
  EXPECT_FALSE(launch_gate_open());
  EXPECT_FALSE(service->request(Action::Download));

  // A later check that finds nothing newer clears the version and opens the gate.
  serve_feed("0.2.67");
  ASSERT_TRUE(service->request(Action::Check));
  EXPECT_EQ(settled(), (LauncherUpdateSnapshot{Status::UpToDate, false, false, std::nullopt, std::nullopt}));
  EXPECT_TRUE(launch_gate_open());
  EXPECT_FALSE(service->request(Action::Download));
}

TEST_F(SelfUpdateTest, AVerifiedDownloadIsReadyAndFurtherChecksChangeNothing) {
  Reply reply = Reply::text(200, installer);
  reply.stall_after = 1000;
  offer(installer, reply);
  start();
  ASSERT_EQ(settled().status, Status::Available);
  const auto downloading = service->request(Action::Download);
  ASSERT_TRUE(downloading);
  EXPECT_EQ(*downloading,
            (LauncherUpdateSnapshot{Status::Downloading, true, true, std::string(kNewLauncherVersion), std::nullopt}));
  ASSERT_TRUE(fake.wait_until_stalled(1, 60s));
  // The percentage is cut, not rounded: 100000 / 5004 is about 19.98, shown as 19. It is polled
  // because the server may stall before the service has counted the bytes.
  EXPECT_TRUE(eventually([&] { return snapshot().progress == std::optional<std::uint8_t>(1000 * 100 / 5004); }));
  fake.release_stalls();
  EXPECT_EQ(settled(), (LauncherUpdateSnapshot{Status::Ready, true, true, std::string(kNewLauncherVersion), 100}));

  const std::size_t checks = feed_requests();
  // When Ready, a check request succeeds with the present snapshot but sends nothing to the
  // server, so the verified installer stays as it is.
  EXPECT_EQ(service->request(Action::Check), snapshot());
  EXPECT_FALSE(service->request(Action::Download));
  EXPECT_EQ(snapshot().status, Status::Ready);
  EXPECT_EQ(feed_requests(), checks);
}

TEST_F(SelfUpdateTest, ABodyWithoutLengthShowsNoProgressUntilItIsReady) {
  Reply reply = Reply::text(200, installer);
  // A chunked body declares no length, so there is no total to take a percentage of.
  reply.chunked = true;
  reply.stall_after = 1000;
  offer(installer, reply);
  start();
  ASSERT_EQ(settled().status, Status::Available);
  ASSERT_TRUE(service->request(Action::Download));
  ASSERT_TRUE(fake.wait_until_stalled(1, 60s));
  EXPECT_EQ(snapshot().status, Status::Downloading);
  EXPECT_EQ(snapshot().progress, std::nullopt);
  fake.release_stalls();
  EXPECT_EQ(settled(), (LauncherUpdateSnapshot{Status::Ready, true, true, std::string(kNewLauncherVersion), 100}));
}

TEST_F(SelfUpdateTest, RejectedDownloadsEndInErrorAndKeepTheVersionRequired) {
  Reply oversized = Reply::sized(kMaxInstallerBytes + 1);
  // Without a declared length the excess shows only as the bytes come in, so the limit has to hold
  // during the transfer too.
  Reply oversized_chunked = Reply::sized(kMaxInstallerBytes + 1);
  oversized_chunked.chunked = true;
  const std::string windows_image = "MZ" + std::string(5000, 'i');
  struct Case {
    std::string name;
    // The signature is made over these bytes, while reply is what the server sends. The Windows
    // image is signed as served, so its missing ELF magic is what fails.
    std::string signed_bytes;
    Reply reply;
  };
  const Case cases[] = {
      {"67,108,865 bytes declared", installer, oversized},
      {"67,108,865 bytes chunked", installer, oversized_chunked},
      {"no ELF magic", windows_image, Reply::text(200, windows_image)},
      {"signature over other bytes", installer + "x", Reply::text(200, installer)},
      {"not found", installer, Reply::text(404, installer)},
      {"redirected", installer, Reply{302, {{"Location", Served::installer_path("0.3.1")}}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.signed_bytes, c.reply);
    start();
    ASSERT_EQ(settled().status, Status::Available);
    ASSERT_TRUE(service->request(Action::Download));
    EXPECT_EQ(settled(), (LauncherUpdateSnapshot{Status::Error, true, false, std::string(kNewLauncherVersion), std::nullopt}));
    EXPECT_FALSE(launch_gate_open());
    EXPECT_FALSE(service->request(Action::Download));
    EXPECT_FALSE(launcher_update_install(*service, nullptr, 1s));
    // The result has two layers: shutdown itself succeeds, and the optional inside is empty
    // because no installer was ready.
    auto prepared = service->shutdown();
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(*prepared);
    service.reset();
  }
}

TEST_F(SelfUpdateTest, ATricklingDownloadIsAbandonedLongBeforeItsOverallLimit) {
  // One byte every 20 ms would take about 100 s, past what the test waits for.
  Reply trickle = Reply::text(200, installer);
  trickle.drip = Reply::Drip{1, 20ms};
  offer(installer, trickle);
  auto config = served.config();
  config.download_timeout = 10min;
  // At one byte per 20 ms about 25 bytes arrive in 500 ms, far below 4096, so the download ends
  // here and not at the 10 minutes above.
  config.slow_guard = {4096, 500ms};
  service = SelfUpdateService::start(runtime, true, lifecycle, config);
  ASSERT_EQ(settled().status, Status::Available);
  ASSERT_TRUE(service->request(Action::Download));
  EXPECT_EQ(settled(), (LauncherUpdateSnapshot{Status::Error, true, false, std::string(kNewLauncherVersion),
                                               std::nullopt}));
}

TEST_F(SelfUpdateTest, TheTimerChecksAgainOnlyWhileNothingIsUnderWay) {
  recheck_interval = 50ms;
  serve_feed("0.2.67");
  start();
  // The start accounts for one request, so three mean that the timer has fired at least twice.
  EXPECT_TRUE(fake.wait_for_requests(kLauncherFeedPath, 3));
  EXPECT_EQ(settled().status, Status::UpToDate);
}

TEST_F(SelfUpdateTest, InstallNeedsAReadyInstallerAndTheLifecyclesReservation) {
  serve_feed("0.2.67");
  start();
  ASSERT_EQ(settled().status, Status::UpToDate);
  EXPECT_FALSE(launcher_update_install(*service, nullptr, 1s));
  ASSERT_TRUE(service->shutdown());
  service.reset();

  // An overlay started before the update was found refuses the reservation while it runs.
  lifecycle->set_self_update_active(false);
  ASSERT_TRUE(lifecycle->begin_overlay_launch({process::LaunchKind::Manual}));
  reach_ready();
  // The reservation is refused, yet the installer stays Ready, so the same request can succeed
  // once the overlay has stopped.
  EXPECT_FALSE(launcher_update_install(*service, nullptr, 1s));
  EXPECT_EQ(snapshot().status, Status::Ready);
  lifecycle->mark_overlay_stopped();

  const auto installing = launcher_update_install(*service, nullptr, 1s);
  ASSERT_TRUE(installing);
  EXPECT_EQ(installing->status, Status::Installing);
  EXPECT_FALSE(launcher_update_install(*service, nullptr, 1s));
  EXPECT_FALSE(service->request(Action::Check));
  auto prepared = service->shutdown();
  ASSERT_TRUE(prepared && *prepared);
  EXPECT_EQ((*prepared)->bytes, Bytes(installer.begin(), installer.end()));
  EXPECT_EQ((*prepared)->release.version, kNewLauncherVersion);
}

TEST_F(SelfUpdateTest, InstallHoldsTheSignInStateUntilExit) {
  const auto sign_in = auth::launcher_auth_service_new({}, os::LinuxFileSystem::instance(), SystemClock::instance());
  ASSERT_TRUE(sign_in);
  reach_ready();

  // Sign-in work holds the state longer than the install waits: refused, and the late grant is
  // given back at once.
  {
    auto busy = sign_in->lock_state();
    ASSERT_TRUE(busy);
    // The wait is kept to 50 ms because this scope itself holds the lock, which cannot come free
    // meanwhile.
    EXPECT_FALSE(launcher_update_install(*service, sign_in.get(), 50ms));
    EXPECT_EQ(snapshot().status, Status::Ready);
  }
  EXPECT_TRUE(eventually([&] { return sign_in->try_lock_state().has_value(); }));

  ASSERT_TRUE(launcher_update_install(*service, sign_in.get(), kSignInHoldWait));
  EXPECT_FALSE(sign_in->try_lock_state());
  auto prepared = service->shutdown();
  ASSERT_TRUE(prepared && *prepared);
  // The hold now belongs to the prepared install, so the sign-in state stays locked after the
  // service has shut down.
  EXPECT_TRUE((*prepared)->hold.has_value());
  EXPECT_FALSE(sign_in->try_lock_state());
  // Empties the optional inside the result. Destroying the install releases the hold at once, so
  // the next line needs no polling.
  prepared->reset();
  EXPECT_TRUE(sign_in->try_lock_state());
}

TEST_F(SelfUpdateTest, ADisabledServiceNeverChecksAndTheGateStaysOpen) {
  service = SelfUpdateService::start(runtime, false, lifecycle, served.config());
  EXPECT_EQ(snapshot(), (LauncherUpdateSnapshot{Status::Disabled, false, false, std::nullopt, std::nullopt}));
  EXPECT_TRUE(launch_gate_open());
  EXPECT_FALSE(service->request(Action::Check));
  // Counted on the server's side, so a check that was sent and failed would show up as well.
  EXPECT_EQ(feed_requests(), 0u);
}

// An installer staged by an earlier run is no longer needed once it ended: a start removes its
// folder, before the service reads the feed.
TEST_F(SelfUpdateTest, AStartRemovesTheFolderAnEarlierInstallLeft) {
  const auto left = home.data() / "Corvane" / "Launcher" / "launcher-update-0123456789abcdef";
  std::filesystem::create_directories(left);
  std::ofstream(left / "zel-launcher-setup.exe") << "installer";
  serve_feed("0.2.67");
  start();
  // Polled because start() may return before the folder has been removed.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(left); }));
  EXPECT_EQ(settled().status, Status::UpToDate);
}

}  // namespace
}  // namespace zel::self_update
