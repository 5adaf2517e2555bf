/*
 * Tests the activity heartbeat against a fake platform that records the requests it receives. Most
 * tests call a single tick directly and check both its outcome and the recorded request: Sent
 * needs an accepted answer, Failed means that the attempt got none, and Skipped means that nothing
 * was sent. A tick reads the sign-in state under the session lock, so tests must let go of that
 * lock before they expect a heartbeat. The last tests start the background loop, where requests
 * arrive on other threads and have to be waited for.
 */
#include "activity/activity_heartbeat.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "process/lifecycle.h"
#include "records/uuid_text.h"
#include "support_report/report_commands.h"
#include "support_report/reports_fixture.h"
#include "support_report/report_samples.h"

namespace zel::activity {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

constexpr std::string_view kHeartbeatPath = "/v1/activity/heartbeat";
constexpr std::string_view kVisitor = "6f1c2b3a-4d5e-4f60-8a1b-2c3d4e5f6a7b";

// The body is compared as exact text, so the order of the members and the version written here
// must equal what the heartbeat sends.
std::string body_of(std::string_view visitor, bool running) {
  return std::string(R"({"schemaVersion":1,"visitorId":")") + std::string(visitor) +
         R"(","source":"launcher","location":"launcher","productRunning":)" + (running ? "true" : "false") +
         R"(,"launcherVersion":"0.2.67"})";
}

class HeartbeatTest : public support_report::ReportsFixture {
 protected:
  // Signed in, as the fixture leaves it; tests that want otherwise change it.
  void SetUp() override {
    // The base set-up must come first, since the route below is added to the fake platform that it
    // prepares.
    ReportsFixture::SetUp();
    answer_heartbeat(Reply{204, {}, ""});
  }

  // Tests rely on a later call replacing the earlier answer, as when one test goes through several
  // replies.
  void answer_heartbeat(Reply reply) { fake.route("POST", std::string(kHeartbeatPath), std::move(reply)); }
  std::vector<testing::RecordedRequest> heartbeats() const { return fake.requests_to(kHeartbeatPath); }

  // The overlay status is put straight into the initial state, so no overlay process has to run.
  std::shared_ptr<process::LifecycleService> make_lifecycle(records::OverlayStatus overlay) {
    process::LifecycleService::LifecycleState state;
    state.overlay_status = overlay;
    return std::make_shared<process::LifecycleService>(
        std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), clock, std::nullopt,
                                                     std::nullopt),
        clock, std::move(state));
  }

  // Each call gets a fresh lifecycle but the same visitor id. The tick returns only when its
  // outcome is known, so the recorded requests can be read right after it.
  HeartbeatOutcome tick(records::OverlayStatus overlay = records::OverlayStatus::Stopped) {
    return activity_heartbeat_tick(*auth, *make_lifecycle(overlay), kVisitor);
  }

  void set_status(auth::LauncherAuthStatus status) { lock()->status = status; }
};

TEST_F(HeartbeatTest, SignedOutGoesWithoutAToken) {
  sign_out();
  ASSERT_EQ(tick(), HeartbeatOutcome::Sent);
  const auto sent = heartbeats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // An empty optional means that the header is absent, not that it is present with an empty value.
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, body_of(kVisitor, false));
}

TEST_F(HeartbeatTest, SignedInCarriesTheSessionsToken) {
  ASSERT_EQ(tick(records::OverlayStatus::Running), HeartbeatOutcome::Sent);
  const auto sent = heartbeats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].body, body_of(kVisitor, true));
}

TEST_F(HeartbeatTest, ATokenAboutToExpireIsRenewedFirst) {
  // Moves to thirty seconds short of an hour, close enough to the token's end that the tick has to
  // renew it. The same tick must then send the new token, not leave it for the next one.
  clock.advance(1h - 30s);
  answer_refresh(session_reply("access-2", "refresh-2", 1h));
  ASSERT_EQ(tick(), HeartbeatOutcome::Sent);
  EXPECT_EQ(fake.requests_to("/v1/auth/refresh").size(), 1u);
  EXPECT_EQ(heartbeats().back().header("Authorization"), "Bearer access-2");
}

