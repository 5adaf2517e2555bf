// A sign-in's password leaves no copy in the window launcher's memory once the sign-in was
// answered: the page signs in through the bridge, then the launcher's process (the window's; the
// web engine's page process keeps what the page itself holds) is searched, after the platform
// refused the password and after it granted a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "shell/display_session.h"
#include "shell/probe_events.h"
#include "support/fake_platform.h"
#include "support/process_dump.h"
#include "support/sanitizer_runtime.h"
#include "support/temp_home.h"
#include "support/waits.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WindowMemory, NoCopyOfThePasswordStaysAfterASignIn) {
  // The search would walk the page table of the runtime's shadow for hours.
  if (testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's memory is not searched";
  testing::XvfbServer x(1280, 800);
  testing::TempHome home;
  testing::FakePlatform platform;
  // Refused first, then granted.
  platform.route("POST", "/v1/auth/login",
                 testing::Reply::json(401, R"({"code":"bad","messageKey":"k","requestId":"r"})"));
  // The page's interface reads these once signed in.
  platform.route("POST", "/v1/activity/heartbeat", testing::Reply::text(204, ""));
  platform.route("POST", "/v1/launcher/profile/read",
                 testing::Reply::json(200, R"({"schemaVersion":1,"email":"user@example.com"})"));
  platform.route("GET", "/v1/launcher/library", testing::Reply::json(200, R"({"schemaVersion":1,"products":[]})"));
  // The launcher never sees the password whole before the page sends it: the page reverses the
  // seed it was given.
  const std::string password = testing::random_canary("canary-password-");
  std::string seed(password.rbegin(), password.rend());
  std::ofstream(home.root() / "data.json") << R"({"seed":")" << seed << R"("})";
  seed.assign(seed.size(), '\0');
  const auto close = home.root() / "close";

  testing::ChildProcess child({ZEL_LAUNCHER_PROBE, "--scenario", "secret", "--data", (home.root() / "data.json").string(),
                               "--platform", platform.base_url(), "--ca-file", platform.ca_file().string(),
                               "--close-when", close.string()},
                              testing::window_environment(home.root() / "window", x.display()),
                              home.root() / "probe.err");
  for (const std::string status : {"denied", "ready"}) {
    SCOPED_TRACE(status);
    const auto signed_in = testing::wait_probe_event(child, "signedIn", Clock::now() + 60s);
    ASSERT_EQ(signed_in["status"], status) << child.joined();

    std::string error;
    const auto hits = testing::find_in_process_memory(child.pid(), password, error);
    ASSERT_TRUE(hits.has_value()) << error;
    // The web engine keeps the page's message in its own buffers and script heap, which it frees
    // (or keeps) without wiping and no call of ours reaches; everything else is wiped.
    std::vector<testing::DumpHit> ours, engine;
    std::ranges::partition_copy(*hits, std::back_inserter(ours), std::back_inserter(engine),
                                [](const auto& hit) { return hit.c_heap; });
    EXPECT_TRUE(ours.empty()) << "the password is still in the launcher's C heap at:\n" << testing::describe(ours)
                              << "and in the web engine's memory at:\n" << testing::describe(engine);

    if (status == "denied") {
      platform.route_sign_in();
      ASSERT_TRUE(child.write_line("go"));
    }
  }
  std::ofstream(close) << "now\n";
  EXPECT_EQ(child.wait_exit(Clock::now() + 60s), 0) << child.joined();
}

}  // namespace
}  // namespace zel
