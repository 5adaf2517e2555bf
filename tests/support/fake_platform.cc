/*
 * Turns problems recorded by the loopback server into failures of the current test, and builds the
 * session replies that sign-in and renewal share.
 */
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

namespace zel::testing {
namespace {

// The wall clock's now plus `ahead`, as the platform writes times (RFC 3339, UTC).
std::string platform_time_in(std::chrono::seconds ahead) {
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm parts{};
  gmtime_r(&at, &parts);
  // Holds the 20 characters of a time such as 2030-01-02T03:04:05Z and the terminating null.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

FakePlatform::~FakePlatform() {
  // Stopping first lets the check below also count problems that arise until the server ends.
  stop();
  expect_no_unexpected_requests();
}

void FakePlatform::expect_no_unexpected_requests() {
  for (const std::string& problem : take_problems()) ADD_FAILURE() << "FakePlatform: " << problem;
}

Reply session_reply(std::string_view access_token, std::string_view refresh_token) {
  using namespace std::chrono_literals;
  // The tokens go into the JSON unescaped, so they must hold no quotes or backslashes.
  return Reply::json(200, R"({"accessToken":")" + std::string(access_token) + R"(","accessExpiresAt":")" +
                              platform_time_in(10min) + R"(","refreshToken":")" + std::string(refresh_token) +
                              R"(","refreshExpiresAt":")" + platform_time_in(24h) + R"("})");
}

void FakePlatform::route_sign_in() {
  // Built once, so both expiry times count from this call, not from each request.
  const Reply session = session_reply("access-1", "refresh-1");
  route("POST", "/v1/auth/login", session);
  route("POST", "/v1/auth/refresh", session);
}

}  // namespace zel::testing
