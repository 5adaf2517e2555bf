// A signed-in launcher with an empty prepared-report slot, on the fake platform and clock.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "account_workspace/signed_in_fixture.h"
#include "support_report/support_reports.h"

namespace zel::support_report {

class ReportsFixture : public testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    sign_in();
  }

  // What a sign-out does to the session in memory: the generation moves on, then the session
  // ends under the lock.
  void sign_out() {
    ASSERT_TRUE(auth->generation().advance().advanced);
    auto hold = lock();
    hold->drop_session();
    hold->status = auth::LauncherAuthStatus::SignedOut;
    hold->initialized = true;
  }

  std::optional<PreparedReport> slot() { return reports.hold().slot(); }

  SupportReports reports{clock};
};

}  // namespace zel::support_report
