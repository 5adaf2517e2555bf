/*
 * Runs launcher commands through dispatch_command by name, JSON argument text and window label,
 * and checks the JSON that comes back, mostly character by character. Dispatching holds the
 * service registry, the worker runtime and the host, and its call() blocks until the command has
 * answered. A test first places the services it needs in managed_ and, where wanted, sets a window
 * or exit callback on host_, because a command whose service is absent answers with an error.
 * DispatcherTest uses local services only, while SignedInDispatchTest adds a signed-in launcher
 * talking to a fake platform. Refusals are checked along with their side effects: recorded window
 * calls, lifecycle state and requests sent.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "account_workspace/signed_in_fixture.h"
#include "catalog/catalog_service.h"
#include "core/clock.h"
#include "lib/runtime_placement.h"
#include "os/file_system.h"
#include "process/config_home.h"
#include "recovery/product_recovery.h"
#include "self_update/self_update_service.h"
#include "self_update/served_launcher_update.h"
#include "support/eventually.h"
#include "state/launcher_app_state.h"
#include "support/temp_home.h"
#include "support_report/support_reports.h"
#include "update_runtime/update_runtime.h"


namespace zel::lib {
namespace {

// Stands in for the real window by noting each action as a word, in order, and reporting success.
// A test can then prove both that an action arrived and that a refused one did not.
class FakeWindow : public LauncherWindow {
 public:
  bool minimize() override { return record("minimize"); }
  bool close() override { return record("close"); }
  bool start_dragging() override { return record("start_dragging"); }
  bool toggle_maximize() override { return record("toggle_maximize"); }
  // Records the link's own word from kLauncherLinkWords, so a supportErrors link shows up in calls
  // as "supportErrors".
  bool open_link(LauncherLink target) override { return record(std::string(kLauncherLinkWords.to_string(target))); }
  bool open_folder(const std::filesystem::path& folder) override { return record("folder " + folder.string()); }
  // A question rather than an action, so it is not recorded; the close action test relies on this
  // when it expects calls to stay empty.
  bool closing_hides() override { return tray_host; }

  std::vector<std::string> calls;
  // What closing_hides() answers. Tests flip it to play a desktop with or without a tray.
  bool tray_host = true;

 private:
  bool record(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

// The dispatcher with its async workers and no window: one call at a time, waiting for the
// answer. Each fixture places the services its commands need.
class Dispatching {
 protected:
  // Dispatches one call and waits for its answer; none when the name is not handled.
  std::optional<CommandAnswer> call(std::string_view name, std::string_view args, std::string_view label = "launcher") {
    // The args must be valid JSON, since the parsed document is dereferenced right after this
    // check. Tests of bad arguments therefore use well-formed JSON with wrong content.
    auto document = records::JsonDocument::parse(args);
    EXPECT_TRUE(document.has_value());
    // The call takes shared ownership of the document along with its root, so the document lives
    // for as long as a worker still holds the call.
    auto shared = std::make_shared<const records::JsonDocument>(std::move(*document));
    // A std::promise can only be moved; holding it by shared pointer keeps the callback below
    // copyable. A command must answer once, as a second set_value would throw.
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answered->get_future();
    CommandCall call{std::string(name), shared, shared->root(), std::string(label),
                     [answered](CommandAnswer answer) { answered->set_value(std::move(answer)); }};
    // False means that no command has this name. The return has to come before the wait, because
    // no answer will follow.
    if (!dispatch_command(host_, std::move(call))) return std::nullopt;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  // Expects the command to fail and returns its error as raw JSON, so a string error keeps its
  // quotes: "unavailable" is compared with them included. With no answer at all the check fails
  // and the result is an empty string.
  std::string error_of(std::string_view name, std::string_view args, std::string_view label = "launcher") {
    const auto answer = call(name, args, label);
    EXPECT_TRUE(answer && !answer->ok) << name << " " << args;
    return answer ? answer->json : std::string();
  }

  // The services that commands look up. It is declared before host_, which is built from it, and
  // members are destroyed in reverse order, so it also outlives the host and the runtime.
  state::ManagedState managed_;
  // Room on the blocking pool for a long-lived service task beside the commands' own jobs.
  Runtime runtime_{2, 2};
  // Starts without a window or an exit callback. Tests that need them assign host_.window and
  // host_.request_exit before making the call.
  CommandHost host_{managed_, runtime_, nullptr, nullptr};
};

// A runtime without a managed root, as the launcher runs when updates are switched off.
std::shared_ptr<update::UpdateRuntime> disabled_runtime() {
  // The fallback carries a fixed status, which is why updater_status answers {"status":"disabled"}
  // in the tests that place this runtime.
  return update::UpdateRuntime::fallback(SystemClock::instance(),
                                         update::update_status_plain(update::UpdateStatusKind::Disabled));
}

// Places just the app state and the lifecycle service. The update runtime, catalog, reports and
// window stay absent until a test adds them, and the test on missing services depends on that.
class DispatcherTest : public ::testing::Test, protected Dispatching {
 protected:
  DispatcherTest() {
    managed_.manage(std::make_shared<state::LauncherAppState>());
    lifecycle_ = process::LifecycleService::create(
        std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                                     process::config_home(), std::nullopt),
        SystemClock::instance());
    managed_.manage(lifecycle_);
  }

  // Members are built before the constructor body runs, so the temporary home is already in place
  // when the body asks for process::config_home().
  testing::TempHome home_;
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  // The same instance that managed_ holds, kept here so tests can set its state directly and read
  // snapshots without going through a command.
  std::shared_ptr<process::LifecycleService> lifecycle_;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Wrong case at the start, wrong case at the end and a mere prefix: none of them may fall
  // through to updater_status.
  EXPECT_EQ(call("Updater_status", "{}"), std::nullopt);
  EXPECT_EQ(call("updater_statuS", "{}"), std::nullopt);
  EXPECT_EQ(call("updater", "{}"), std::nullopt);
  EXPECT_EQ(not_found_text("Updater_status"), "Command Updater_status not found");
  // Only tests that an answer came, not that it was a success: no update runtime is placed here,
  // and an error answer still shows that the name was handled.
  EXPECT_TRUE(call("updater_status", "{}"));
}

TEST_F(DispatcherTest, ArgumentErrorsNameKeyAndCommandAndNeverQuoteTheValue) {
  // The error is itself a JSON string, so the expected text begins and ends with a quote inside
  // the raw literal.
  EXPECT_EQ(error_of("lifecycle_set_autostart", "{}"),
            R"("invalid args `enabled` for command `lifecycle_set_autostart`: )"
            R"(command lifecycle_set_autostart missing required key enabled")");
  // The value is a marker that can be searched for. The error may name the key and the command,
  // but must not repeat what the caller sent.
  const std::string wrong_type = error_of("lifecycle_set_autostart", R"({"enabled":"yes-secret"})");
  EXPECT_TRUE(wrong_type.starts_with(R"("invalid args `enabled` for command `lifecycle_set_autostart`: )"));
  EXPECT_EQ(wrong_type.find("yes-secret"), std::string::npos);

  // An extra top-level key is ignored.
  EXPECT_TRUE(call("lifecycle_set_dota_autostart", R"({"enabled":true,"extra":1})")->ok);
}

TEST_F(DispatcherTest, ServicesAreReadBeforeArguments) {
  // Both things are wrong here: no runtime is placed and "bad" is not a number. Naming `runtime`
  // in the error proves that the service lookup comes first.
  const std::string missing = error_of("updater_defer", R"({"expectedReleaseSequence":"bad"})");
  EXPECT_NE(missing.find("`runtime`"), std::string::npos);
  EXPECT_NE(missing.find("updater_defer"), std::string::npos);
  EXPECT_NE(error_of("launcher_window_minimize", "{}").find("`window`"), std::string::npos);
  EXPECT_NE(error_of("catalog_initialize", "{}").find("`state`"), std::string::npos);
  EXPECT_NE(error_of("launcher_cancel_support_report", "{}").find("`reports`"), std::string::npos);
}

TEST_F(DispatcherTest, CatalogCommandsAnswerTheServicesResult) {
  managed_.manage(catalog::CatalogService::create(
      {os::LinuxFileSystem::instance(), SystemClock::instance(), catalog::built_in_catalog(),
       [] { return Result<storage::KeyValue, storage::KeyStoreError>(unexpected(storage::KeyStoreError::NotFound)); }}));
  const std::string not_discovered =
      R"({"status":"ready","products":[{"productKey":"corvane-overlay","displayName":"Corvane Overlay",)"
      R"("availability":"notDiscovered","buildVersion":null,"canSelectInstall":true,"canLaunch":false}]})";
  EXPECT_EQ(call("catalog_initialize", "{}")->json, not_discovered);
  // Without a window there is no dialog to show: the install stays as it was.
  EXPECT_EQ(call("catalog_select_install", "{}")->json, not_discovered);
  // A window with another label gets a fixed status in place of the product list.
  EXPECT_EQ(call("catalog_select_install", "{}", "other")->json, R"({"status":"denied"})");
}

TEST_F(DispatcherTest, UnsignedAndRecordArgumentsReadStrictly) {
  update_runtime_place(managed_, disabled_runtime());
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view error;  // empty: the argument was read
  };
  // Numbers are not converted: 12.0 is refused although it is whole, and so is "12", while
  // 18446744073709551615, the largest u64, is read. A record may come as an object or as an array
  // in field order, so ["corvane-overlay",7,3] works and two elements are too few. Unknown keys
  // inside a record are refused, unlike extra keys at the top level.
  const Case cases[] = {
      {"updater_defer", R"({"expectedReleaseSequence":12.0})", "invalid type: floating point, expected u64"},
      {"updater_defer", R"({"expectedReleaseSequence":-1})", "invalid value: integer, expected u64"},
      {"updater_defer", R"({"expectedReleaseSequence":"12"})", "invalid type: string, expected u64"},
      {"updater_confirm", R"({"expectedReleaseSequence":18446744073709551615})", ""},
      {"managed_product_cancel", R"({"request":["corvane-overlay",7,3]})", ""},
      {"managed_product_cancel", R"({"request":{"productKey":"corvane-overlay","releaseSequence":7,)"
                                 R"("jobGeneration":3,"extra":1}})", "unknown field"},
      {"managed_product_resume", R"({"request":["corvane-overlay",7]})", "struct ManagedJobRequest with 3 elements"},
      {"product_recovery", R"({"request":{"productKey":"corvane-overlay","operation":{"action":"list"}}})", ""},
      {"product_recovery", R"({"request":{"productKey":"corvane-overlay","operation":{"action":"Verify"}}})",
       "unknown variant"},
      {"product_recovery",
       R"({"request":{"productKey":"corvane-overlay","operation":{"action":"list","backupId":"a"}}})",
       "unknown field"},
  };
  for (const Case& c : cases) {
    // Rows with good arguments must fail as well, because the runtime is disabled. What tells them
    // apart is the text: {"action":"list"} gets past reading and ends in "unavailable", without
    // the "invalid args" prefix.
    const std::string error = error_of(c.command, c.args);
    const std::string prefix = "\"invalid args `";
    if (c.error.empty()) {
      EXPECT_FALSE(error.starts_with(prefix)) << c.args << " " << error;
    } else {
      EXPECT_TRUE(error.starts_with(prefix)) << c.args << " " << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.args << " " << error;
    }
  }
  EXPECT_EQ(error_of("managed_product_read", "{}"),
            R"("invalid args `request` for command `managed_product_read`: )"
            R"(command managed_product_read missing required key request")");
}

TEST_F(DispatcherTest, UpdateCommandsAnswerTheRuntime) {
  update_runtime_place(managed_, disabled_runtime());
  EXPECT_EQ(call("updater_status", "{}")->json, R"({"status":"disabled"})");
  EXPECT_TRUE(call("updater_status", "{}")->ok);
  const std::string read = R"({"request":{"productKey":"corvane-overlay"}})";
  const auto view = call("managed_product_read", read);
  ASSERT_TRUE(view && view->ok);
  // Compares only up to the runtime's revision, so the test does not depend on that number or on
  // what follows it.
  EXPECT_TRUE(view->json.starts_with(
      R"({"productKey":"corvane-overlay","detail":{"available":false,"installedVersion":null,)"
      R"("update":{"status":"disabled"},"job":null,"canPrepare":false,"canCancel":false,"canResume":false,)"
      R"("cancelRequested":false,"originalUnknown":false},"runtime":{"revision":)"))
      << view->json;
  // This key is left out altogether, whereas installedVersion and job are present as null.
  EXPECT_EQ(view->json.find("overlayDisplay"), std::string::npos);
  // Without a managed root nothing else is possible; every refusal reads the same.
  const std::string job = R"({"request":{"productKey":"corvane-overlay","releaseSequence":7,"jobGeneration":3}})";
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"updater_defer", R"({"expectedReleaseSequence":7})"},
           {"updater_confirm", R"({"expectedReleaseSequence":7})"},
           {"updater_check", "{}"},
           {"managed_product_cancel", job},
           {"managed_product_resume", job},
           {"managed_product_folder", read}}) {
    EXPECT_EQ(error_of(command, args), R"("unavailable")") << command;
  }
  // Both commands get the same args; updater_status takes none and ignores the extra top-level
  // key. Any label other than the launcher's is refused here with an error.
  for (const std::string command : {"updater_status", "managed_product_read"})
    EXPECT_EQ(error_of(command, read, "overlay"), R"("unavailable")") << command;
}

TEST_F(DispatcherTest, AnotherWindowGetsTheFixedAnswerAndChangesNothing) {
  host_.window = window_;
  // Dota running plus a begun launch puts the overlay in Starting. That gives
  // lifecycle_stop_overlay something to change, so a refusal that leaked through would show in the
  // last snapshot.
  lifecycle_->set_dota_status(process::DotaStatus::Running);
  ASSERT_TRUE(lifecycle_->begin_overlay_launch({process::LaunchKind::Manual}));
  struct Case {
    std::string_view command;
    std::string_view args;
    bool ok;
    std::string_view json;
  };
  // The refusal's shape belongs to the command. Some answer successfully with a status such as
  // denied or authRequired, others fail with null, and the workspace fails with a code object, so
  // ok and json are both checked.
  const Case cases[] = {
      {"launcher_logout", "{}", true, R"({"status":"denied"})"},
      {"launcher_initialize", "{}", true, R"({"status":"denied"})"},
      {"product_library_read", "{}", true, R"({"status":"authRequired"})"},
      {"lifecycle_stop_overlay", "{}", false, "null"},
      {"lifecycle_set_autostart", R"({"enabled":true})", false, "null"},
      {"lifecycle_get_dota_autostart", "{}", false, "null"},
      {"launcher_window_close", "{}", false, "null"},
      {"launcher_open_link", R"({"target":"help"})", false, "null"},
      {"launcher_account_workspace", R"({"request":{"operation":"profile"}})", false, R"({"code":"invalidRequest"})"},
  };
  for (const Case& c : cases) {
    const auto answer = call(c.command, c.args, "launcher-preview");
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ(answer->ok, c.ok) << c.command;
    EXPECT_EQ(answer->json, c.json) << c.command;
  }
  // The close and help rows would have left entries here had they reached the window.
  EXPECT_TRUE(window_->calls.empty());
  EXPECT_EQ(lifecycle_->lifecycle_snapshot().overlay_status, process::OverlayStatus::Starting);
  // An argument error still wins over the caller check.
  EXPECT_TRUE(error_of("lifecycle_set_autostart", "{}", "other").starts_with("\"invalid args"));
}

TEST_F(DispatcherTest, LauncherUpdateCommandsAnswerSnapshotsOrUnavailable) {
  host_.window = window_;
  bool exit_requested = false;
  host_.request_exit = [&](int) { exit_requested = true; };
  // The false switches updates off, which gives the fixed "disabled" snapshot and makes each
  // action below unavailable.
  managed_.manage(self_update::SelfUpdateService::start(runtime_, false, lifecycle_, {}));
  const auto status = call("launcher_update_status", "{}");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok);
  EXPECT_EQ(status->json, R"({"status":"disabled","required":false,"automatic":false})");
  // An action can be a bare string or a one-key object with null, so install is tried in both
  // forms. All must be read as valid and then refused, not rejected as arguments.
  for (std::string_view action : {R"("check")", R"("download")", R"("install")", R"({"install":null})"})
    EXPECT_EQ(error_of("launcher_update_action", R"({"action":)" + std::string(action) + "}"), R"("unavailable")")
        << action;
  EXPECT_EQ(error_of("launcher_update_status", "{}", "launcher-preview"), R"("unavailable")");
  EXPECT_EQ(error_of("launcher_update_action", R"({"action":"check"})", "launcher-preview"), R"("unavailable")");
  const std::string unknown = error_of("launcher_update_action", R"({"action":"restart"})");
  EXPECT_TRUE(unknown.starts_with(R"("invalid args `action` for command `launcher_update_action`)")) << unknown;
  // The error for an unknown action lists the accepted names.
  for (std::string_view variant : {"`check`", "`download`", "`install`"})
    EXPECT_NE(unknown.find(variant), std::string::npos) << unknown;
  EXPECT_FALSE(exit_requested);
}

TEST_F(DispatcherTest, InstallingAReadyLauncherUpdateAsksTheApplicationToExit) {
  testing::FakePlatform platform;
  testing::ServedLauncherUpdate served(platform);
  // The literal is split because a hex escape takes as many hex digits as follow: "\x7fELF" in one
  // piece would read the E as part of the escape. The result is 4 + 3000 = 3004 bytes.
  const std::string installer = std::string("\x7f" "ELF") + std::string(3000, 'i');
  served.offer(installer, testing::Reply::text(200, installer));
  host_.window = window_;
  std::promise<int> exit_code;
  // Setting the promise a second time would throw, so the exit may be requested only once.
  host_.request_exit = [&](int code) { exit_code.set_value(code); };
  lifecycle_->set_dota_status(process::DotaStatus::Running);
  // Kept in a local as well as in managed_, since the test has to call shutdown() on it at the
  // end.
  auto updater = self_update::SelfUpdateService::start(runtime_, true, lifecycle_, served.config());
  managed_.manage(updater);
  // The service moves on in the background, so the status is polled. The closing quote in the
  // prefix makes the match cover the whole status word.
  const auto status_is = [&](std::string_view status) {
    return testing::eventually([&] {
      const auto answer = call("launcher_update_status", "{}");
      return answer && answer->json.starts_with(R"({"status":")" + std::string(status) + "\"");
    });
  };
  ASSERT_TRUE(status_is("available"));
  // The command answers as soon as the download has begun, so the test must wait for "ready"
  // before it asks to install.
  EXPECT_EQ(call("launcher_update_action", R"({"action":"download"})")->json,
            R"({"status":"downloading","required":true,"automatic":true,"version":"0.3.0"})");
  ASSERT_TRUE(status_is("ready"));
  // A ready required update blocks overlay launches, even while Dota is reported as running.
  EXPECT_FALSE(lifecycle_->lifecycle_snapshot().can_request_launch);

  const auto installing = call("launcher_update_action", R"({"action":"install"})");
  ASSERT_TRUE(installing && installing->ok);
  EXPECT_EQ(installing->json,
            R"({"status":"installing","required":true,"automatic":true,"version":"0.3.0","progress":100})");
  // Blocks until the exit callback has run, then checks for a normal exit code of 0.
  EXPECT_EQ(exit_code.get_future().get(), 0);
  // Installing has already begun, so asking again is refused and the exit is not requested twice.
  EXPECT_EQ(error_of("launcher_update_action", R"({"action":"install"})"), R"("unavailable")");
  // Shutdown hands over the prepared installer. The outer check is for the call's success, the
  // inner one for an installer being there; its size must match the 3004 bytes served.
  auto prepared = updater->shutdown();
  ASSERT_TRUE(prepared && *prepared);
  EXPECT_EQ((*prepared)->bytes.size(), installer.size());
}

TEST_F(DispatcherTest, WindowCommandsAndLinksReachTheWindow) {
  host_.window = window_;
  EXPECT_EQ(call("launcher_window_minimize", "{}")->json, "null");
  // Like actions, link targets may be written as a one-key object with null, and they are
  // case-sensitive, so "Help" below is unknown.
  EXPECT_TRUE(call("launcher_open_link", R"({"target":{"supportErrors":null}})")->ok);
  EXPECT_NE(error_of("launcher_open_link", R"({"target":"Help"})").find("unknown variant"), std::string::npos);
  EXPECT_NE(error_of("launcher_open_link", R"({"target":3})").find("string or map"), std::string::npos);
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"minimize", "supportErrors"}));
  // The app folder is the runtime's: without a managed root there is none to open.
  update_runtime_place(managed_, disabled_runtime());
  EXPECT_EQ(error_of("launcher_open_link", R"({"target":"appFolder"})"), "null");
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"minimize", "supportErrors"}));
}

// Its two answers are the interface's samples (tests/contract/records.json).
TEST_F(DispatcherTest, TheCloseActionSaysWhatClosingDoesOnThisDesktop) {
  std::ifstream file(ZEL_CONTRACT_DIR "/records.json");
  std::stringstream text;
  text << file.rdbuf();
  // The samples are an ordered pair, the hiding answer first and the exiting one second, so the
  // two calls below must keep that order.
  const auto samples = nlohmann::json::parse(text.str())["windowCloseAction"];
  host_.window = window_;
  const std::string hide = call("launcher_window_close_action", "{}")->json;
  window_->tray_host = false;
  const std::string exit = call("launcher_window_close_action", "{}")->json;
  // Compared as parsed JSON, so spacing in the sample file does not matter.
  EXPECT_EQ(nlohmann::json::array({nlohmann::json::parse(hide), nlohmann::json::parse(exit)}), samples);
  EXPECT_EQ(hide, R"("hide")");
  EXPECT_EQ(error_of("launcher_window_close_action", "{}", "other"), "null");
  EXPECT_TRUE(window_->calls.empty());
}

TEST_F(DispatcherTest, LifecycleCommandsAnswerSnapshotsAndFlags) {
  const auto stopped = call("lifecycle_stop_overlay", "{}");
  EXPECT_TRUE(stopped->ok);
  // The expected text comes from the service's own writer and a snapshot taken after the command,
  // so this checks that the command passes the snapshot on unchanged rather than the format
  // itself.
  EXPECT_EQ(stopped->json, *process::write_lifecycle_snapshot(lifecycle_->lifecycle_snapshot()));
  EXPECT_EQ(call("lifecycle_set_dota_autostart", R"({"enabled":true})")->json, "true");
  EXPECT_EQ(call("lifecycle_get_dota_autostart", "{}")->json, "true");
  // The app state in this fixture was made without an auth service, so there is no session to end
  // and logout answers unavailable.
  EXPECT_EQ(call("launcher_logout", "{}")->json, R"({"status":"unavailable"})");
  EXPECT_EQ(error_of("lifecycle_subscribe", R"({"onStatus":"__CHANNEL__:1"})"),
            R"("invalid args `onStatus` for command `lifecycle_subscribe`: no channels on this bridge")");
}

TEST_F(DispatcherTest, RecoveryWithoutAManagedRootIsUnavailable) {
  // The operation is given in array form, ["list"], which reads the same as {"action":"list"}.
  const std::string list = R"({"request":{"productKey":"corvane-overlay","operation":["list"]}})";
  // Without a runtime placed, the error names the missing service. Once a disabled one is placed,
  // the same request is read and refused as unavailable.
  EXPECT_NE(error_of("product_recovery", list).find("`runtime`"), std::string::npos);
  update_runtime_place(managed_, disabled_runtime());
  EXPECT_EQ(error_of("product_recovery", list), R"("unavailable")");
}

// The commands that call the platform with the session, with a launcher signed in against
// the fake platform through the real sign-in command.
class SignedInDispatchTest : public testing::SignedInTest, protected Dispatching {
 protected:
  // The base fixture's SetUp runs first because auth comes from it, and the app state must be
  // managed before sign_in(), which goes through a command.
  void SetUp() override {
    SignedInTest::SetUp();
    managed_.manage(std::make_shared<state::LauncherAppState>(state::LauncherAppState{auth}));
    sign_in();
  }
};

TEST_F(SignedInDispatchTest, WorkspaceRequestsReachTheWorkspace) {
  fake.route("POST", "/v1/launcher/profile/read", testing::Reply::json(200, R"({"schemaVersion":1,"email":"a@b"})"));
  const auto profile = call("launcher_account_workspace", R"({"request":{"operation":"profile"}})");
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->ok);
  EXPECT_EQ(profile->json, R"({"schemaVersion":1,"email":"a@b"})");

  // Read, but refused by the body's own checks: a ticket id in upper case.
  EXPECT_EQ(error_of("launcher_account_workspace",
                     R"({"request":{"operation":"issueRead","ticketId":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})"),
            R"({"code":"invalidRequest"})");
  // The label is compared exactly: "Launcher" is not "launcher".
  EXPECT_EQ(error_of("launcher_account_workspace", R"({"request":{"operation":"profile"}})", "Launcher"),
            R"({"code":"invalidRequest"})");
  // Only the first profile read reached the platform; both refusals were made locally. The sign-in
  // requests are not part of this count.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SignedInDispatchTest, UnreadableWorkspaceRequestsGetTheArgumentTextWhoeverCalls) {
  const std::string_view prefix = R"("invalid args `request` for command `launcher_account_workspace`: )";
  // The caller is wrong too, yet the argument text wins, so arguments are read before the caller
  // is checked.
  EXPECT_EQ(error_of("launcher_account_workspace", "{}", "other"),
            std::string(prefix) + R"(command launcher_account_workspace missing required key request")");
  // The marker hunter2 sits in a different place each time: as the operation, inside a field of
  // the wrong type, in an unknown field and as the whole request. None of these paths may echo it.
  const std::string_view unreadable[] = {
      R"({"request":{"operation":"hunter2"}})",
      R"({"request":{"operation":"issueRead","ticketId":["hunter2"]}})",
      R"({"request":{"operation":"profile","note":"hunter2"}})",
      R"({"request":"hunter2"})",
  };
  for (const std::string_view args : unreadable) {
    const std::string error = error_of("launcher_account_workspace", args);
    EXPECT_TRUE(error.starts_with(prefix)) << args << " " << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << args << " " << error;
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(SignedInDispatchTest, LibraryReadsReachTheLibrary) {
  fake.route("GET", "/v1/launcher/library", testing::Reply::json(200, R"({"schemaVersion":1,"products":[]})"));
  const auto ready = call("product_library_read", "{}");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ok);
  EXPECT_EQ(ready->json, R"({"status":"ready","library":{"schemaVersion":1,"products":[]}})");

  const auto other = call("product_library_read", "{}", "launcher-preview");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->ok);
  EXPECT_EQ(other->json, R"({"status":"authRequired"})");
  // The refused window caused no second request, and the session it was refused against is still
  // Ready.
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(status(), auth::LauncherAuthStatus::Ready);
}

TEST_F(SignedInDispatchTest, ProblemReportsArePreparedSentAndCancelled) {
  // The signed-in fixture places only the app state, so the reports, the update runtime and the
  // lifecycle service are added before the first report command.
  managed_.manage(std::make_shared<support_report::SupportReports>(clock));
  update_runtime_place(managed_, disabled_runtime());
  managed_.manage(process::LifecycleService::create(
      std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), clock, std::nullopt,
                                                   std::nullopt),
      clock));
  const std::string ticket = R"({"ticketId":"0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b"})";
  fake.route("POST", "/v1/launcher/support-reports", testing::Reply::json(200, ticket));

  EXPECT_EQ(error_of("launcher_prepare_support_report", "{}"),
            R"("invalid args `report` for command `launcher_prepare_support_report`: )"
            R"(command launcher_prepare_support_report missing required key report")");
  // The report travels as a string that holds JSON. "{}" is valid JSON but is refused by the
  // report's own checks.
  EXPECT_EQ(error_of("launcher_prepare_support_report", R"({"report":"{}"})"), R"({"code":"invalidReport"})");

  const auto manual = call("launcher_prepare_manual_support_report", R"({"description":"It closes."})");
  ASSERT_TRUE(manual && manual->ok) << (manual ? manual->json : "");
  const auto prepared = records::JsonDocument::parse(manual->json);
  ASSERT_TRUE(prepared);
  // Send and cancel refer to the prepared report by this id, so it is copied out of the answer and
  // put into the args below.
  const std::string id(prepared->root().find("requestId")->text());
  const std::string args = R"({"requestId":")" + id + R"("})";

  // One set of args serves all three commands, as extra top-level keys are ignored. These refusals
  // must also leave the prepared report alone, since it is sent further down.
  for (const char* command : {"launcher_prepare_manual_support_report", "launcher_send_support_report",
                              "launcher_cancel_support_report"}) {
    const auto other = call(command, R"({"description":"x","requestId":"x"})", "launcher-preview");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->ok) << command;
    EXPECT_EQ(other->json, R"({"code":"authRequired"})") << command;
  }
  // One prepared report is still waiting, so preparing another is a conflict, and that is the
  // answer even though the description is empty.
  EXPECT_EQ(error_of("launcher_prepare_manual_support_report", R"({"description":""})"), R"({"code":"conflict"})");

  const auto sent_report = call("launcher_send_support_report", args);
  ASSERT_TRUE(sent_report && sent_report->ok);
  EXPECT_EQ(sent_report->json, ticket);
  // Cancelling after the send still answers null, but the id is spent: sending it again is stale
  // and makes no request, which keeps the count at one.
  EXPECT_EQ(call("launcher_cancel_support_report", args)->json, "null");
  EXPECT_EQ(error_of("launcher_send_support_report", args), R"({"code":"stale"})");
  EXPECT_EQ(sent().size(), 1u);
}

// The installed version comes from the runtime's care side; a runtime without a managed root has
// none, and the report goes without it. (With an installed build: the core host's product test.)
TEST_F(SignedInDispatchTest, TheManualReportGoesWithoutAVersionWhenNothingIsInstalled) {
  managed_.manage(std::make_shared<support_report::SupportReports>(clock));
  update_runtime_place(managed_, disabled_runtime());
  managed_.manage(process::LifecycleService::create(
      std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), clock, std::nullopt,
                                                   std::nullopt),
      clock));
  const auto manual = call("launcher_prepare_manual_support_report", R"({"description":"It closes."})");
  ASSERT_TRUE(manual && manual->ok) << (manual ? manual->json : "");
  const auto prepared = records::JsonDocument::parse(manual->json);
  ASSERT_TRUE(prepared);
  // The report field is text that contains JSON, so the key is looked for within that text. It
  // must be left out, not written as null.
  const std::string report(prepared->root().find("report")->text());
  EXPECT_EQ(report.find("overlayVersion"), std::string::npos) << report;
}

}  // namespace
}  // namespace zel::lib
