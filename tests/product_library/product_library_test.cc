/*
 * Checks the JSON text that product_library_read returns for a caller label and an auth service. A
 * test usually prepares a session through the fixture, routes a reply for the library GET with
 * answer(), calls read() and compares the whole text. Session status and vault are checked as
 * well, because a reply can end the session: 401 and 403 do, while a malformed library or a failed
 * connection leaves it ready. Order matters: a route, clock or reachability change affects the
 * reads that come after it.
 */
#include "product_library/product_library.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "account_workspace/signed_in_fixture.h"

namespace zel::catalog {
namespace {

using auth::LauncherAuthStatus;
using testing::Reply;
using namespace std::chrono_literals;

constexpr std::string_view kPath = "/v1/launcher/library";
constexpr std::string_view kProduct = R"({"productKey":"corvane-overlay","displayName":"Corvane Overlay"})";

// The schema is pasted in unquoted, so "2" becomes the JSON number 2.
std::string library_of(std::string_view products, std::string_view schema = "1") {
  return R"({"schemaVersion":)" + std::string(schema) + R"(,"products":[)" + std::string(products) + "]}";
}
// Repeats one product, so products(2) is a list with a duplicate and not two different entries.
std::string products(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::string(kProduct);
  return out;
}

class ProductLibraryTest : public testing::SignedInTest {
 protected:
  // A later call for the same path replaces the earlier reply, which lets one test read several
  // answers in a row.
  void answer(Reply reply) { fake.route("GET", std::string(kPath), std::move(reply)); }
  std::string read(std::string_view label = "launcher") { return product_library_read(label, auth); }
};

TEST_F(ProductLibraryTest, ReadyWithTheCheckedLibrary) {
  sign_in();
  answer(Reply::json(200, library_of(kProduct)));
  EXPECT_EQ(read(), R"({"status":"ready","library":{"schemaVersion":1,"products":[{"productKey":"corvane-overlay","displayName":"Corvane Overlay"}]}})");
  answer(Reply::json(200, library_of("")));
  EXPECT_EQ(read(), R"({"status":"ready","library":{"schemaVersion":1,"products":[]}})");

  const auto requests = sent();
  // Two reads give two requests: the second library was fetched again, not taken from a kept copy.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer access-1");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(ProductLibraryTest, AnswersThatAreNotAValidLibrary) {
  sign_in();
  // A chunked reply announces no length up front, so its 2 MiB can be noticed only while the body
  // is being read.
  Reply chunked_large = Reply::sized(2 * 1024 * 1024);
  chunked_large.status = 500;
  chunked_large.chunked = true;
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"schema 2", Reply::json(200, library_of(kProduct, "2"))},
      {"65 products", Reply::json(200, library_of(products(65)))},
      {"the product twice", Reply::json(200, library_of(products(2)))},
      {"another key", Reply::json(200, library_of(R"({"productKey":"corvane-overlay2","displayName":"Corvane Overlay"})"))},
      {"name in another case", Reply::json(200, library_of(R"({"productKey":"corvane-overlay","displayName":"corvane overlay"})"))},
      {"missing key", Reply::json(200, R"({"schemaVersion":1})")},
      {"extra key", Reply::json(200, R"({"schemaVersion":1,"products":[],"more":true})")},
      {"as text/html", Reply{200, {{"Content-Type", "text/html"}}, library_of(kProduct)}},
      {"500 with 2 MiB", Reply::json(500, std::string(2 * 1024 * 1024, 'x'))},
      {"500 with 2 MiB, chunked", chunked_large},
  };
  // The oversized 500 replies end as invalidResponse, whereas a 500 with a small body is network
  // in the next test: the body's size is judged before the status.
  for (const auto& c : cases) {
    answer(c.reply);
    EXPECT_EQ(read(), R"({"status":"invalidResponse"})") << c.name;
  }
  // A malformed library says nothing about the token, so the session stays ready.
  EXPECT_EQ(status(), LauncherAuthStatus::Ready);
}

TEST_F(ProductLibraryTest, OtherStatusesAndFailuresAreNetwork) {
  sign_in();
  // Each reply carries a valid library, so the status code alone decides; even 201 is not taken as
  // success.
  for (const int code : {404, 500, 201}) {
    answer(Reply::json(code, library_of(kProduct)));
    EXPECT_EQ(read(), R"({"status":"network"})") << code;
  }
  fake.set_unreachable(true);
  // The renewal is not needed, so this is the library request itself failing to connect.
  EXPECT_EQ(read(), R"({"status":"network"})");
  EXPECT_EQ(status(), LauncherAuthStatus::Ready);
}

TEST_F(ProductLibraryTest, RefusedTokenSignsOutAsDenied) {
  for (const int code : {401, 403}) {
    // A new sign-in is needed for each code because the refusal before it dropped the session and
    // its token.
    sign_in();
    answer(Reply::json(code, "{}"));
    EXPECT_EQ(read(), R"({"status":"authRequired"})") << code;
    EXPECT_EQ(status(), LauncherAuthStatus::Denied) << code;
    EXPECT_FALSE(vault_holds_token()) << code;
    EXPECT_EQ(read(), R"({"status":"authRequired"})") << code;
  }
}

