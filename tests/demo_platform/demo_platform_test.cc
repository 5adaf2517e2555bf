// The demo platform's answers, read with the launcher's own strict readers and checks: an
// answer the launcher would refuse makes the demo useless, however plausible it looks.
#include "demo_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "demo_release.h"
#include "demo_state.h"
#include "catalog/embedded_catalog.h"
#include "records/base64.h"
#include "records/json_value.h"
#include "records/parsed_value.h"
#include "update/feed_release.h"
#include "update/release_manifest.h"
#include "update/release_source.h"
#include "support/temp_home.h"

#include "account_workspace/workspace_answers.h"
#include "account_workspace/workspace_request.h"
#include "auth/session_requests.h"
#include "records/catalog_records.h"
#include "records/json_document.h"
#include "records/json_writer.h"
#include "records/session_records.h"

namespace zel::demo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEmail = "demo@zel.test";
constexpr std::string_view kPassword = "correct horse";

// A platform with one account and a clock that the test moves by hand: the platform asks the
// lambda for the time, so adding to now ages tokens and reports without sleeping. The lambda holds
// this, so a Fixture must stay where it was built, and now is declared first so that it has a
// value before the platform can ask for it.
struct Fixture {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  DemoPlatform platform{{std::string(kEmail), std::string(kPassword)}, [this] { return now; }};

  // Hands the request straight to the platform, with no socket between. An empty token sends no
  // Authorization header at all, which is how the tests ask without being signed in.
  Reply send(std::string method, std::string path, std::string body = {}, std::string token = {}) {
    RecordedRequest request{std::move(method), std::move(path), {}, std::move(body)};
    if (!body.empty() || request.method == "POST") request.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    return platform.handle(request);
  }

  // Both texts go into the JSON unescaped, so they must not contain a quote or a backslash.
  Reply login(std::string_view email, std::string_view password) {
    return send("POST", "/v1/auth/login",
                R"({"clientKind":"launcher","email":")" + std::string(email) + R"(","password":")" +
                    std::string(password) + R"("})");
  }

  // Reads a reply with the launcher's reader and then its validation. A failure is recorded but
  // does not end the test: the caller goes on with an empty session instead of reading one that is
  // absent.
  records::LauncherSession session(const Reply& reply) {
    EXPECT_EQ(reply.status, 200);
    auto session = records::deserialize_launcher_session(reply.body);
    EXPECT_TRUE(session.has_value()) << reply.body;
    EXPECT_TRUE(session && auth::launcher_session_validate(*session).has_value());
    return session ? std::move(*session) : records::LauncherSession{};
  }

  // Signs in afresh at each call, so two calls give two sessions and one can be ended without the
  // other. The token is copied out because the view points into the local session.
  std::string access_token() {
    auto signed_in = session(login(kEmail, kPassword));
    return std::string(signed_in.access_token.view());
  }

  // A workspace request as the command sends it, and its answer as the command reads it.
  Result<records::WorkspaceResponse, platform::PlatformError> workspace(std::string_view argument,
                                                                        const std::string& token,
                                                                        int* status = nullptr) {
    // The argument passes the same reading and validation as a real command before anything is
    // sent. The parsed request then serves twice: it builds the path and body, and it tells the
    // reader which kind of answer to expect.
    auto document = records::JsonDocument::parse(argument);
    EXPECT_TRUE(document.has_value());
    auto request = account_workspace::read_workspace_request(document->root());
    EXPECT_TRUE(request && account_workspace::workspace_request_validate(*request)) << argument;
    records::JsonWriter body;
    std::string path;
    // One call both returns the path segments and writes the body, so the body is taken only after
    // it. Segments "a" and "b" would give the path "/a/b".
    for (std::string_view segment : account_workspace::workspace_request_build(*request, body))
      path += "/" + std::string(segment);
    const Reply reply = send("POST", path, *std::move(body).take_text(), token);
    // Stored before the early return, because a reply other than 200 comes back as the same
    // InvalidResponse whatever its cause. Only the status tells a missing session (401) from a
    // conflict (409).
    if (status) *status = reply.status;
    if (reply.status != 200) return unexpected(platform::PlatformErrorKind::InvalidResponse);
    return account_workspace::read_workspace_answer(*request, reply.body);
  }
};

