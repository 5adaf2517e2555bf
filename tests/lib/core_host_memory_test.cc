// A sign-in's password leaves no copy in the core host's memory once the sign-in is answered,
// neither in what the host owns nor in what the libraries it calls free: the whole process is
// dumped and searched while the answer goes out, after a session was granted and after the
// platform refused the password. The host runs as a user that is not root, and what another
// process of that user can read of it is searched as that user (the host keeps everyone out);
// a test run as root also searches all of the host's memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_process.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/freed_secret_watch.h"
#include "support/process_dump.h"
#include "support/same_user_reader.h"
#include "support/sanitizer_runtime.h"
#include "support/temp_home.h"
#include "support/test_files.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct SignInCase {
  std::string name;
  std::optional<zel::testing::Reply> login;  // none: a session is granted
  std::string status;
};

// The host keeps every other process of the user out of its memory; only root may search all of it.
bool can_search_the_host() { return ::geteuid() == 0; }

// A home the host's user may use, with the platform's certificate authority in it; false when it
// could not be handed to that user.
bool prepare_home(const zel::testing::TempHome& home, const zel::testing::FakePlatform& platform) {
  const auto ca_file = home.root() / "ca.pem";
  std::ofstream(ca_file) << platform.ca_pem();
  std::ofstream(home.root() / "config.json") << R"({"platformBase":")" << platform.base_url() << R"(","caFile":")"
                                             << ca_file.string() << R"(","feedUrl":"https://127.0.0.1:9/feed.json"})";
  return zel::testing::give_tree_to_unprivileged(home.root());
}

TEST(CoreHostMemory, NoCopyOfThePasswordStaysAfterASignIn) {
  // The search would walk the page table of the runtime's shadow for hours.
  if (zel::testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's memory is not searched";
  const std::vector<SignInCase> cases = {
      {"granted", std::nullopt, "ready"},
      {"refused", zel::testing::Reply::json(401, R"({"code":"bad","messageKey":"k","requestId":"r"})"), "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::testing::TempHome home;
    zel::testing::FakePlatform platform;
    platform.route_sign_in();
    if (c.login) platform.route("POST", "/v1/auth/login", *c.login);
    ASSERT_TRUE(prepare_home(home, platform));
    zel::testing::HostProcess host(ZEL_CORE_HOST, home.root() / "config.json", home.root() / "errors",
                                   zel::testing::unprivileged_uid());
    const std::string password = zel::testing::random_canary("canary-password-");
    // Root keeps the answer in the host's write while it searches the host's memory: by the time
    // anyone can read the answer, the password must be gone already.
    if (can_search_the_host()) host.hold_output();
    host.send(R"({"id":1,"cmd":"launcher_login","args":{"request":{"email":"user@example.com","password":")" +
              password + R"("}},"label":"launcher"})");
    if (can_search_the_host()) {
      ASSERT_TRUE(zel::testing::eventually([&] { return host.writing_output(); }, 30s));
      std::string error;
      const auto hits = zel::testing::find_in_process_memory(host.pid(), password, error);
      ASSERT_TRUE(hits.has_value()) << error;
      EXPECT_TRUE(hits->empty()) << "the password is still in the host's memory at:\n" << zel::testing::describe(*hits);
      zel::testing::expect_no_readable_copy(zel::testing::unprivileged_uid(), host.pid(), {password});
      host.release_output();
    }
    const auto answer = host.answer(1, 30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->line["value"]["status"], c.status) << answer->line.dump();
    zel::testing::expect_no_readable_copy(zel::testing::unprivileged_uid(), host.pid(), {password});
  }
}

