// The sign-in commands end to end: the fake platform, the real vault in a temporary home, and
// the status texts the interface receives.

#include "auth/sign_in_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "auth/authorized_session.h"
#include "records/json_document.h"
#include "sign_in_fixture.h"
#include "support/same_user_reader.h"

namespace zel::auth {
namespace {

constexpr std::string_view kReady = R"({"status":"ready"})";
constexpr std::string_view kSignedOut = R"({"status":"signedOut"})";
constexpr std::string_view kDenied = R"({"status":"denied"})";
constexpr std::string_view kUnavailable = R"({"status":"unavailable"})";

using SignInCommandsTest = SignInTest;

TEST_F(SignInCommandsTest, OnlyTheLauncherWindowIsServed) {
  store_token("stored");
  EXPECT_EQ(initialize("Launcher"), kDenied);
  EXPECT_EQ(login("user@example.com", "password", "settings"), kDenied);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(auth->generation().value(), 0u);
  EXPECT_EQ(stored_token(), "stored");
  EXPECT_FALSE(lock()->initialized);
}

TEST_F(SignInCommandsTest, WithoutASignInServiceBothAnswerUnavailable) {
  EXPECT_EQ(launcher_initialize("launcher", nullptr), kUnavailable);
  EXPECT_EQ(launcher_login("launcher", nullptr, records::WireRequest{"a@b.example", SecureString("p")}), kUnavailable);
}

TEST_F(SignInCommandsTest, TheServiceNeedsAnHttpsBaseAndAUsableVault) {
  platform::PlatformClientConfig config;
  config.ca_file = fake.ca_file();
  const std::vector<std::string> refused = {fake.base_url() + " ", "http://127.0.0.1:1", "https://h.example/v1"};
  for (const std::string& base : refused) {
    config.base_address = base;
    EXPECT_EQ(launcher_auth_service_new(config, os::LinuxFileSystem::instance(), clock), nullptr) << base;
  }
  config.base_address = fake.base_url();
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(launcher_auth_service_new(config, os::LinuxFileSystem::instance(), clock), nullptr);
}

// The data folder made read-only (chmod -R a-w), as a user who is not root meets it: while running
// and at the next start, signing in says which folder refuses writes, and tries it again each time,
// so that once it is writable again the user signs in without a restart.
TEST_F(SignInCommandsTest, AVaultFolderThatRefusesWritesIsNamedAndTriedAgainUntilItTakesThem) {
  const std::filesystem::path data = home.data();
  const std::string folder = (data / "Corvane" / "Launcher" / "credentials").string();
  const std::string read_only = R"({"status":"unavailable","reason":"readOnly","folder":")" + folder + R"("})";
  const auto writable = [&](bool yes) {
    std::filesystem::permissions(data, std::filesystem::perms::owner_write,
                                 yes ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                   yes ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
    }
  };
  auth.reset();
  // The certificate authority where the user may read it.
  platform::PlatformClientConfig config;
  config.base_address = fake.base_url();
  config.ca_file = home.root() / "ca.pem";
  std::ofstream(config.ca_file) << fake.ca_pem();
  const auto start = [&] { return launcher_auth_service_new(config, os::LinuxFileSystem::instance(), clock); };
  ASSERT_TRUE(testing::give_tree_to_unprivileged(home.root()));
  ASSERT_TRUE(testing::run_as_user(testing::unprivileged_uid(), [&] {
    auth = start();
    ASSERT_TRUE(auth);
    answer_login(session_reply("access", "refresh"));
    ASSERT_EQ(login(), kReady);

    writable(false);
    answer_login(session_reply("access-2", "refresh-2"));
    EXPECT_EQ(login(), read_only) << "while running";

    // The next start: the vault cannot be opened, and is named all the same.
    auth = start();
    ASSERT_TRUE(auth);
    EXPECT_EQ(initialize(), read_only) << "at the start";
    EXPECT_EQ(login(), read_only) << "signing in at the start";

    writable(true);
    answer_login(session_reply("access-3", "refresh-3"));
    EXPECT_EQ(login(), kReady) << "once writable, in the same run";
    EXPECT_EQ(stored_token(), "refresh-3");
  }));
}

TEST_F(SignInCommandsTest, TheFirstInitializeRestoresAndLaterOnesOnlyReport) {
  store_token("stored-refresh");
  answer_refresh(session_reply("access", "renewed-refresh"));
  EXPECT_EQ(initialize(), kReady);
  EXPECT_EQ(initialize(), kReady);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].body, R"({"refreshToken":"stored-refresh"})");
  EXPECT_EQ(stored_token(), "renewed-refresh");
  EXPECT_EQ(auth->generation().value(), 0u);
}

