// A launcher signed in against the fake platform: a fresh home (so a fresh vault), the fake
// platform over TLS, and the sign-in service built as the launcher builds it, with a session
// taken through the real sign-in command. For tests of the commands that call the platform
// with the session.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "auth/sign_in_commands.h"
#include "support/fake_platform.h"
#include "support/fault_file_system.h"
#include "support/temp_home.h"

namespace zel::testing {

using namespace std::chrono_literals;

class SignedInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::PlatformClientConfig config;
    config.base_address = fake.base_url();
    config.ca_file = fake.ca_file();
    config.connect_timeout = 3s;
    config.request_timeout = 3s;
    auth = auth::launcher_auth_service_new(config, fs, clock);
    ASSERT_TRUE(auth);
  }

  // The instant `from_now` after the fake wall clock's now, as RFC 3339 UTC text.
  std::string utc_text_in(std::chrono::seconds from_now) const {
    const time_t at = static_cast<time_t>(clock.unix_seconds() + from_now.count());
    tm parts{};
    gmtime_r(&at, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
  }
  std::string session_body(std::string_view access, std::chrono::seconds access_in = 1h) const {
    return R"({"accessToken":")" + std::string(access) + R"(","accessExpiresAt":")" + utc_text_in(access_in) +
           R"(","refreshToken":"refresh-1","refreshExpiresAt":")" + utc_text_in(24h * 30) + R"("})";
  }

  // Signs in with the access token "access-1", good for an hour on the fake clock.
  void sign_in() {
    fake.route("POST", "/v1/auth/login", Reply::json(200, session_body("access-1")));
    // A sign-in over a live session revokes the earlier token.
    fake.route("POST", "/v1/auth/logout", Reply{204, {}, ""});
    ASSERT_EQ(auth::launcher_login("launcher", auth, records::WireRequest{"user@example.com", SecureString("pw")}),
              R"({"status":"ready"})");
  }

  auth::LauncherAuthStatus status() {
    auto hold = auth->lock_state();
    return hold ? (*hold)->status : auth::LauncherAuthStatus::Unavailable;
  }
  bool vault_holds_token() {
    auto token = auth->vault().load();
    return token && *token;
  }
  // Requests other than sign-in that reached the platform.
  std::vector<RecordedRequest> sent() {
    std::vector<RecordedRequest> out;
    for (auto& request : fake.requests())
      if (request.target.rfind("/v1/auth/", 0) != 0) out.push_back(std::move(request));
    return out;
  }

  TempHome home;
  FakeClock clock;
  FakePlatform fake;
  FaultInjectingFileSystem fs;
  std::shared_ptr<auth::AuthService> auth;
};

}  // namespace zel::testing