// What the platform answers passes through the TLS library, which decrypts it into buffers of its
// own: neither they nor any other block of the host go back to the heap holding a token or the
// password, through a sign-in, a library read, a renewal of the stored session by the next start
// and a sign-out. Every block freed in the host is searched as it is freed; and once the renewal
// settled, the tokens it replaced are nowhere in the host's memory.
TEST(CoreHostMemory, NoSecretIsFreedUnwipedFromSignInToSignOut) {
  if (zel::testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's runtime must be the first one loaded";
  zel::testing::TempHome home;
  zel::testing::FakePlatform platform;
  using zel::testing::random_canary;
  const std::vector<std::string> secrets = {random_canary("canary-password-"), random_canary("canary-access-1-"),
                                            random_canary("canary-refresh-1-"), random_canary("canary-access-2-"),
                                            random_canary("canary-refresh-2-")};
  const std::string& password = secrets[0];
  platform.route("POST", "/v1/auth/login", zel::testing::session_reply(secrets[1], secrets[2]));
  platform.route("POST", "/v1/auth/refresh", zel::testing::session_reply(secrets[3], secrets[4]));
  platform.route("GET", "/v1/launcher/library",
                 zel::testing::Reply::json(200, R"({"schemaVersion":1,"products":[]})"));
  platform.route("POST", "/v1/auth/logout", zel::testing::Reply{.status = 204});
  ASSERT_TRUE(prepare_home(home, platform));
  const zel::testing::FreedSecretWatch watch(ZEL_FREED_SECRET_WATCH, home.root() / "freed", secrets);
  const zel::testing::ScopedEnvironment preload(watch.environment());
  const auto value = [](zel::testing::HostProcess& host, int id, const std::string& command, const std::string& args) {
    host.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":)" + args +
              R"(,"label":"launcher"})");
    const auto answer = host.answer(id, 60s);
    return answer ? answer->line["value"] : nlohmann::json();
  };
  const auto freed = [&](pid_t pid) {
    std::string names;
    constexpr const char* kNames[] = {"password", "access 1", "refresh 1", "access 2", "refresh 2"};
    for (const auto index : watch.freed_by(pid)) names += std::string(" ") + kNames[index];
    return names;
  };

  pid_t first_pid = 0;
  {
    zel::testing::HostProcess first(ZEL_CORE_HOST, home.root() / "config.json", home.root() / "errors-1",
                                    zel::testing::unprivileged_uid());
    first_pid = first.pid();
    EXPECT_EQ(value(first, 1, "launcher_login",
                    R"({"request":{"email":"user@example.com","password":")" + password + R"("}})")["status"],
              "ready");
    EXPECT_EQ(value(first, 2, "product_library_read", "{}")["status"], "ready");
  }
  EXPECT_EQ(freed(first_pid), "") << "secrets freed unwiped by the host that signed in";

  pid_t second_pid = 0;
  {
    zel::testing::HostProcess second(ZEL_CORE_HOST, home.root() / "config.json", home.root() / "errors-2",
                                     zel::testing::unprivileged_uid());
    EXPECT_EQ(value(second, 1, "launcher_initialize", "{}")["status"], "ready");
    EXPECT_EQ(value(second, 2, "product_library_read", "{}")["status"], "ready");
    EXPECT_EQ(platform.requests_to("/v1/auth/refresh").size(), 1u);
    if (can_search_the_host()) {
      for (const std::string& replaced : {secrets[1], secrets[2]}) {
        std::string error;
        const auto hits = zel::testing::find_in_process_memory(second.pid(), replaced, error);
        ASSERT_TRUE(hits.has_value()) << error;
        EXPECT_TRUE(hits->empty()) << "a replaced token is still in the host's memory at:\n"
                                   << zel::testing::describe(*hits);
      }
    }
    zel::testing::expect_no_readable_copy(zel::testing::unprivileged_uid(), second.pid(), secrets);
    value(second, 3, "launcher_logout", "{}");
    EXPECT_TRUE(zel::testing::eventually([&] { return platform.requests_to("/v1/auth/logout").size() == 1; }, 60s));
    second_pid = second.pid();
  }
  EXPECT_EQ(freed(second_pid), "") << "secrets freed unwiped by the host that renewed the session";
}

// No other process of the user, the overlay included, may read the host's memory, from its first
// answer on.
TEST(CoreHostMemory, AnotherProcessOfTheSameUserCannotReadTheHostsMemory) {
  zel::testing::TempHome home;
  zel::testing::FakePlatform platform;
  ASSERT_TRUE(prepare_home(home, platform));
  std::vector<std::string> env;
  for (char** variable = environ; *variable != nullptr; ++variable) env.emplace_back(*variable);

  const auto verdict = zel::testing::read_memory_as_same_user(
      zel::testing::unprivileged_uid(), {ZEL_CORE_HOST, "--config", (home.root() / "config.json").string()}, env,
      R"({"id":1,"cmd":"launcher_initialize","args":{},"label":"launcher"})" "\n", R"({"id":1,)",
      home.root() / "errors");
  EXPECT_EQ(verdict, zel::testing::SameUserRead::Refused)
      << (verdict == zel::testing::SameUserRead::Read ? "another process of the user read the host's memory"
                                                      : "the host did not answer as another user")
      << "\n" << zel::testing::read_file(home.root() / "errors");
}

}  // namespace
