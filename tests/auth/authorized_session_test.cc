// Renewing the access token on behalf of platform calls, and the probe and hold on the session
// lock.

#include "auth/authorized_session.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sign_in_fixture.h"

namespace zel::auth {
namespace {

// Signs in against the fake platform under a clock the tests move, then calls the renewal code
// with the session lock held, the way platform calls do.
class AuthorizedSessionTest : public SignInTest {
 protected:
  // Signs in, then lets time pass until the access token has `access_left`; the refresh token
  // lasts a month.
  void sign_in(std::chrono::seconds access_left = 10min) {
    // The access token is granted ten minutes here, and the clock step below relies on the same
    // figure: sign_in(61s) advances 600 - 61 = 539 seconds and leaves 61.
    answer_login(session_reply("old-access", "old-refresh", 10min));
    answer_logout(Reply{.status = 204});  // a sign-in over an earlier one revokes it
    ASSERT_EQ(login(), R"({"status":"ready"})");
    clock.advance(10min - access_left);
  }

  // The lock is given up on return, so a test can take lock() afterwards to look at the session
  // the call left behind.
  Result<void, LauncherAuthStatus> authorize(std::stop_token stop = {}) {
    auto hold = lock();
    return authorized_session(*auth, *hold, std::move(stop));
  }
};

TEST_F(AuthorizedSessionTest, ATokenWithMoreThanAMinuteLeftIsUsedAsItIs) {
  // One second above the limit. With 61 s left no request goes out; the next test shows that 60 s
  // is already too little.
  sign_in(61s);
  EXPECT_TRUE(authorize().has_value());
  EXPECT_EQ(fake.requests_to("/v1/auth/refresh").size(), 0u);
  EXPECT_EQ(lock()->access_token->view(), "old-access");
}

TEST_F(AuthorizedSessionTest, ATokenWithAMinuteLeftIsRenewed) {
  sign_in(60s);
  const std::uint64_t g = auth->generation().value();
  answer_refresh(session_reply("new-access", "new-refresh"));
  EXPECT_TRUE(authorize().has_value());
  const auto log = fake.requests();
  ASSERT_EQ(fake.requests_to("/v1/auth/refresh").size(), 1u);
  EXPECT_EQ(log.back().body, R"({"refreshToken":"old-refresh"})");
  auto hold = lock();
  EXPECT_EQ(hold->access_token->view(), "new-access");
  EXPECT_EQ(hold->status, LauncherAuthStatus::Ready);
  // Renewal swaps the tokens inside the same session, so the generation must not move. A new
  // generation would make a waiting probe stale although the user is still signed in.
  EXPECT_EQ(hold->session_generation, g);
  EXPECT_EQ(auth->generation().value(), g);
  EXPECT_EQ(stored_token(), "new-refresh");
}

TEST_F(AuthorizedSessionTest, ARefreshTokenDueNowSignsOutWithoutAsking) {
  sign_in(10min);
  // sign_in(10min) moves the clock by nothing, so these thirty days are counted from the login
  // itself.
  clock.advance(24h * 30);
  const auto result = authorize();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LauncherAuthStatus::SignedOut);
  EXPECT_EQ(fake.requests_to("/v1/auth/refresh").size(), 0u);
  EXPECT_EQ(stored_token(), "(none)");
}

TEST_F(AuthorizedSessionTest, WithTheNetworkDownTheSessionStaysAndTheTokenGoesBack) {
  sign_in(30s);
  const std::uint64_t g = auth->generation().value();
  // Reading the number uses one up. If this gives N, two attempts that each reserve once take N+1
  // and N+2, and the reserve after the loop must return more than N+2.
  const std::uint64_t reservation_before = auth->vault().reserve()->number;
  fake.set_unreachable(true);
  // The second round starts from what the first put back, so a token or session lost by the first
  // attempt would show up here.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto result = authorize();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), LauncherAuthStatus::Unavailable);
    auto hold = lock();
    EXPECT_EQ(hold->access_token->view(), "old-access");
    EXPECT_EQ(hold->status, LauncherAuthStatus::Ready);
    EXPECT_EQ(hold->session_generation, g);
    EXPECT_TRUE(hold->access_expires_at.has_value());
    EXPECT_EQ(auth->generation().value(), g);
    EXPECT_EQ(stored_token(), "old-refresh");
  }
  // Stored back each time under a reservation of its own.
  EXPECT_GT(auth->vault().reserve()->number, reservation_before + 2);
  // Once the platform is back, the next call renews.
  fake.set_unreachable(false);
  answer_refresh(session_reply("new-access", "new-refresh"));
  EXPECT_TRUE(authorize().has_value());
  EXPECT_EQ(stored_token(), "new-refresh");
}

