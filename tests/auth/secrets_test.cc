// Passwords and tokens leave no trace: not in any file the sign-in wrote (the vault keeps the
// refresh token sealed), not in an error text, not on standard error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/authorized_session.h"
#include "auth/session_requests.h"
#include "records/json_document.h"
#include "sign_in_fixture.h"

namespace zel::auth {
namespace {

using platform::platform_error_text;

TEST_F(SignInTest, CanariesAppearNowhere) {
  const std::vector<std::string> canaries = {"canary-password-7c1e", "canary-access-1-94d2", "canary-refresh-1-0be7",
                                             "canary-access-2-5f31", "canary-refresh-2-c6a8"};
  std::vector<std::string> error_texts;
  ::testing::internal::CaptureStderr();

  answer_login(session_reply(canaries[1], canaries[2]));
  ASSERT_EQ(login("user@example.com", canaries[0]), R"({"status":"ready"})");

  // A renewal when the access token runs out.
  clock.advance(10min);
  answer_refresh(session_reply(canaries[3], canaries[4]));
  {
    auto hold = lock();
    ASSERT_TRUE(authorized_session(*auth, *hold).has_value());
  }
  // The next run restores from the vault.
  auth = make_service();
  ASSERT_EQ(initialize(), R"({"status":"ready"})");

  // Failures whose answers echo the secrets back.
  const std::string echo = R"({"code":"c","messageKey":"k","requestId":")" + canaries[0] + R"(","details":[")" +
                           canaries[4] + R"("]})";
  answer_login(Reply::json(401, echo));
  answer_logout(Reply::json(400, echo));
  answer_refresh(Reply::json(200, R"({"accessToken":")" + canaries[1] + R"(","bogus":1})"));
  const auto login_failure = platform_login(auth->platform(), "user@example.com", testing::as_bytes(canaries[0]));
  const auto logout_failure = platform_logout(auth->platform(), testing::as_bytes(canaries[3]));
  const auto refresh_failure = platform_refresh(auth->platform(), testing::as_bytes(canaries[4]));
  ASSERT_FALSE(login_failure || logout_failure || refresh_failure);
  error_texts.push_back(platform_error_text(login_failure.error()));
  error_texts.push_back(platform_error_text(logout_failure.error()));
  error_texts.push_back(platform_error_text(refresh_failure.error()));
  const std::string long_password = std::string(1025, 'x') + canaries[0];
  const auto refused_request = records::read_wire_request(
      records::JsonDocument::parse(R"({"email":"user@example.com","password":")" + long_password + R"("})")->root());
  ASSERT_FALSE(refused_request.has_value());
  error_texts.push_back(refused_request.error().message);

  const std::string standard_error = ::testing::internal::GetCapturedStderr();
  for (const std::string& canary : canaries) {
    for (const auto& file : home.all_files())
      EXPECT_EQ(testing::read_file(file).find(canary), std::string::npos) << canary << " in " << file;
    for (const std::string& text : error_texts) EXPECT_EQ(text.find(canary), std::string::npos) << text;
    EXPECT_EQ(standard_error.find(canary), std::string::npos) << canary;
  }
  // The vault did keep the newest refresh token, sealed.
  EXPECT_NE(stored_token(), "(none)");
}

}  // namespace
}  // namespace zel::auth
