// The session generation, the status record, and accepting and dropping a session.

#include "auth/auth_service.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sign_in_fixture.h"
#include "support/fault_file_system.h"

namespace zel::auth {
namespace {

// Retiring a value moves on only if that value is still the present one, so a late caller cannot
// end a newer generation. Retiring 6 while the value is 7 does nothing, and retiring 7 gives 8.
TEST(SessionGenerationTest, AdvancesRetiresAndEndsAtTheLargestValue) {
  SessionGeneration generation(7);
  const auto changes = generation.subscribe();
  EXPECT_TRUE(generation.current(7));
  generation.retire(6);  // already moved on: stays
  EXPECT_EQ(generation.value(), 7u);
  generation.retire(7);
  EXPECT_EQ(generation.value(), 8u);
  EXPECT_FALSE(generation.current(7));
  const auto advanced = generation.advance();
  EXPECT_TRUE(advanced.advanced);
  EXPECT_EQ(advanced.value, 9u);
  EXPECT_EQ(changes->read().value, 9u);
  // The two changes are the retirement of 7 and the advance to 9. The retirement of 6 had no
  // effect and published nothing.
  EXPECT_EQ(changes->read().version, 2u);  // every new value is published

  // One below the end is the last usable generation. Advancing from it stores the end value but
  // reports failure, and from then on nothing is current and the value never wraps round to one
  // used before.
  SessionGeneration near_end(SessionGeneration::kExhausted - 1);
  EXPECT_TRUE(near_end.current(SessionGeneration::kExhausted - 1));
  const auto last = near_end.advance();
  EXPECT_FALSE(last.advanced);
  EXPECT_EQ(last.value, SessionGeneration::kExhausted);
  EXPECT_FALSE(near_end.current(SessionGeneration::kExhausted));
  EXPECT_FALSE(near_end.advance().advanced);
  near_end.retire(SessionGeneration::kExhausted);
  EXPECT_EQ(near_end.value(), SessionGeneration::kExhausted);
}

TEST(SessionGenerationTest, APoisonedCellHasNoCurrentGeneration) {
  SessionGeneration generation;
  // An exception inside the commit leaves the cell poisoned for good. Later calls report failure
  // instead of throwing, and the commit below returns false although its callback would return
  // true.
  EXPECT_THROW(generation.commit_if_current(0, []() -> bool { throw std::runtime_error("broke"); }),
               std::runtime_error);
  EXPECT_TRUE(generation.poisoned());
  EXPECT_FALSE(generation.current(0));
  EXPECT_FALSE(generation.advance().advanced);
  EXPECT_FALSE(generation.commit_if_current(0, [] { return true; }));
}

TEST(LauncherAuthStatusTest, IsWrittenAsItsWord) {
  EXPECT_EQ(launcher_auth_status_serialize(LauncherAuthStatus::Ready), R"({"status":"ready"})");
  EXPECT_EQ(launcher_auth_status_serialize(LauncherAuthStatus::Ready).size(), 18u);
  for (const auto& [status, word] : kLauncherAuthStatusWords)
    EXPECT_EQ(launcher_auth_status_serialize(status), "{\"status\":\"" + std::string(word) + "\"}");
}

class AcceptTest : public SignInTest {
 protected:
  // Takes the session lock itself and releases it on return, so callers must not hold it. The
  // vault place is reserved before the session is accepted, and generation 0 is the one a new
  // service starts with.
  LauncherAuthStatus accept(std::string access_expires_at, std::string refresh_expires_at, std::uint64_t g = 0) {
    auto hold = lock();
    const auto reservation = auth->vault().reserve();
    EXPECT_TRUE(reservation.has_value());
    return auth_session_accept(*auth, *hold, *reservation,
                               records::LauncherSession{std::move(access_expires_at), SecureString("access"),
                                                        std::move(refresh_expires_at), SecureString("refresh")},
                               g);
  }
  // The offset changes only how the time is written, not the instant it stands for.
  std::string in(std::int64_t seconds, int offset_minutes = 0) { return rfc3339(now() + seconds, offset_minutes); }
};

TEST_F(AcceptTest, TheAccessTokenMustOutliveTheMarginAndTheRefreshTokenNow) {
  struct Case {
    const char* name;
    std::string access, refresh;
    LauncherAuthStatus status;
  };
  // Both limits are strict. An access token needs more than 60 s left, so 61 passes and 60 does
  // not; a refresh token needs only to end after now, so 1 s is enough.
  const std::vector<Case> cases = {
      {"access 61 s ahead", in(61), in(3600), LauncherAuthStatus::Ready},
      {"access exactly 60 s ahead", in(60), in(3600), LauncherAuthStatus::Unavailable},
      {"refresh 1 s ahead", in(600), in(1), LauncherAuthStatus::Ready},
      {"refresh due now", in(600), in(0), LauncherAuthStatus::Unavailable},
      // 03:01:01+03:00 is 00:01:01 UTC: judged by the instant, not by the clock time written.
      {"offset, 61 s ahead as an instant", in(61, 180), in(3600, 180), LauncherAuthStatus::Ready},
      {"offset, 60 s ahead as an instant", in(60, 180), in(3600, -300), LauncherAuthStatus::Unavailable},
      {"negative offset behind", in(59, -300), in(3600), LauncherAuthStatus::Unavailable},
      {"not a date-time", "soon", in(3600), LauncherAuthStatus::Unavailable},
  };
  for (const auto& c : cases) {
    // Read anew for each case, because every refusal moves the generation on by one.
    const std::uint64_t g = auth->generation().value();
    EXPECT_EQ(accept(c.access, c.refresh, g), c.status) << c.name;
    auto hold = lock();
    if (c.status == LauncherAuthStatus::Ready) {
      EXPECT_EQ(hold->session_generation, g) << c.name;
      EXPECT_EQ(hold->access_token->view(), "access") << c.name;
      EXPECT_EQ(auth->generation().value(), g) << c.name;
      EXPECT_EQ(stored_token(), "refresh") << c.name;
    } else {
      EXPECT_FALSE(hold->session_generation) << c.name;
      EXPECT_FALSE(hold->access_token) << c.name;
      EXPECT_EQ(auth->generation().value(), g + 1) << c.name;
      // The second case follows an accepted one, so an empty store here also shows that a refusal
      // removes the token kept by an earlier session.
      EXPECT_EQ(stored_token(), "(none)") << c.name;
    }
  }
}

TEST_F(AcceptTest, ASessionForAnOldGenerationIsDiscarded) {
  // Brings the generation to 5, so a session begun under 4 is too late. Refusing it ends
  // generation 5 as well, giving 6, and empties the store even of the token that was there before.
  // The result is SignedOut, although both expiry times are good.
  for (int i = 0; i < 5; ++i) auth->generation().advance();
  store_token("earlier");
  EXPECT_EQ(accept(in(600), in(3600), 4), LauncherAuthStatus::SignedOut);
  EXPECT_EQ(auth->generation().value(), 6u);
  EXPECT_EQ(stored_token(), "(none)");
}

TEST_F(AcceptTest, AStaleReservationLeavesNoSession) {
  auto hold = lock();
  // The second reservation replaces this one, so accepting with the first cannot store the refresh
  // token. The session is then given up as a whole, and no access token stays in memory.
  const auto reservation = *auth->vault().reserve();
  (void)auth->vault().reserve();
  const auto status = auth_session_accept(
      *auth, *hold, reservation,
      records::LauncherSession{in(600), SecureString("access"), in(3600), SecureString("refresh")}, 0);
  EXPECT_EQ(status, LauncherAuthStatus::Unavailable);
  EXPECT_FALSE(hold->access_token);
}

TEST_F(SignInTest, DiscardGivesTheRequestedStatusOnlyWhenTheVaultWasEmptied) {
  testing::FaultInjectingFileSystem faulty;
  auth = make_service(faulty);
  ASSERT_TRUE(auth);
  {
    auto hold = lock();
    // Set by hand to show that discarding drops the session but leaves the set-up flag alone.
    hold->initialized = true;
    store_token("kept");
    EXPECT_EQ(auth_session_discard(*auth, *hold, LauncherAuthStatus::Denied), LauncherAuthStatus::Denied);
    EXPECT_EQ(auth->generation().value(), 1u);
    EXPECT_TRUE(hold->initialized);
    EXPECT_EQ(stored_token(), "(none)");
  }
  // The clear's state write fails from here on.
  faulty.fail(testing::FsOp::Rename, EIO, faulty.calls(testing::FsOp::Rename) + 1);
  auto hold = lock();
  // The token may still be on disk, so the result is Unavailable and not the requested Denied. The
  // generation advances all the same, which keeps work begun under the old one from being accepted
  // later.
  EXPECT_EQ(auth_session_discard(*auth, *hold, LauncherAuthStatus::Denied), LauncherAuthStatus::Unavailable);
  EXPECT_EQ(hold->status, LauncherAuthStatus::Unavailable);
  EXPECT_EQ(auth->generation().value(), 2u);
}

}  // namespace
}  // namespace zel::auth
