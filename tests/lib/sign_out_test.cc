/*
 * Checks the order of steps in launcher_logout, its result, and that the overlay is told to stop
 * whichever way the sign-out goes. A fake session writes each call into a list and returns
 * scripted results, while the lifecycle service and the lock are real. Each case compares the full
 * list, so a missing, extra or misplaced step fails. The lock is probed during the platform call,
 * where it must be held, and after the return, where it must be free.
 */
#include "lib/sign_out.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/fifo_lock.h"
#include <string>
#include <vector>

#include "core/clock.h"
#include "os/file_system.h"
#include "process/config_home.h"
#include "support/temp_home.h"

namespace zel::lib {
namespace {

// Records the order of the sign-in side's steps and checks that the state-changing ones
// happen under the lock.
class FakeSession : public SignOutSession {
 public:
  bool auth_generation_advance() override {
    steps.push_back("advance");
    return can_advance;
  }
  // Owns the permit, so the lock stays taken exactly as long as the caller keeps the Hold;
  // destroying it gives the lock back.
  struct PermitHold : Hold {
    explicit PermitHold(FifoLock::Permit held) : permit(std::move(held)) {}
    FifoLock::Permit permit;
  };
  std::unique_ptr<Hold> lock_auth_state() override {
    steps.push_back("lock");
    return std::make_unique<PermitHold>(lock.acquire());
  }
  // An empty result stands for a session without an access token, in which case the platform is
  // not asked to log out.
  std::optional<SecureString> end_session(Hold&) override {
    steps.push_back("end");
    return token ? std::optional(SecureString(*token)) : std::nullopt;
  }
  bool session_vault_clear() override {
    steps.push_back("clear");
    return vault_clears;
  }
  void store_status(Hold&, SignOutStatus status) override {
    steps.push_back(std::string("store:") + std::string(kSignOutStatusWords.to_string(status)));
  }
  // A deadline at the clock's epoch has already passed, so acquire gives up at once if the lock is
  // taken. With token T and the lock held, the step reads "logout:T:held"; without the lock the
  // suffix is absent.
  void platform_logout(const SecureString& access_token) override {
    // The lock is still held while the platform is asked.
    steps.push_back("logout:" + std::string(access_token.view()) + (lock.acquire(Clock::SteadyTime{}) ? "" : ":held"));
  }

  std::vector<std::string> steps;
  bool can_advance = true;
  bool vault_clears = true;
  std::optional<std::string> token = "T";
  FifoLock lock;
};

class SignOutTest : public ::testing::Test {
 protected:
  // Brings the service to a begun launch without a process, so that a sign-out has something to
  // stop and the status can be seen to become Stopping.
  std::shared_ptr<process::LifecycleService> lifecycle() {
    auto service = process::LifecycleService::create(
        std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                                     process::config_home(), std::nullopt),
        SystemClock::instance());
    service->set_dota_status(process::DotaStatus::Running);
    EXPECT_TRUE(service->begin_overlay_launch({process::LaunchKind::Manual}));
    return service;
  }
  testing::TempHome home_;
};

TEST_F(SignOutTest, StepsRunInOrderAndEveryPathStopsTheOverlay) {
  struct Case {
    bool can_advance;
    bool vault_clears;
    std::optional<std::string> token;
    SignOutStatus status;
    std::vector<std::string> steps;
  };
  // In the second case the vault fails to clear, yet the status is still stored and the platform
  // still asked, since the token was taken out beforehand. In the last case the failed advance
  // ends everything before the lock, so the token and vault settings play no part.
  const Case cases[] = {
      {true, true, "T", SignOutStatus::SignedOut,
       {"advance", "lock", "end", "clear", "store:signedOut", "logout:T:held"}},
      {true, false, "T", SignOutStatus::Unavailable,
       {"advance", "lock", "end", "clear", "store:unavailable", "logout:T:held"}},
      {true, true, std::nullopt, SignOutStatus::SignedOut, {"advance", "lock", "end", "clear", "store:signedOut"}},
      {false, true, "T", SignOutStatus::Unavailable, {"advance"}},
  };
  // Service and session are new for each case, as the steps and the Stopping state would otherwise
  // carry over.
  for (const Case& c : cases) {
    auto service = lifecycle();
    FakeSession session;
    session.can_advance = c.can_advance;
    session.vault_clears = c.vault_clears;
    session.token = c.token;
    EXPECT_EQ(launcher_logout(*service, &session), c.status);
    EXPECT_EQ(session.steps, c.steps);
    EXPECT_EQ(service->lifecycle_snapshot().overlay_status, process::OverlayStatus::Stopping);
    EXPECT_EQ(session.lock.waiting(), 0u);
    EXPECT_TRUE(session.lock.acquire(Clock::SteadyTime{}).has_value());  // released at the end
  }
}

TEST_F(SignOutTest, WithoutASignInServiceTheOverlayStillStops) {
  auto service = lifecycle();
  // The null session gives Unavailable, the same status as a failed advance.
  EXPECT_EQ(launcher_logout(*service, nullptr), SignOutStatus::Unavailable);
  EXPECT_EQ(service->lifecycle_snapshot().overlay_status, process::OverlayStatus::Stopping);
}

}  // namespace
}  // namespace zel::lib