// A body that is no error envelope gives a text that no test expects, so the comparison fails and
// shows why.
std::string error_code(const Reply& reply) {
  auto envelope = records::deserialize_api_error_envelope(reply.body);
  return envelope ? envelope->code : "<no envelope>";
}

TEST(DemoPlatform, SignInRenewalAndSignOut) {
  Fixture f;
  const struct {
    std::string_view email, password;
  } refused[] = {{kEmail, "wrong"}, {"other@zel.test", kPassword}, {kEmail, ""}};
  // A wrong password, an unknown address and an empty password get the same status and code, so
  // the answer does not reveal which part was wrong.
  for (const auto& c : refused) {
    const Reply reply = f.login(c.email, c.password);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(error_code(reply), "invalid_credentials");
  }
  // The address is compared without regard to case, as addresses are typed.
  const auto first = f.session(f.login("DEMO@zel.test", kPassword));

  const std::string refresh = std::string(first.refresh_token.view());
  // The session helper already demands status 200 and a valid session. What is left to check is
  // that the renewal gave a new access token and not the old one again.
  const auto renewed = f.session(f.send("POST", "/v1/auth/refresh", R"({"refreshToken":")" + refresh + R"("})"));
  EXPECT_NE(renewed.access_token.view(), first.access_token.view());
  // A refresh token is good once, and the session it renewed is gone with it.
  EXPECT_EQ(f.send("POST", "/v1/auth/refresh", R"({"refreshToken":")" + refresh + R"("})").status, 401);
  EXPECT_EQ(f.send("GET", "/v1/launcher/library", {}, std::string(first.access_token.view())).status, 401);

  const std::string token(renewed.access_token.view());
  const Reply out = f.send("POST", "/v1/auth/logout", R"({"clientKind":"launcher"})", token);
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  EXPECT_EQ(f.send("GET", "/v1/launcher/library", {}, token).status, 401);

  // An access token runs out on its own.
  const std::string later = f.access_token();
  // The token was fetched just above because the earlier ones have already ended, and their 401
  // would prove nothing about time. The clock then moves one second past the lifetime.
  f.now += DemoPlatform::kAccessLifetime + 1s;
  EXPECT_EQ(f.send("GET", "/v1/launcher/library", {}, later).status, 401);
}

// Each new Fixture stands for a restart: it shares nothing with the one before except the saved
// text, which the callback overwrites whenever the platform hands over its sessions.
TEST(DemoPlatform, SessionsKeptOutliveARestart) {
  std::string saved;
  std::string refresh, access;
  {
    Fixture f;
    // Set up before the sign-in, so that the new session reaches the callback. The empty text
    // means that nothing was kept from before.
    f.platform.keep_sessions("", [&](const std::string& text) { saved = text; });
    const auto signed_in = f.session(f.login(kEmail, kPassword));
    refresh = std::string(signed_in.refresh_token.view());
    access = std::string(signed_in.access_token.view());
    // A session that ended is not kept.
    const std::string ended = f.access_token();
    EXPECT_EQ(f.send("POST", "/v1/auth/logout", R"({"clientKind":"launcher"})", ended).status, 204);
  }
  Fixture next;
  next.platform.keep_sessions(saved, [&](const std::string& text) { saved = text; });
  // This has to come before the renewal below, which ends the session that this access token
  // belongs to.
  EXPECT_EQ(next.send("GET", "/v1/launcher/library", {}, access).status, 200);
  const auto renewed = next.session(next.send("POST", "/v1/auth/refresh", R"({"refreshToken":")" + refresh + R"("})"));
  EXPECT_NE(renewed.refresh_token.view(), refresh);

  // The renewal was kept too: once more after another restart, the new token renews and the old one does not.
  struct Case {
    std::string saved;
    bool renews;
  };
  const std::string renewed_refresh(renewed.refresh_token.view());
  // Text that is not JSON and an empty text do not stop the platform: it starts with no sessions
  // and refuses both tokens.
  for (const Case& c : {Case{saved, true}, Case{"not json", false}, Case{"", false}}) {
    Fixture again;
    // The callback drops what it is given, so saved stays as it was. Otherwise the renewal in the
    // first case would replace the token in it, and the refusal of the late platform further down
    // would no longer show that time had run out.
    again.platform.keep_sessions(c.saved, [](const std::string&) {});
    // The used token is tried first on purpose: its refusal must leave the renewed session usable
    // for the next request.
    EXPECT_EQ(again.send("POST", "/v1/auth/refresh", R"({"refreshToken":")" + refresh + R"("})").status, 401);
    EXPECT_EQ(again.send("POST", "/v1/auth/refresh", R"({"refreshToken":")" + renewed_refresh + R"("})").status,
              c.renews ? 200 : 401)
        << c.saved;
  }
  // A session past its refresh time is not taken back.
  Fixture late;
  // The clock is moved before the sessions are handed over, so they are already out of date at the
  // moment they are read back.
  late.now += DemoPlatform::kRefreshLifetime + 1s;
  late.platform.keep_sessions(saved, [](const std::string&) {});
  EXPECT_EQ(late.send("POST", "/v1/auth/refresh", R"({"refreshToken":")" + renewed_refresh + R"("})").status, 401);
}

