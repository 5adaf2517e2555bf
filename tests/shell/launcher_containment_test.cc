// The window launcher killed outright while the overlay runs with a child that daemonized (it
// forked twice, left for a session of its own and ignores the request to stop): nothing of the
// overlay's job may outlive it. Runs with a process list of its own where one can be made, so no
// other test's overlay or game is seen or touched.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "self_update/served_launcher_update.h"
#include "shell/display_session.h"
#include "shell/probe_events.h"
#include "storage/digest.h"
#include "support/fake_overlay/fake_overlay.h"
#include "support/fake_platform.h"
#include "support/named_process.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/test_releases.h"
#include "support/waits.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::process_alive;

constexpr auto kLimit = 120s;

pid_t read_pid(const std::filesystem::path& file) {
  long pid = 0;
  std::ifstream(file) >> pid;
  return static_cast<pid_t>(pid);
}

TEST(LauncherContainmentTest, NothingOfTheOverlaysJobOutlivesTheLauncherKilledBySigkill) {
  testing::TempHome home;
  testing::FakePlatform platform;
  testing::TestReleases releases{platform};
  platform.route_sign_in();
  platform.route("POST", "/v1/activity/heartbeat", testing::Reply::text(204, ""));
  platform.route("POST", "/v1/launcher/profile/read",
                 testing::Reply::json(200, R"({"schemaVersion":1,"email":"user@example.com"})"));
  platform.route("GET", "/v1/launcher/library", testing::Reply::json(200, R"({"schemaVersion":1,"products":[]})"));
  releases.serve(testing::read_file(ZEL_FAKE_OVERLAY), 3, "0.3.1");

  // The installed copy's behaviour file lies above the managed root; it writes its files there.
  const auto root = home.root() / "launcher";
  const auto data = root / "data" / "gg.corvane.launcher";
  std::filesystem::create_directories(data);
  std::ofstream(data / "behaviour") << "hang\n";

  testing::XvfbServer x(1280, 800);
  const auto key = releases.manifest_key();
  std::vector<std::string> args{ZEL_LAUNCHER_PROBE, "--scenario", "playing", "--platform", platform.base_url(),
                                "--ca-file", platform.ca_file().string(), "--release-source",
                                platform.base_url() + "/corvane/stable-v3.json", platform.base_url() + "/corvane/",
                                testing::base64_of(releases.artifact_key.public_key_file()), "--manifest-key",
                                storage::to_hex(key.point), key.key_id};
  testing::ChildProcess launcher(args, testing::window_environment(root, x.display()), home.root() / "probe.err");

  // Installed and checked as it is; then, for the game, it daemonizes a child.
  const auto job = testing::wait_probe_event(launcher, "job", Clock::now() + kLimit);
  ASSERT_EQ(job["job"]["state"], "installed") << launcher.joined();
  std::ofstream(data / "behaviour") << "detach\n";
  std::filesystem::remove(data / "ready");
  testing::NamedProcess game("dota2");
  EXPECT_EQ(testing::wait_probe_event(launcher, "launched", Clock::now() + kLimit)["reply"]["value"]["overlayStatus"],
            "starting");
  ASSERT_TRUE(testing::wait_file_exists(data / "helper", Clock::now() + kLimit)) << launcher.joined();
  ASSERT_TRUE(testing::wait_file_exists(data / "ready", Clock::now() + kLimit)) << launcher.joined();
  const pid_t overlay = read_pid(data / "ready");
  const pid_t daemon = read_pid(data / "helper");
  ASSERT_TRUE(process_alive(overlay) && process_alive(daemon));

  ASSERT_EQ(::kill(launcher.pid(), SIGKILL), 0);
  const auto deadline = Clock::now() + 10s;
  EXPECT_TRUE(testing::wait_process_ended(overlay, deadline));
  EXPECT_TRUE(testing::wait_process_ended(daemon, deadline));
}

}  // namespace
}  // namespace zel