TEST_F(SignInCommandsTest, InitializeWithAnEmptyVaultSignsOut) {
  EXPECT_EQ(initialize(), kSignedOut);
  EXPECT_EQ(auth->generation().value(), 1u);
  EXPECT_EQ(initialize(), kSignedOut);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SignInCommandsTest, RestoreOutcomes) {
  struct Case {
    const char* name;
    Reply reply;
    std::string_view answer;
  };
  const std::vector<Case> cases = {
      {"401", Reply::json(401, R"({"code":"expired","messageKey":"k","requestId":"r"})"), kDenied},
      {"403", Reply::text(403, ""), kDenied},
      {"500", Reply::text(500, ""), kUnavailable},
      {"access only 30 s ahead", session_reply("a", "r", 30s), kUnavailable},
      {"dropped after the request", Reply{.drop = true}, kUnavailable},
  };
  for (const auto& c : cases) {
    auth = make_service();  // a new run on the same vault
    store_token("stored");
    answer_refresh(c.reply);
    EXPECT_EQ(initialize(), c.answer) << c.name;
    EXPECT_EQ(stored_token(), "(none)") << c.name;
    EXPECT_EQ(initialize(), c.answer) << c.name;  // reported, not tried again
  }
}

// No connection stood, so the refresh token was never used: it stays, and the same run tries
// again once the platform is back.
TEST_F(SignInCommandsTest, AnOfflineStartKeepsTheStoredSession) {
  store_token("stored");
  fake.set_unreachable(true);
  EXPECT_EQ(initialize(), kUnavailable);
  EXPECT_EQ(stored_token(), "stored");
  EXPECT_EQ(initialize(), kUnavailable);
  EXPECT_EQ(stored_token(), "stored");

  fake.set_unreachable(false);
  answer_refresh(session_reply("access", "renewed"));
  EXPECT_EQ(initialize(), kReady);
  EXPECT_EQ(stored_token(), "renewed");
  EXPECT_EQ(initialize(), kReady);
  EXPECT_EQ(fake.requests_to("/v1/auth/refresh").size(), 1u);
}

TEST_F(SignInCommandsTest, AnUnreachablePortKeepsTheStoredSessionToo) {
  testing::RefusedPort refused;
  platform::PlatformClientConfig config;
  config.base_address = "https://127.0.0.1:" + std::to_string(refused.port());
  auth = launcher_auth_service_new(config, os::LinuxFileSystem::instance(), clock);
  ASSERT_TRUE(auth);
  store_token("stored");
  EXPECT_EQ(initialize(), kUnavailable);
  EXPECT_EQ(stored_token(), "stored");
}

TEST_F(SignInCommandsTest, ADamagedVaultStillLetsTheUserSignInAtTheNextStart) {
  store_token("stored");
  const auto state_file = auth->vault().folder() / "session-vault-state.v1";
  std::string bytes = testing::read_file(state_file);
  bytes[20] ^= 0x01;
  testing::write_file(state_file, bytes);

  auth = make_service();
  ASSERT_TRUE(auth);
  EXPECT_EQ(initialize(), kSignedOut);
  answer_login(session_reply("access", "refresh"));
  EXPECT_EQ(login(), kReady);
  EXPECT_EQ(stored_token(), "refresh");
}

TEST_F(SignInCommandsTest, ASignInSendsTheRequestAndStoresTheSession) {
  answer_login(session_reply("access", "refresh"));
  EXPECT_EQ(login("User@Example.com", " secret with spaces "), kReady);
  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, R"({"clientKind":"launcher","email":"User@Example.com","password":" secret with spaces "})");
  EXPECT_EQ(stored_token(), "refresh");
  auto hold = lock();
  EXPECT_EQ(hold->access_token->view(), "access");
  EXPECT_EQ(hold->session_generation, 1u);
  EXPECT_TRUE(hold->initialized);
}