TEST(DemoPlatform, LibraryAndProfileNeedTheToken) {
  Fixture f;
  EXPECT_EQ(f.send("GET", "/v1/launcher/library").status, 401);
  // A made-up token is refused with the same status as no token at all.
  EXPECT_EQ(f.send("GET", "/v1/launcher/library", {}, "not-a-token").status, 401);
  const std::string token = f.access_token();
  const Reply library = f.send("GET", "/v1/launcher/library", {}, token);
  ASSERT_EQ(library.status, 200);
  auto read = records::deserialize_product_library(library.body);
  ASSERT_TRUE(read.has_value()) << library.body;
  ASSERT_EQ(read->products.size(), 1u);
  EXPECT_EQ(read->products[0].product_key, "corvane-overlay");

  auto profile = f.workspace(R"({"operation":"profile"})", token);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(std::get<records::ProfileResponse>(*profile).email, kEmail);
  // The result alone says only that the request failed, so the status is asked for to show that
  // the missing token was the reason.
  int status = 0;
  EXPECT_FALSE(f.workspace(R"({"operation":"profile"})", "", &status));
  EXPECT_EQ(status, 401);
}

TEST(DemoPlatform, TicketsFollowVersionsAndClosing) {
  Fixture f;
  const std::string token = f.access_token();
  auto open = f.workspace(R"({"operation":"list","status":"open"})", token);
  ASSERT_TRUE(open.has_value());
  const auto seeded = std::get<records::TicketListResponse>(*open).tickets;
  ASSERT_FALSE(seeded.empty());
  EXPECT_TRUE(f.workspace(R"({"operation":"issueRead","ticketId":")" + seeded[0].ticket_id + R"("})", token));

  // The request id names one write. It is fixed here so that the same create can be sent twice and
  // recognised.
  const std::string create_id = "01890a5d-ac96-774b-bcce-b302099a8057";
  const std::string create = R"({"operation":"create","requestId":")" + create_id +
                             R"(","subject":"Hello","category":"general","message":"First words"})";
  auto created = f.workspace(create, token);
  ASSERT_TRUE(created.has_value());
  const std::string id = std::get<records::TicketChangeResponse>(*created).ticket_id;
  // The same write sent again is the same ticket, not a second one.
  auto again = f.workspace(create, token);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::get<records::TicketChangeResponse>(*again).ticket_id, id);

  // Sends a reply or a close for the created ticket. The caller names the version it believes the
  // ticket has and gives a fresh request id each time, since a repeated id would be taken for the
  // same write and not tested as a new one.
  auto write = [&](std::string_view operation, int version, std::string_view request_id, int* status) {
    std::string text = R"({"operation":")" + std::string(operation) + R"(","ticketId":")" + id +
                       R"(","requestId":")" + std::string(request_id) +
                       R"(","expectedVersion":)" + std::to_string(version);
    // The JSON is left open until here, because only a reply carries a message; the last brace is
    // added when it is sent.
    if (operation == "reply") text += R"(,"message":"More words")";
    return f.workspace(text + "}", token, status);
  };
  int status = 0;
  // The new ticket is at version 1, so this reply fits and moves it on to 2. The next reply still
  // names version 1 and is refused as a conflict, although its request id is new.
  EXPECT_TRUE(write("reply", 1, "01890a5d-ac96-774b-8cce-b302099a8001", &status));
  EXPECT_FALSE(write("reply", 1, "01890a5d-ac96-774b-8cce-b302099a8002", &status));
  EXPECT_EQ(status, 409);
  EXPECT_TRUE(write("close", 2, "01890a5d-ac96-774b-8cce-b302099a8003", &status));
  // The close was accepted at version 2, so 3 is the number that follows it. The version is
  // therefore not what is wrong here: the reply is refused because the ticket is closed.
  EXPECT_FALSE(write("reply", 3, "01890a5d-ac96-774b-8cce-b302099a8004", &status));
  EXPECT_EQ(status, 409);

  auto read = f.workspace(R"({"operation":"read","ticketId":")" + id + R"("})", token);
  ASSERT_TRUE(read.has_value());
  const auto& ticket = std::get<records::TicketReadResponse>(*read);
  EXPECT_EQ(ticket.ticket.status, records::TicketStatus::Closed);
  // The two are the opening message and the one accepted reply. The repeated create and the
  // refused replies left nothing behind.
  EXPECT_EQ(ticket.messages.size(), 2u);
  // The id is well formed and so passes the request's own validation, but no ticket has it: the
  // platform must answer 404.
  EXPECT_FALSE(f.workspace(R"({"operation":"read","ticketId":"0f8fad5b-d9cb-469f-a165-70867728950e"})", token,
                           &status));
  EXPECT_EQ(status, 404);
}

