// A sign-in's password leaves no copy in the window launcher's memory once the sign-in was
// answered: the page signs in through the bridge, then the launcher's process (the window's; the
// web engine's page process keeps what the page itself holds) is searched, after the platform
// refused the password and after it granted a session. Nothing the launcher frees holds a token
// the platform sent, through the sign-in, a library read and the renewal by the next start; and
// what the web engine keeps of the page's calls, which no code of ours can wipe, no other process
// of the user can read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "shell/display_session.h"
#include "shell/probe_events.h"
#include "support/fake_platform.h"
#include "support/freed_secret_watch.h"
#include "support/process_dump.h"
#include "support/same_user_reader.h"
#include "support/sanitizer_runtime.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/waits.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WindowMemory, NoCopyOfThePasswordStaysAfterASignInAndNoTokenIsFreedUnwiped) {
  // The search would walk the page table of the runtime's shadow for hours.
  if (testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's memory is not searched";
  // The launcher keeps every other process of the user out of its memory.
  if (::geteuid() != 0) GTEST_SKIP() << "only root may read the launcher's memory";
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
  // Every block the launcher frees is searched for the tokens as it is freed. The password is not
  // watched: the web engine frees its copies of the page's call as it likes.
  // The sign-in's tokens, then those of the renewal of the stored session by the next start.
  const std::vector<std::string> tokens = {
      testing::random_canary("canary-access-1-"), testing::random_canary("canary-refresh-1-"),
      testing::random_canary("canary-access-2-"), testing::random_canary("canary-refresh-2-")};
  platform.route("POST", "/v1/auth/refresh", testing::session_reply(tokens[2], tokens[3]));
  const testing::FreedSecretWatch watch(ZEL_FREED_SECRET_WATCH, home.root() / "freed", tokens);
  auto environment = testing::window_environment(home.root() / "window", x.display());
  environment.merge(watch.environment());
  std::string seed(password.rbegin(), password.rend());
  std::ofstream(home.root() / "data.json") << R"({"seed":")" << seed << R"("})";
  seed.assign(seed.size(), '\0');
  const auto close = home.root() / "close";

  testing::ChildProcess child({ZEL_LAUNCHER_PROBE, "--scenario", "secret", "--data", (home.root() / "data.json").string(),
                               "--platform", platform.base_url(), "--ca-file", platform.ca_file().string(),
                               "--close-when", close.string()},
                              environment, home.root() / "probe.err");
  for (const std::string status : {"denied", "ready"}) {
    SCOPED_TRACE(status);
    const auto signed_in = testing::wait_probe_event(child, "signedIn", Clock::now() + 60s);
    ASSERT_EQ(signed_in["status"], status) << child.joined();
    // Signed in, the page read the library with the session's access token.
    if (status == "ready") {
      EXPECT_EQ(signed_in["library"], "ready") << child.joined();
    }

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
      platform.route("POST", "/v1/auth/login", testing::session_reply(tokens[0], tokens[1]));
      ASSERT_TRUE(child.write_line("go"));
    }
  }
  std::ofstream(close) << "now\n";
  EXPECT_EQ(child.wait_exit(Clock::now() + 60s), 0) << child.joined();
  const auto freed = [&](pid_t pid) {
    std::string names;
    for (const auto index : watch.freed_by(pid)) names += " " + tokens[index].substr(0, 16);
    return names;
  };
  EXPECT_EQ(freed(child.pid()), "") << "tokens freed unwiped by the launcher that signed in";

  // The next start renews the stored session and reads the library with the new one; the tokens
  // it replaced are nowhere in its memory.
  const auto close_renewed = home.root() / "close-renewed";
  testing::ChildProcess renewed({ZEL_LAUNCHER_PROBE, "--scenario", "renew", "--platform", platform.base_url(),
                                 "--ca-file", platform.ca_file().string(), "--close-when", close_renewed.string()},
                                environment, home.root() / "renewed.err");
  const auto restored = testing::wait_probe_event(renewed, "signedIn", Clock::now() + 60s);
  EXPECT_EQ(restored["status"], "ready") << renewed.joined();
  EXPECT_EQ(restored["library"], "ready") << renewed.joined();
  EXPECT_EQ(platform.requests_to("/v1/auth/refresh").size(), 1u);
  for (const std::string& replaced : {tokens[0], tokens[1]}) {
    std::string error;
    const auto hits = testing::find_in_process_memory(renewed.pid(), replaced, error);
    ASSERT_TRUE(hits.has_value()) << error;
    EXPECT_TRUE(hits->empty()) << "a replaced token is still in the launcher's memory at:\n"
                               << testing::describe(*hits);
  }
  std::ofstream(close_renewed) << "now\n";
  EXPECT_EQ(renewed.wait_exit(Clock::now() + 60s), 0) << renewed.joined();
  EXPECT_EQ(freed(renewed.pid()), "") << "tokens freed unwiped by the launcher that renewed the session";
}

// The window launcher runs as a user that is not root, and a process of that same user tries to
// read its memory once its page has painted and called through the bridge: the launcher refuses,
// and its web engine still works.
TEST(WindowMemory, AnotherProcessOfTheSameUserCannotReadTheLaunchersMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher and the reader as another user";
  testing::XvfbServer x(1280, 800);
  testing::TempHome home;
  std::vector<std::string> env;
  for (const auto& [name, value] : testing::window_environment(home.root() / "window", x.display()))
    env.push_back(name + "=" + value);
  ASSERT_TRUE(testing::give_tree_to(home.root(), testing::kOtherUid));

  const auto verdict = testing::read_memory_as_same_user(testing::kOtherUid, {ZEL_LAUNCHER_PROBE, "--scenario", "idle"},
                                                          env, "", R"(probe {"event":"paint")", home.root() / "probe.err");
  EXPECT_EQ(verdict, testing::SameUserRead::Refused)
      << (verdict == testing::SameUserRead::Read ? "another process of the user read the launcher's memory"
                                                 : "the launcher's page did not paint as another user")
      << "\n" << testing::read_file(home.root() / "probe.err");
}

}  // namespace
}  // namespace zel
