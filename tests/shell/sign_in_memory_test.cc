// A sign-in's password leaves no copy in the window launcher's memory once the sign-in was
// answered: the page signs in through the bridge, then the launcher's process (the window's; the
// web engine's page process keeps what the page itself holds) is searched, after the platform
// refused the password and after it granted a session. Nothing the launcher frees holds a token
// the platform sent, through the sign-in, a library read and the renewal by the next start; and
// what the web engine keeps of the page's calls, which no code of ours can wipe, no other process
// of the user can read. The launcher runs as a user that is not root, and what another process of
// that user could read of it is searched as that user; a test run as root searches all of it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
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

#include "os/processes.h"
#include "shell/display_session.h"
#include "shell/probe_events.h"
#include "support/eventually.h"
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

// Types `text` and then Return on the display's keyboard, as a hand would: into the window under
// the pointer, which the X server gives the keys to. Letters, digits and "-" only.
bool type_on_keyboard(const std::string& display_name, std::string_view text) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  bool typed = true;
  const auto press = [&](KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    typed = typed && code != 0 && XTestFakeKeyEvent(display, code, True, CurrentTime) &&
            XTestFakeKeyEvent(display, code, False, CurrentTime);
  };
  for (const char c : text) press(c == '-' ? XK_minus : static_cast<KeySym>(static_cast<unsigned char>(c)));
  press(XK_Return);
  XSync(display, False);
  XCloseDisplay(display);
  return typed;
}

// The launcher's process and every process below it (the web engine's helpers), with their names.
std::vector<std::pair<pid_t, std::string>> process_tree(pid_t launcher) {
  std::vector<std::pair<pid_t, std::string>> tree;
  std::vector<pid_t> pids = {launcher};
  if (const auto below = os::descendants_of("/proc", launcher))
    for (const auto& entry : *below) pids.push_back(entry.pid);
  for (const pid_t pid : pids) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    tree.emplace_back(pid, name);
  }
  return tree;
}

TEST(WindowMemory, NoCopyOfThePasswordStaysAfterASignInAndNoTokenIsFreedUnwiped) {
  // The search would walk the page table of the runtime's shadow for hours.
  if (testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's memory is not searched";
  // The launcher keeps every other process of the user out of its memory: only root may search
  // all of it.
  const bool root = ::geteuid() == 0;
  const uid_t user = testing::unprivileged_uid();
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
  // The certificate authority where the launcher's user may read it.
  const auto ca_file = home.root() / "ca.pem";
  std::ofstream(ca_file) << platform.ca_pem();
  ASSERT_TRUE(testing::give_tree_to_unprivileged(home.root()));

  testing::ChildProcess child({ZEL_LAUNCHER_PROBE, "--scenario", "secret", "--data",
                               (home.root() / "data.json").string(), "--platform", platform.base_url(), "--ca-file",
                               ca_file.string(), "--close-when", close.string()},
                              environment, home.root() / "probe.err", user);
  for (const std::string status : {"denied", "ready"}) {
    SCOPED_TRACE(status);
    const auto signed_in = testing::wait_probe_event(child, "signedIn", Clock::now() + 60s);
    ASSERT_EQ(signed_in["status"], status) << child.joined();
    // Signed in, the page read the library with the session's access token.
    if (status == "ready") {
      EXPECT_EQ(signed_in["library"], "ready") << child.joined();
    }

    testing::expect_no_readable_copy(user, child.pid(), {password});
    if (root) {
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
    }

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
                                 "--ca-file", ca_file.string(), "--close-when", close_renewed.string()},
                                environment, home.root() / "renewed.err", user);
  const auto restored = testing::wait_probe_event(renewed, "signedIn", Clock::now() + 60s);
  EXPECT_EQ(restored["status"], "ready") << renewed.joined();
  EXPECT_EQ(restored["library"], "ready") << renewed.joined();
  EXPECT_EQ(platform.requests_to("/v1/auth/refresh").size(), 1u);
  testing::expect_no_readable_copy(user, renewed.pid(), tokens);
  if (root) {
    for (const std::string& replaced : {tokens[0], tokens[1]}) {
      std::string error;
      const auto hits = testing::find_in_process_memory(renewed.pid(), replaced, error);
      ASSERT_TRUE(hits.has_value()) << error;
      EXPECT_TRUE(hits->empty()) << "a replaced token is still in the launcher's memory at:\n"
                                 << testing::describe(*hits);
    }
  }
  std::ofstream(close_renewed) << "now\n";
  EXPECT_EQ(renewed.wait_exit(Clock::now() + 60s), 0) << renewed.joined();
  EXPECT_EQ(freed(renewed.pid()), "") << "tokens freed unwiped by the launcher that renewed the session";
}

