// The world of a sign-in test: a fresh home (so a fresh vault), the fake platform over TLS, a
// fake wall clock, and the sign-in service built as a launcher builds it.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth/auth_service.h"
#include "auth/sign_in_commands.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::auth {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::RecordedRequest;
using testing::Reply;

// RFC 3339 text of an instant, written in the given offset from UTC.
inline std::string rfc3339(std::int64_t unix_seconds, int offset_minutes = 0) {
  const time_t local = static_cast<time_t>(unix_seconds + std::int64_t{offset_minutes} * 60);
  tm parts{};
  gmtime_r(&local, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out = text;
  if (offset_minutes == 0) return out + "Z";
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out + zone;
}

class SignInTest : public ::testing::Test {
 protected:
  std::shared_ptr<AuthService> make_service(os::FileSystem& fs = os::LinuxFileSystem::instance()) {
    platform::PlatformClientConfig config;
    config.base_address = fake.base_url();
    config.ca_file = fake.ca_file();
    config.connect_timeout = 2s;
    config.request_timeout = 2s;
    return launcher_auth_service_new(config, fs, clock);
  }

  std::int64_t now() const { return clock.unix_seconds(); }

  // A session answer whose times lie the given spans after the fake clock's now.
  std::string session_body(std::string_view access, std::string_view refresh,
                           std::chrono::seconds access_in = 10min, std::chrono::seconds refresh_in = 24h * 30) const {
    return R"({"accessToken":")" + std::string(access) + R"(","accessExpiresAt":")" +
           rfc3339(now() + access_in.count()) + R"(","refreshToken":")" + std::string(refresh) +
           R"(","refreshExpiresAt":")" + rfc3339(now() + refresh_in.count()) + R"("})";
  }
  Reply session_reply(std::string_view access, std::string_view refresh, std::chrono::seconds access_in = 10min,
                      std::chrono::seconds refresh_in = 24h * 30) const {
    return Reply::json(200, session_body(access, refresh, access_in, refresh_in));
  }

  void answer_login(Reply reply) { fake.route("POST", "/v1/auth/login", std::move(reply)); }
  void answer_refresh(Reply reply) { fake.route("POST", "/v1/auth/refresh", std::move(reply)); }
  void answer_logout(Reply reply) { fake.route("POST", "/v1/auth/logout", std::move(reply)); }

  std::string login(std::string_view email = "user@example.com", std::string_view password = "password",
                    std::string_view label = "launcher") {
    return launcher_login(label, auth, records::WireRequest{std::string(email), SecureString(password)});
  }
  std::string initialize(std::string_view label = "launcher") { return launcher_initialize(label, auth); }

  // What the vault holds now ("(none)" when empty, "(error)" when it cannot say).
  std::string stored_token() {
    auto token = auth->vault().load();
    if (!token) return "(error)";
    return *token ? std::string((*token)->view()) : "(none)";
  }
  // Leaves a refresh token in the vault as an earlier run would have.
  void store_token(std::string_view token) {
    const auto reservation = auth->vault().reserve();
    ASSERT_TRUE(reservation.has_value());
    ASSERT_TRUE(auth->vault().store(*reservation, testing::as_bytes(token)).has_value());
  }

  AuthStateHold lock() { return *auth->lock_state(); }

  // Waits (up to a few seconds) until this many callers wait for the session lock.
  bool until_waiting(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (auth->waiting_for_state() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  testing::TempHome home;
  FakePlatform fake;
  FakeClock clock;
  std::shared_ptr<AuthService> auth = make_service();
};

}  // namespace zel::auth