TEST_F(SignInCommandsTest, ARefusedSignInDiscardsNothing) {
  store_token("earlier-refresh");
  answer_login(Reply::json(401, R"({"code":"invalid_credentials","messageKey":"k","requestId":"r"})"));
  EXPECT_EQ(login(), kDenied);
  EXPECT_EQ(auth->generation().value(), 1u);  // advanced once, before the request
  EXPECT_EQ(stored_token(), "earlier-refresh");
  EXPECT_EQ(initialize(), kDenied);  // this run reports; the next start restores
  answer_login(Reply::text(502, "bad gateway"));
  EXPECT_EQ(login(), kUnavailable);
  EXPECT_EQ(stored_token(), "earlier-refresh");
}

TEST_F(SignInCommandsTest, ASecondSignInRevokesTheFirstOnlyOnceItIsAccepted) {
  answer_login(session_reply("first-access", "first-refresh"));
  ASSERT_EQ(login(), kReady);

  answer_login(Reply::json(401, "{}"));
  EXPECT_EQ(login(), kDenied);
  EXPECT_EQ(fake.requests_to("/v1/auth/logout").size(), 0u);

  answer_login(session_reply("second-access", "second-refresh"));
  ASSERT_EQ(login(), kReady);  // the first session is gone from memory: nothing to revoke
  EXPECT_EQ(fake.requests_to("/v1/auth/logout").size(), 0u);

  std::string stored_at_revocation;
  fake.route("POST", "/v1/auth/logout", [&](const RecordedRequest&) {
    stored_at_revocation = stored_token();
    return Reply{.status = 204};
  });
  answer_login(session_reply("third-access", "third-refresh"));
  EXPECT_EQ(login(), kReady);
  EXPECT_EQ(stored_at_revocation, "third-refresh");  // revoked only once the new one was in place
  const auto log = fake.requests();
  ASSERT_EQ(fake.requests_to("/v1/auth/logout").size(), 1u);
  EXPECT_EQ(log.back().target, "/v1/auth/logout");
  EXPECT_EQ(log.back().header("Authorization"), "Bearer second-access");
  EXPECT_EQ(stored_token(), "third-refresh");
}

TEST_F(SignInCommandsTest, AnExpiredEarlierTokenIsNotRevoked) {
  answer_login(session_reply("first-access", "first-refresh", 2min));
  ASSERT_EQ(login(), kReady);
  clock.advance(2min);
  answer_login(session_reply("second-access", "second-refresh"));
  EXPECT_EQ(login(), kReady);
  EXPECT_EQ(fake.requests_to("/v1/auth/logout").size(), 0u);
}

TEST_F(SignInCommandsTest, ASessionTooShortToUseEndsTheSignIn) {
  answer_login(session_reply("access", "refresh", 30s));
  EXPECT_EQ(login(), kSignedOut);
  EXPECT_EQ(lock()->status, LauncherAuthStatus::Unavailable);
  EXPECT_EQ(stored_token(), "(none)");
  EXPECT_EQ(initialize(), kUnavailable);
}

TEST_F(SignInCommandsTest, OfTwoSignInsTheLaterWins) {
  std::promise<void> first_arrived;
  std::promise<void> release_first;
  auto release = release_first.get_future().share();
  int calls = 0;
  fake.route("POST", "/v1/auth/login", [&](const RecordedRequest&) {
    if (++calls == 1) {
      first_arrived.set_value();
      release.wait_for(10s);
      return session_reply("first-access", "first-refresh");
    }
    return session_reply("second-access", "second-refresh");
  });
  auto first = std::async(std::launch::async, [&] { return login("first@example.com"); });
  first_arrived.get_future().wait_for(10s);
  auto second = std::async(std::launch::async, [&] { return login("second@example.com"); });
  ASSERT_TRUE(until_waiting(1));  // the second advanced the generation and waits for the lock
  release_first.set_value();
  EXPECT_EQ(first.get(), kSignedOut);
  EXPECT_EQ(second.get(), kReady);
  EXPECT_EQ(stored_token(), "second-refresh");
  EXPECT_EQ(lock()->access_token->view(), "second-access");
}

