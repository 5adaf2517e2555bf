// A launcher signed in against the fake platform through the real sign-in command, for tests
// of the commands that call the platform with the session. The file layer can be made to
// fail, to show what happens when the session cannot be discarded cleanly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/sign_in_fixture.h"
#include "support/fault_file_system.h"

namespace zel::testing {

using namespace std::chrono_literals;

class SignedInTest : public auth::SignInTest {
 protected:
  void SetUp() override {
    auth = make_service(fs);
    ASSERT_TRUE(auth);
  }

  // Signs in with the access token "access-1", good for an hour on the fake clock. A sign-in
  // over a live session revokes the earlier token.
  void sign_in() {
    answer_login(session_reply("access-1", "refresh-1", 1h));
    answer_logout(Reply{204, {}, ""});
    ASSERT_EQ(login(), R"({"status":"ready"})");
  }

  auth::LauncherAuthStatus status() { return lock()->status; }
  bool vault_holds_token() { return stored_token() == "refresh-1"; }
  // Requests other than the sign-in ones that reached the platform.
  std::vector<RecordedRequest> sent() const {
    std::vector<RecordedRequest> out;
    for (auto& request : fake.requests())
      if (request.target.rfind("/v1/auth/", 0) != 0) out.push_back(std::move(request));
    return out;
  }

  FaultInjectingFileSystem fs;
};

}  // namespace zel::testing