// The window launcher runs as a user that is not root, and a process of that same user tries to
// read its memory once its page has painted and called through the bridge: the launcher refuses,
// and its web engine still works.
TEST(WindowMemory, AnotherProcessOfTheSameUserCannotReadTheLaunchersMemory) {
  testing::XvfbServer x(1280, 800);
  testing::TempHome home;
  std::vector<std::string> env;
  for (const auto& [name, value] : testing::window_environment(home.root() / "window", x.display()))
    env.push_back(name + "=" + value);
  ASSERT_TRUE(testing::give_tree_to_unprivileged(home.root()));

  const auto verdict =
      testing::read_memory_as_same_user(testing::unprivileged_uid(), {ZEL_LAUNCHER_PROBE, "--scenario", "idle"}, env, "",
                                        R"(probe {"event":"paint")", home.root() / "probe.err");
  EXPECT_EQ(verdict, testing::SameUserRead::Refused)
      << (verdict == testing::SameUserRead::Read ? "another process of the user read the launcher's memory"
                                                 : "the launcher's page did not paint as another user")
      << "\n" << testing::read_file(home.root() / "probe.err");
}

// A password typed into the window's sign-in form on the keyboard, and the session it gets, leave
// nothing that the user's other processes could read once the user has signed out: in no process
// of the launcher's tree (its own, the web engine's page and network processes) can a process of
// the same user find a copy of the password or a token, and the page process, which held what was
// typed, is not dumpable at all. The launcher runs as a user that is not root; so do the reads.
TEST(WindowMemory, AfterSignOutNoProcessOfTheTreeHoldsAReadableCopyOfWhatWasTyped) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's memory is not searched";
  testing::XvfbServer x(1280, 800);
  testing::TempHome home;
  testing::FakePlatform platform;
  const std::string password = testing::random_canary("canary-password-");
  const std::string access = testing::random_canary("canary-access-");
  const std::string refresh = testing::random_canary("canary-refresh-");
  platform.route("POST", "/v1/auth/login", testing::session_reply(access, refresh));
  platform.route("POST", "/v1/activity/heartbeat", testing::Reply::text(204, ""));
  platform.route("POST", "/v1/launcher/profile/read",
                 testing::Reply::json(200, R"({"schemaVersion":1,"email":"user@example.com"})"));
  platform.route("GET", "/v1/launcher/library", testing::Reply::json(200, R"({"schemaVersion":1,"products":[]})"));
  platform.route("POST", "/v1/auth/logout", testing::Reply{.status = 204});
  const auto environment = testing::window_environment(home.root() / "window", x.display());
  // The certificate authority where the launcher's user may read it.
  const auto ca_file = home.root() / "ca.pem";
  std::ofstream(ca_file) << platform.ca_pem();
  ASSERT_TRUE(testing::give_tree_to_unprivileged(home.root()));
  const uid_t user = testing::unprivileged_uid();
  const auto close = home.root() / "close";
  testing::ChildProcess child({ZEL_LAUNCHER_PROBE, "--scenario", "typed", "--platform", platform.base_url(),
                               "--ca-file", ca_file.string(), "--close-when", close.string()},
                              environment, home.root() / "probe.err", user);

  testing::wait_probe_event(child, "typePassword", Clock::now() + 60s);
  ASSERT_TRUE(type_on_keyboard(x.display(), password));
  testing::wait_probe_event(child, "signedIn", Clock::now() + 60s);
  const auto logins = platform.requests_to("/v1/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_NE(logins[0].body.find(password), std::string::npos) << "the typed password is not what was sent";
  ASSERT_TRUE(child.write_line("go"));
  testing::wait_probe_event(child, "signedOut", Clock::now() + 60s);
  ASSERT_TRUE(testing::eventually([&] { return platform.requests_to("/v1/auth/logout").size() == 1; }, 60s));

  const std::vector<std::string> secrets = {password, access, refresh};
  bool page_process_seen = false;
  for (const auto& [pid, name] : process_tree(child.pid())) {
    SCOPED_TRACE(name);
    testing::expect_no_readable_copy(user, pid, secrets);
    if (name == "WebKitWebProces") {
      page_process_seen = true;
      EXPECT_TRUE(testing::search_memory_as_user(user, pid, {}).refused) << "the page process is dumpable";
    }
    // Root reads every process, dumpable or not: of the tokens nothing is left anywhere, and what
    // is left of the password lies only where the engine frees its own memory unwiped (its script
    // heap and buffers), never in a C heap, where our code and the libraries we call free theirs.
    if (::geteuid() == 0) {
      for (const std::string& secret : secrets) {
        std::string error;
        const auto hits = testing::find_in_process_memory(pid, secret, error);
        ASSERT_TRUE(hits.has_value()) << error;
        const bool token = secret != password;
        std::vector<testing::DumpHit> found;
        std::ranges::copy_if(*hits, std::back_inserter(found), [&](const auto& hit) { return token || hit.c_heap; });
        EXPECT_TRUE(found.empty()) << secret.substr(0, 16) << " is still at:\n" << testing::describe(found);
      }
    }
  }
  EXPECT_TRUE(page_process_seen) << "no page process below the launcher";
  std::ofstream(close) << "now\n";
  EXPECT_EQ(child.wait_exit(Clock::now() + 60s), 0) << child.joined() << testing::read_file(home.root() / "probe.err");
}

}  // namespace
}  // namespace zel