// Two launcher processes over one vault: while A's restore or renewal waits for the platform
// with its reservation taken, B signs in, which voids that reservation. A's store is then
// refused; A gives way and B's token must survive.
enum class SlowWork { Restore, Renewal };

class LostVaultRaceTest : public SignInTest, public ::testing::WithParamInterface<SlowWork> {};

TEST_P(LostVaultRaceTest, TheWinnersTokenSurvives) {
  const SlowWork work = GetParam();
  // The test may end as soon as A has its answer, while the platform's thread is still leaving
  // A's handler (or, should A give up first, still waiting in it): the handler holds what it uses
  // itself, and nothing of the test's own is touched after the test ended.
  const auto a_waiting = std::make_shared<std::promise<void>>();
  auto a_waited = a_waiting->get_future();
  std::promise<void> b_done;
  const std::shared_future<void> release_a = b_done.get_future().share();
  fake.route("POST", "/v1/auth/login", [&](const RecordedRequest& request) {
    if (request.body.find("b@example.com") != std::string::npos) return session_reply("access-b", "refresh-b");
    return session_reply("access-a", "refresh-a");
  });
  // Holds A's request until B has signed in.
  fake.route("POST", "/v1/auth/refresh", [this, a_waiting, release_a](const RecordedRequest&) {
    Reply renewed = session_reply("access-a2", "refresh-a2");
    a_waiting->set_value();
    release_a.wait_for(10s);
    return renewed;
  });

  std::function<bool()> run_a;  // true when A ended with a session
  switch (work) {
    case SlowWork::Restore:
      store_token("refresh-a0");
      run_a = [&] { return initialize() == kReady; };
      break;
    case SlowWork::Renewal:
      ASSERT_EQ(login("a@example.com"), kReady);
      clock.advance(9min);  // a minute left: the next use renews
      run_a = [&] {
        auto hold = lock();
        const auto authorized = authorized_session(*auth, *hold);
        EXPECT_EQ(authorized ? LauncherAuthStatus::Ready : authorized.error(), LauncherAuthStatus::Unavailable);
        return authorized.has_value();
      };
      break;
  }
  const std::uint64_t a_generation = auth->generation().value();
  auto a = std::async(std::launch::async, run_a);
  ASSERT_EQ(a_waited.wait_for(10s), std::future_status::ready);

  const auto b = make_service();
  ASSERT_TRUE(b);
  EXPECT_EQ(launcher_login("launcher", b, records::WireRequest{"b@example.com", SecureString("password")}), kReady);
  b_done.set_value();

  EXPECT_FALSE(a.get());
  EXPECT_EQ(stored_token(), "refresh-b");
  EXPECT_FALSE(lock()->access_token.has_value());
  EXPECT_GT(auth->generation().value(), a_generation);
  EXPECT_EQ(b->lock_state().value()->status, LauncherAuthStatus::Ready);
}

INSTANTIATE_TEST_SUITE_P(EachSlowWork, LostVaultRaceTest, ::testing::Values(SlowWork::Restore, SlowWork::Renewal),
                         [](const auto& info) { return info.param == SlowWork::Restore ? "Restore" : "Renewal"; });

TEST_F(SignInCommandsTest, ALoginRequestOverItsLimitsSendsNothing) {
  answer_login(session_reply("access", "refresh"));
  const auto request_of = [](std::size_t email_bytes) {
    const std::string json =
        R"({"email":")" + std::string(email_bytes - 12, 'u') + R"(@example.com","password":"secret-pass"})";
    return records::read_wire_request(records::JsonDocument::parse(json)->root());
  };
  auto too_long = request_of(255);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "invalid launcher login request");
  EXPECT_TRUE(fake.requests().empty());

  auto longest = request_of(254);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(launcher_login("launcher", auth, std::move(*longest)), kReady);
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace zel::auth