TEST(DemoPlatform, ReportsStopAtTheDailyLimitUntilTheDayHasPassed) {
  Fixture f;
  // The day passes in hours, longer than an access token lasts: each report signs in afresh.
  auto report = [&](int n) {
    // The number becomes the request id, so the same n means the same report sent again and a new
    // n means a new report.
    return f.send("POST", "/v1/launcher/support-reports",
                  R"({"report":{"kind":"manual"},"requestId":"req-)" + std::to_string(n) + R"("})", f.access_token());
  };
  std::string first_ticket;
  // The reports go in one hour apart, at 0 h, 1 h and so on, and the clock stands one hour after
  // the last when the loop ends. The 14 h expected below fits a limit of ten: 24 - 10 = 14.
  // Changing the limit means changing that number.
  for (int n = 0; n < DemoPlatform::kDailyReportLimit; ++n) {
    const Reply sent = report(n);
    ASSERT_EQ(sent.status, 200) << n;
    auto receipt = records::deserialize_report_receipt(sent.body);
    ASSERT_TRUE(receipt && records::report_ticket_id_check(*receipt)) << sent.body;
    if (n == 0) first_ticket = receipt->ticket_id;
    f.now += 1h;
  }
  // A report sent again is the one already received, and does not count.
  EXPECT_EQ(records::deserialize_report_receipt(report(0).body)->ticket_id, first_ticket);

  const Reply limited = report(99);
  ASSERT_EQ(limited.status, 429);
  auto envelope = records::deserialize_api_error_envelope(limited.body);
  ASSERT_TRUE(envelope.has_value());
  // The first report leaves the day 14 h from now.
  EXPECT_EQ(records::report_daily_limit_details(*envelope), std::optional<std::uint32_t>(14 * 3600));

  // The clock now stands exactly 24 h after the first report, which no longer counts, while the
  // second is only 23 h old. One place is free: report 99, refused before, takes it under the same
  // request id, and report 100 is refused again.
  f.now += 14h;
  EXPECT_EQ(report(99).status, 200);
  EXPECT_EQ(report(100).status, 429);
  EXPECT_EQ(f.send("POST", "/v1/launcher/support-reports", R"({"report":{},"requestId":"x"})").status, 401);
}

TEST(DemoPlatform, HeartbeatsWithAndWithoutSession) {
  Fixture f;
  // Builds a complete heartbeat in which only the running flag and the token vary. Without a token
  // it counts as a visitor who is not signed in.
  auto beat = [&](bool running, const std::string& token) {
    return f.send("POST", "/v1/activity/heartbeat",
                  R"({"schemaVersion":1,"visitorId":"v","source":"launcher","location":"launcher","productRunning":)" +
                      std::string(running ? "true" : "false") + R"(,"launcherVersion":"0.2.67"})",
                  token);
  };
  const Reply anonymous = beat(false, "");
  EXPECT_EQ(anonymous.status, 204);
  EXPECT_TRUE(anonymous.body.empty());
  EXPECT_EQ(beat(true, f.access_token()).status, 204);
  // A token that is sent but unknown is refused, not quietly counted as a heartbeat without a
  // session.
  EXPECT_EQ(beat(true, "stale-token").status, 401);
  EXPECT_EQ(f.send("POST", "/v1/activity/heartbeat", R"({"schemaVersion":1})").status, 400);
  const auto seen = f.platform.heartbeats();
  // Four were sent and two are kept, in order of arrival: the one with the unknown token and the
  // one with missing fields leave no record.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].signed_in);
  EXPECT_TRUE(seen[1].signed_in && seen[1].product_running);
}