TEST_F(ProductLibraryTest, RefusedTokenWithAVaultThatCannotBeClearedIsStorage) {
  sign_in();
  // The failure below is armed after sign_in() and counted from the renames made so far, so the
  // sign-in's own writes are not hit.
  answer(Reply::json(401, "{}"));
  // The vault's next state write cannot be put in place.
  fs.fail(testing::FsOp::Rename, EIO, fs.calls(testing::FsOp::Rename) + 1);
  // The refused token could not be removed, so the answer is storage instead of authRequired and
  // the status Unavailable instead of Denied.
  EXPECT_EQ(read(), R"({"status":"storage"})");
  EXPECT_EQ(status(), LauncherAuthStatus::Unavailable);
}

TEST_F(ProductLibraryTest, CallerServiceAndSessionTestedFirst) {
  EXPECT_EQ(product_library_read("launcher", nullptr), R"({"status":"sessionUnavailable"})");
  EXPECT_EQ(read(), R"({"status":"authRequired"})");  // nobody signed in
  sign_in();
  // The label's case counts: "Launcher" is refused although a session is ready, and the empty
  // request list shows that nothing was sent for it.
  EXPECT_EQ(read("Launcher"), R"({"status":"authRequired"})");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(status(), LauncherAuthStatus::Ready);
}

TEST_F(ProductLibraryTest, SignOutDuringTheRequestIsStaleAndItsRefusalDiscardsNothing) {
  sign_in();
  // The handler runs while the read waits for its reply, so the generation moves on between
  // sending and judging the answer; even a valid 200 is then stale.
  fake.route("GET", std::string(kPath), [this](const testing::RecordedRequest&) {
    auth->generation().advance();
    return Reply::json(200, library_of(kProduct));
  });
  EXPECT_EQ(read(), R"({"status":"stale"})");

  sign_in();
  fake.route("GET", std::string(kPath), [this](const testing::RecordedRequest&) {
    auth->generation().advance();
    return Reply::json(401, "{}");
  });
  EXPECT_EQ(read(), R"({"status":"stale"})");
  // The refusal belonged to the older session: nothing was discarded on its account.
  EXPECT_EQ(status(), LauncherAuthStatus::Ready);
  EXPECT_TRUE(vault_holds_token());
}

TEST_F(ProductLibraryTest, RenewalOutcomes) {
  sign_in();
  clock.advance(59min + 30s);  // the token now expires within the minute: renewed before use
  fake.set_unreachable(true);
  // An unreachable renewal is sessionUnavailable, not network. The session survives it, since the
  // next read renews without another sign-in.
  EXPECT_EQ(read(), R"({"status":"sessionUnavailable"})");
  fake.set_unreachable(false);
  fake.route("POST", "/v1/auth/refresh", Reply::json(200, session_body("access-2", "refresh-2", 1h)));
  answer(Reply::json(200, library_of("")));
  EXPECT_EQ(read(), R"({"status":"ready","library":{"schemaVersion":1,"products":[]}})");
  // Only the library GET is listed here; neither the failed attempt nor the refresh POST counts.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].header("Authorization").value_or(""), "Bearer access-2");

  sign_in();
  clock.advance(59min + 30s);  // the token now expires within the minute: renewed before use
  // A refused renewal, unlike an unreachable one, means that the user has to sign in again.
  fake.route("POST", "/v1/auth/refresh", Reply::json(401, "{}"));
  EXPECT_EQ(read(), R"({"status":"authRequired"})");
}

// A start without the platform keeps the stored session for the next launcher_initialize of the
// run; a library read meanwhile holds no session, answers as the account workspace does, and
// must leave the kept one in the vault.
TEST_F(ProductLibraryTest, AnOfflineStartKeepsTheStoredSessionForTheRestore) {
  store_token("refresh-1");
  fake.set_unreachable(true);
  ASSERT_EQ(initialize(), R"({"status":"unavailable"})");
  EXPECT_EQ(read(), R"({"status":"authRequired"})");
  EXPECT_TRUE(vault_holds_token());
  EXPECT_EQ(status(), LauncherAuthStatus::Unavailable);

  fake.set_unreachable(false);
  // No sign_in() takes place in this test, so the bearer access-2 below can come only from this
  // refresh of the kept token.
  answer_refresh(session_reply("access-2", "refresh-2", 1h));
  EXPECT_EQ(initialize(), R"({"status":"ready"})");
  answer(Reply::json(200, library_of("")));
  EXPECT_EQ(read(), R"({"status":"ready","library":{"schemaVersion":1,"products":[]}})");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].header("Authorization").value_or(""), "Bearer access-2");
}

}  // namespace
}  // namespace zel::catalog