TEST_F(HeartbeatTest, OnlyARunningOverlayCountsAsRunning) {
  const struct {
    records::OverlayStatus overlay;
    bool running;
  } cases[] = {{records::OverlayStatus::Running, true},
               {records::OverlayStatus::Starting, false},
               {records::OverlayStatus::Stopping, false},
               {records::OverlayStatus::Stopped, false},
               {records::OverlayStatus::Unavailable, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(tick(c.overlay), HeartbeatOutcome::Sent);
    // Requests pile up over the loop, so the newest one belongs to this case.
    EXPECT_EQ(heartbeats().back().body, body_of(kVisitor, c.running));
  }
}

TEST_F(HeartbeatTest, OnlyAnEmpty204Succeeds) {
  // The status is right and no content follows, but the declared length of 5 is enough to make the
  // tick fail.
  Reply announced{204, {}, ""};
  announced.declared_length = 5;
  const struct {
    const char* name;
    Reply reply;
    HeartbeatOutcome outcome;
  } cases[] = {
      {"204", Reply{204, {}, ""}, HeartbeatOutcome::Sent},
      {"200", Reply::json(200, "{}"), HeartbeatOutcome::Failed},
      {"200 empty", Reply{200, {}, ""}, HeartbeatOutcome::Failed},
      {"204 announcing content", announced, HeartbeatOutcome::Failed},
      {"401", Reply::json(401, "{}"), HeartbeatOutcome::Failed},
      {"oversized", Reply::sized(2'000'000), HeartbeatOutcome::Failed},
  };
  for (const auto& c : cases) {
    answer_heartbeat(c.reply);
    EXPECT_EQ(tick(), c.outcome) << c.name;
  }
  // A failure changes nothing about the session.
  EXPECT_EQ(status(), auth::LauncherAuthStatus::Ready);
  // This comes after the status check because it is a different failure: no answer at all, instead
  // of an unwanted one.
  fake.set_unreachable(true);
  EXPECT_EQ(tick(), HeartbeatOutcome::Failed);
}

TEST_F(HeartbeatTest, AnUnsettledSignInStateSendsNothing) {
  // Each change breaks the agreement between set-up flag, status, token and generation in one
  // place. A token without a ready status is as unsettled as a ready status without a token, and
  // neither is sent as a signed-out heartbeat.
  const struct {
    const char* name;
    std::function<void(auth::AuthState&)> change;
  } cases[] = {
      {"never set up", [](auth::AuthState& s) { s.initialized = false; }},
      {"denied", [](auth::AuthState& s) { s.status = auth::LauncherAuthStatus::Denied; }},
      {"unavailable", [](auth::AuthState& s) { s.status = auth::LauncherAuthStatus::Unavailable; }},
      {"signed out with a token left", [](auth::AuthState& s) { s.status = auth::LauncherAuthStatus::SignedOut; }},
      {"signed in without a token", [](auth::AuthState& s) { s.access_token.reset(); }},
      {"a session of another generation", [](auth::AuthState& s) { s.session_generation = 12345; }},
  };
  for (const auto& c : cases) {
    // A new service for each case keeps one case's change from leaking into the next.
    auth = make_service(fs);
    sign_in();
    // The temporary lock is released at the end of this statement. If it were still held, the tick
    // would be skipped for that reason and the case would prove nothing.
    c.change(*lock());
    EXPECT_EQ(tick(), HeartbeatOutcome::Skipped) << c.name;
  }
  EXPECT_TRUE(heartbeats().empty());
}

TEST_F(HeartbeatTest, ABusySessionLockSkipsTheTick) {
  {
    // The tick runs on the thread that already holds the lock, so it has to try the lock and give
    // up; waiting would never end. The scope releases it before the report below needs it.
    auto held = lock();
    EXPECT_EQ(tick(), HeartbeatOutcome::Skipped);
  }
  // A problem report on its way holds the session lock across its request.
  Reply hang = Reply::json(200, R"({"ticketId":"0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b"})");
  hang.stall_after = 0;
  fake.route("POST", "/v1/launcher/support-reports", hang);
  const auto prepared = support_report::launcher_prepare_support_report(
      "launcher", auth, reports, support_report::samples::card_report().dump());
  ASSERT_TRUE(prepared.ok);
  const std::string id = nlohmann::json::parse(prepared.json)["requestId"];
  // Needs its own thread, because the call does not return until the stalled reply is released.
  auto sending = std::async(std::launch::async,
                            [&] { return support_report::launcher_send_support_report("launcher", auth, reports, id); });
  // Without this wait the tick could run before the sender has taken the session lock, and would
  // then send a heartbeat.
  ASSERT_TRUE(fake.wait_until_stalled(1, 10s));
  EXPECT_EQ(tick(), HeartbeatOutcome::Skipped);
  fake.release_stalls();
  // Waiting for the result makes sure that the sender has let go of the lock, so the last tick can
  // go through.
  EXPECT_TRUE(sending.get().ok);
  EXPECT_TRUE(heartbeats().empty());
  EXPECT_EQ(tick(), HeartbeatOutcome::Sent);
}

TEST(NextTick, FallsOnTheGridAfterNow) {
  const Clock::SteadyTime first{100s};
  // Ticks fall on 100 s plus multiples of 30 s, and the result is strictly later than now: exactly
  // 130 s gives 160 s. At 195 s the next point is 220 s, so missed ticks are not made up. Before
  // the first tick, the first tick itself is next.
  const struct {
    std::chrono::nanoseconds now;
    std::chrono::nanoseconds next;
  } cases[] = {
      {100s, 130s}, {100s + 1ns, 130s}, {129s, 130s}, {130s, 160s}, {195s, 220s},  // a slow tick skips 160 and 190
      {99s, 100s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_tick_after(first, Clock::SteadyTime(c.now), 30s), Clock::SteadyTime(c.next)) << c.now.count();
}

class HeartbeatLoopTest : public HeartbeatTest {
 protected:
  std::shared_ptr<process::LifecycleService> lifecycle = make_lifecycle(records::OverlayStatus::Stopped);
};

TEST_F(HeartbeatLoopTest, TheFirstTickComesAtOnceAndStopEndsTheWait) {
  auto heartbeat = activity_start(auth, lifecycle);
  ASSERT_TRUE(heartbeat);
  const auto visitor = records::canonical_uuid_parse(heartbeat->visitor_id());
  ASSERT_TRUE(visitor);
  EXPECT_TRUE(records::is_uuid_v4(*visitor));
  // The requests are seen by the fake platform's own thread.
  ASSERT_TRUE(fake.wait_for_requests(kHeartbeatPath, 1));
  EXPECT_EQ(heartbeats()[0].body, body_of(heartbeat->visitor_id(), false));
  // The next tick is 30 s away; the stop does not wait for it.
  activity_stop(*heartbeat);
  // Exactly one request shows that stopping does not send a last heartbeat.
  EXPECT_EQ(heartbeats().size(), 1u);

  auto second = activity_start(auth, lifecycle);
  ASSERT_TRUE(second);
  EXPECT_NE(second->visitor_id(), heartbeat->visitor_id()) << "a new visitor id at every start";
}

TEST_F(HeartbeatLoopTest, AStopDuringAHangingRequestEndsWithItsTimeOut) {
  Reply hang{204, {}, ""};
  // The delay is far longer than the 500 ms time-out given below, so the stop can only end soon if
  // the time-out cuts the request off.
  hang.delay = 60s;
  answer_heartbeat(hang);
  auto heartbeat = activity_start(auth, lifecycle, {.request_timeout = 500ms});
  ASSERT_TRUE(heartbeat);
  ASSERT_TRUE(fake.wait_for_requests(kHeartbeatPath, 1));
  activity_stop(*heartbeat);  // returns once the request has timed out
  EXPECT_EQ(heartbeats().size(), 1u);
}

TEST_F(HeartbeatLoopTest, NoHeartbeatWithoutRandomBytes) {
  // The visitor id is made from random bytes, so a failing source means that no heartbeat starts
  // at all, instead of one with a predictable id. A null auth service is refused in the same way.
  EXPECT_FALSE(activity_start(auth, lifecycle, {.random = [](std::span<std::uint8_t>) { return false; }}));
  EXPECT_FALSE(activity_start(nullptr, lifecycle));
}

}  // namespace
}  // namespace zel::activity