TEST(DemoPlatform, UnknownRequestsAreRefusedPlainly) {
  Fixture f;
  EXPECT_EQ(f.send("GET", "/nothing/here").status, 404);
  // The path exists and only the method is wrong, hence 405 here and 404 for the unknown path
  // above.
  EXPECT_EQ(f.send("DELETE", "/v1/auth/login").status, 405);
  EXPECT_EQ(f.send("POST", "/v1/auth/login", "not json").status, 400);
  f.platform.serve_file("/feed.json", "application/json", "{}");
  // The file was registered without a query, so the part from the question mark on must not take
  // part in the lookup. No token is needed for it either.
  const Reply file = f.send("GET", "/feed.json?x=1");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "{}");
}

// The demo's account and keys survive a restart, stay private to the user, and a damaged file
// is reported rather than replaced (a launcher built against the old keys would stop trusting
// the demo's releases without a word).
TEST(DemoState, MadeOnceThenReadBack) {
  testing::TempHome home;
  const auto folder = home.root() / "demo";
  const DemoState first = load_or_create_demo_state(folder);
  EXPECT_EQ(first.account.email, kDemoEmail);
  EXPECT_GE(first.account.password.size(), 16u);
  struct stat info {};
  ASSERT_EQ(::stat((folder / "state.json").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const DemoState again = load_or_create_demo_state(folder);
  EXPECT_EQ(again.account.password, first.account.password);
  // The keys are compared by their public halves, which can only agree if the same key pair was
  // read back.
  EXPECT_EQ(again.manifest_key.public_point(), first.manifest_key.public_point());
  EXPECT_EQ(again.artifact_key.public_key_file(), first.artifact_key.public_key_file());
  // A second folder gets a password of its own, which shows that the first was made for its folder
  // and is not a constant.
  EXPECT_NE(load_or_create_demo_state(home.root() / "other").account.password, first.account.password);

  // The text is valid JSON but lacks the password and the keys, so parsing alone would not catch
  // it. This step comes last because it destroys the state that the checks above read back.
  std::ofstream(folder / "state.json", std::ios::trunc) << R"({"email":"x"})";
  EXPECT_THROW(load_or_create_demo_state(folder), std::runtime_error);
}

// The published release passes every check a launcher holding the demo's values makes: the feed
// carries the manifest, the manifest key signed it, the artifact key signed the artifact, the
// artifact's address lies below the download base, and the catalog lists exactly that build.
TEST(DemoRelease, TrustedByTheDemoValuesOnly) {
  testing::TempHome home;
  const DemoState state = load_or_create_demo_state(home.root() / "demo");
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the E of ELF would become part of the escape.
  const std::string overlay = "\x7f" "ELF demo overlay bytes";
  const std::string base = "https://127.0.0.1:4443";
  const DemoRelease release = make_demo_release(state, overlay, base);

  const records::JsonValue root = records::parse_json_value(release.feed).value();
  const auto& platform = *root.find("platforms")->find("linux-x86_64");
  const auto manifest = update::release_manifest_from_feed(root.find("version")->string(),
                                                           platform.find("signature")->string(), root);
  ASSERT_TRUE(manifest.has_value()) << release.feed;
  EXPECT_TRUE(update::release_manifest_supported(*manifest));

  update::ManifestKey key;
  // Two hex digits make a byte, so 130 digits stand for 65 bytes. Byte i is read from characters
  // 2i and 2i + 1, byte 3 for example from characters 6 and 7.
  ASSERT_EQ(release.manifest_key_point.size(), 130u);
  for (std::size_t i = 0; i < key.point.size(); ++i)
    key.point[i] = static_cast<std::uint8_t>(std::stoul(release.manifest_key_point.substr(2 * i, 2), nullptr, 16));
  key.key_id = release.manifest_key_id;
  EXPECT_TRUE(update::release_manifest_verify_signature(*manifest, key));
  // The same manifest must fail under the official key, which shows that the check above depended
  // on the demo's key.
  EXPECT_FALSE(update::release_manifest_verify_signature(*manifest, update::official_manifest_key()));

  const auto source = update::build_release_source(base + std::string(kDemoFeedPath), base + std::string(kDemoArtifactFolder),
                                                   release.artifact_public_key, update::kMaxArtifactBytes);
  ASSERT_TRUE(source.has_value());
  const auto url = update::artifact_download_url(*source, *manifest);
  ASSERT_TRUE(url.has_value());
  // The address built by the launcher's code must equal both the one written in the feed and the
  // path under which the release offers its artifact. If they drifted apart, the download would
  // ask for a path that is not served.
  EXPECT_EQ(url->serialize(), platform.find("url")->string());
  EXPECT_EQ(url->serialize(), base + release.artifact_path);
  // The reader wants bytes and the artifact is held as text; this is a view and not a copy, so
  // release has to outlive it.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(release.artifact.data());
  EXPECT_TRUE(update::verify_artifact_bytes(*source, *manifest, {bytes, release.artifact.size()}));

  const auto products = catalog::parse_catalog(release.catalog);
  ASSERT_TRUE(products.has_value()) << release.catalog;
  // The digest comes from the signed manifest and not from the catalog, so this ties the two
  // documents to the same build.
  EXPECT_TRUE(update::catalog_build_digest_matches(*products, "corvane-overlay", std::string(kDemoReleaseVersion),
                                                   manifest->artifact.sha256));
  const auto& build = (*products)[0].builds[0];
  // Filled with the catalog's own text and values for this build, as a launcher made for this
  // release would hold them; the official build must then be found.
  const catalog::BuiltInCatalog built{release.catalog, build.executable_sha256, build.overlay_git_sha};
  EXPECT_TRUE(catalog::expected_official_build((*products)[0], built).has_value());
}

// Started again over its folder, the platform publishes the very release it published before
// (another address, the same manifest): a launcher that published it and was ended before its
// health check decided is offered the release it installed, and finishes the check. Another
// overlay program is another release, signed anew.
TEST(DemoRelease, TheSameReleaseAtEveryStart) {
  testing::TempHome home;
  const auto folder = home.root() / "demo";
  const std::string overlay = "\x7f" "ELF demo overlay bytes";
  // Stands for one start of the platform: it loads the state from the folder again, makes the
  // release, checks its signature and returns the manifest. Nothing but the folder carries over
  // from one call to the next.
  const auto published = [&](const std::string& program, const std::string& base) {
    const DemoRelease release = make_demo_release(load_or_create_demo_state(folder), program, base, folder);
    const records::JsonValue root = records::parse_json_value(release.feed).value();
    const auto& platform = *root.find("platforms")->find("linux-x86_64");
    auto manifest = update::release_manifest_from_feed(root.find("version")->string(),
                                                       platform.find("signature")->string(), root);
    update::ManifestKey key;
    for (std::size_t i = 0; i < key.point.size(); ++i)
      key.point[i] = static_cast<std::uint8_t>(std::stoul(release.manifest_key_point.substr(2 * i, 2), nullptr, 16));
    key.key_id = release.manifest_key_id;
    EXPECT_TRUE(manifest && update::release_manifest_verify_signature(*manifest, key)) << release.feed;
    // A manifest that could not be read has already been recorded as a failure, so an empty one is
    // returned to let the comparisons go on.
    return manifest.value_or(records::ReleaseManifest{});
  };
  const records::ReleaseManifest first = published(overlay, "https://127.0.0.1:4443");
  // Only the port differs from the first start, so the address must not enter the manifest.
  EXPECT_EQ(published(overlay, "https://127.0.0.1:5553"), first);
  // Same folder and address as the start before, but a program seven bytes longer: the release
  // kept in the folder must not be used again, so both digest and signature change.
  const records::ReleaseManifest other = published(overlay + " padded", "https://127.0.0.1:5553");
  EXPECT_NE(other.artifact.sha256, first.artifact.sha256);
  EXPECT_NE(other.manifest_signature, first.manifest_signature);
}

}  // namespace
}  // namespace zel::demo
