// A sign-in's password leaves no copy in the core host's memory once the sign-in is answered,
// neither in what the host owns nor in what the libraries it calls free: the whole process is
// dumped and searched while the answer goes out, after a session was granted and after the
// platform refused the password.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "host_process.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/process_dump.h"
#include "support/sanitizer_runtime.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

struct SignInCase {
  std::string name;
  std::optional<zel::testing::Reply> login;  // none: a session is granted
  std::string status;
};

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
    std::ofstream(home.root() / "config.json")
        << R"({"platformBase":")" << platform.base_url() << R"(","caFile":")" << platform.ca_file().string()
        << R"(","feedUrl":"https://127.0.0.1:9/feed.json"})";
    zel::testing::HostProcess host(ZEL_CORE_HOST, home.root() / "config.json", home.root() / "errors");
    const std::string password = zel::testing::random_canary("canary-password-");
    // The answer is kept in the host's write while its memory is searched: by the time anyone
    // can read the answer, the password must be gone already.
    host.hold_output();
    host.send(R"({"id":1,"cmd":"launcher_login","args":{"request":{"email":"user@example.com","password":")" +
              password + R"("}},"label":"launcher"})");
    ASSERT_TRUE(zel::testing::eventually([&] { return host.writing_output(); }, 30s));

    std::string error;
    const auto hits = zel::testing::find_in_process_memory(host.pid(), password, error);
    ASSERT_TRUE(hits.has_value()) << error;
    EXPECT_TRUE(hits->empty()) << "the password is still in the host's memory at:\n" << zel::testing::describe(*hits);

    host.release_output();
    const auto answer = host.answer(1, 30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->line["value"]["status"], c.status) << answer->line.dump();
  }
}

}  // namespace