// Unlike an unreachable platform, these failures come from a request that was made. The refresh
// token is then not put back and the session ends, whether the caller is told Denied (401, 403) or
// Unavailable (the rest).
TEST_F(AuthorizedSessionTest, EveryOtherRenewalFailureEndsTheSession) {
  struct Case {
    const char* name;
    Reply reply;
    LauncherAuthStatus status;
  };
  const std::vector<Case> cases = {
      {"401", Reply::json(401, "{}"), LauncherAuthStatus::Denied},
      {"403", Reply::text(403, "no"), LauncherAuthStatus::Denied},
      {"500", Reply::text(500, "down"), LauncherAuthStatus::Unavailable},
      {"malformed", Reply::json(200, "{\"accessToken\":"), LauncherAuthStatus::Unavailable},
      {"time-out", Reply{.status = 200, .delay = 30s}, LauncherAuthStatus::Unavailable},
      {"dropped", Reply{.drop = true}, LauncherAuthStatus::Unavailable},
  };
  for (const auto& c : cases) {
    sign_in(30s);
    // Read after sign_in, so the rise checked below comes from the failed renewal and not from
    // signing in again over the last round.
    const std::uint64_t g = auth->generation().value();
    answer_refresh(c.reply);
    const auto result = authorize();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.status) << c.name;
    EXPECT_GT(auth->generation().value(), g) << c.name;
    EXPECT_EQ(stored_token(), "(none)") << c.name;
    EXPECT_FALSE(lock()->access_token) << c.name;
  }
}

TEST_F(AuthorizedSessionTest, ASessionWhoseVaultIsEmptyEndsSignedOut) {
  sign_in(30s);
  // The session in memory still looks signed in, but renewal takes the refresh token from the
  // vault. Finding none there ends the session before any request.
  ASSERT_TRUE(auth->vault().clear().has_value());
  const auto result = authorize();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LauncherAuthStatus::SignedOut);
  EXPECT_EQ(fake.requests_to("/v1/auth/refresh").size(), 0u);
}

TEST_F(AuthorizedSessionTest, NoSessionOfTheCurrentGenerationSignsOut) {
  sign_in();
  // The session keeps the generation it was signed in under and is now one behind. Its access
  // token has the full ten minutes left, yet that does not count.
  auth->generation().advance();
  const auto result = authorize();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LauncherAuthStatus::SignedOut);
  EXPECT_EQ(stored_token(), "(none)");
}

TEST_F(AuthorizedSessionTest, ARenewalAbandonedInFlightLeavesNoSession) {
  sign_in(30s);
  const std::uint64_t g = auth->generation().value();
  std::promise<void> arrived;
  // The delay keeps the renewal in flight when the stop arrives. A promise can be set only once,
  // so this route allows for a single refresh request.
  fake.route("POST", "/v1/auth/refresh", [&](const RecordedRequest&) {
    arrived.set_value();
    return Reply{.status = 200, .delay = 30s};
  });
  std::stop_source stop;
  // Declared after the promise and the stop source it refers to, so it is joined before either is
  // destroyed.
  std::jthread stopper([&] {
    // Bounded, so that a renewal that never asks fails the test instead of hanging it.
    arrived.get_future().wait_for(10s);
    stop.request_stop();
  });
  const auto result = authorize(stop.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LauncherAuthStatus::Unavailable);
  auto hold = lock();
  // A stopped renewal ends like a timed-out one: the session is dropped, not left with its old
  // tokens, since the platform has already received the request.
  EXPECT_FALSE(hold->access_token);
  EXPECT_EQ(hold->status, LauncherAuthStatus::Unavailable);
  EXPECT_GT(auth->generation().value(), g);
  EXPECT_EQ(stored_token(), "(none)");
}

TEST_F(AuthorizedSessionTest, TheProbeNamesTheSignedInGeneration) {
  const auto never = auth_session_probe(*auth);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), ProbeRefusal::NotSignedIn);

  sign_in();
  EXPECT_EQ(auth_session_probe(*auth), auth->generation().value());

  // A probe that waited while the session was replaced is stale.
  auto hold = std::make_optional(lock());
  auto probe = std::async(std::launch::async, [&] { return auth_session_probe(*auth); });
  // The probe must be waiting on the lock before the generation moves. Otherwise it could start
  // after the advance and would no longer be the overtaken probe this case needs.
  ASSERT_TRUE(until_waiting(1));
  auth->generation().advance();
  hold.reset();
  const auto stale = probe.get();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), ProbeRefusal::Stale);
}

TEST_F(AuthorizedSessionTest, AHoldKeepsEverySignInOperationWaiting) {
  store_token("stored");
  answer_refresh(session_reply("access", "refresh"));
  auto hold = std::make_optional(*auth_state_hold(*auth));
  auto restore = std::async(std::launch::async, [&] { return initialize(); });
  ASSERT_TRUE(until_waiting(1));
  // Checked while the hold is still in place: the restore has to wait before it contacts the
  // platform, not merely before it changes the session.
  EXPECT_TRUE(fake.requests().empty());
  hold.reset();
  EXPECT_EQ(restore.get(), R"({"status":"ready"})");
}

}  // namespace
}  // namespace zel::auth
