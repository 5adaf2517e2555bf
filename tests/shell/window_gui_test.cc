// The launcher's window under a private Xvfb server: the real binary and the probe build (the
// same run with a test script added to the page) are started as processes and watched through
// their output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "shell/display_session.h"
#include "shell/engine_settings.h"
#include "shell/probe_events.h"
#include "startup/startup_failure.h"
#include "support/waits.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::read_file;
using testing::XvfbServer;
using Clock = std::chrono::steady_clock;

// Generous bounds for a loaded machine; the figures themselves are the benchmark's.
constexpr auto kStartLimit = 60s;

class WindowTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return home_.root() / "window"; }

  std::unique_ptr<ChildProcess> probe(const XvfbServer& x, std::vector<std::string> args, std::string_view name = "probe") {
    args.insert(args.begin(), ZEL_LAUNCHER_PROBE);
    return std::make_unique<ChildProcess>(std::move(args), testing::window_environment(root(), x.display()),
                                          home_.root() / (std::string(name) + ".err"));
  }

  // The JSON of a "probe" line whose event is `event`.
  static nlohmann::json wait_event(ChildProcess& child, std::string_view event) {
    return testing::wait_probe_event(child, event, Clock::now() + kStartLimit);
  }

  testing::TempHome home_;
};

TEST_F(WindowTest, ShowsTheInterfaceAnswersThroughTheBridgeAndClosesThroughExitWithoutATray) {
  XvfbServer x(1280, 800);
  const auto shot = home_.root() / "shot.png";
  auto child = probe(x, {"--scenario", "smoke", "--screenshot", shot.string()});
  const auto paint = wait_event(*child, "paint");
  EXPECT_EQ(paint["href"], "zel://app/index.html");
  // Nothing in the window is drawn with OpenGL, so its process has loaded no OpenGL driver.
  const std::string maps = read_file("/proc/" + std::to_string(child->pid()) + "/maps");
  EXPECT_EQ(maps.find("_dri.so"), std::string::npos);
  // By then each of the page's files was served once: what the document's head asks for ahead
  // (its script, style sheet and fonts) is what the page then uses, not a second copy.
  std::map<std::string, int> served;
  for (const auto& line : child->lines())
    if (line.starts_with("served ")) ++served[line.substr(7)];
  EXPECT_TRUE(served.contains("/index.html")) << child->joined();
  EXPECT_TRUE(std::ranges::any_of(served, [](const auto& file) { return file.first.ends_with(".woff2"); }))
      << child->joined();
  for (const auto& [path, times] : served) EXPECT_EQ(times, 1) << path;
  // The window covers its part of the screen with the page.
  const auto shot_line = child->wait_for("shot ", Clock::now() + kStartLimit);
  ASSERT_TRUE(shot_line) << child->joined();
  std::istringstream shot_words(*shot_line);
  std::string word, saved, inside, outside;
  shot_words >> word >> saved >> inside >> outside;
  EXPECT_EQ(saved, "saved") << *shot_line;
  EXPECT_NE(inside, outside) << *shot_line;
  EXPECT_GT(std::filesystem::file_size(shot), 0u);

  struct Expected {
    std::string_view cmd;
    std::string_view reply;
  };
  const Expected replies[] = {
      {"lifecycle_get_dota_autostart", R"({"ok":true,"value":false})"},
      {"no_such_command", R"({"ok":false,"error":"Command no_such_command not found"})"},
      {"plugin:window|start_dragging", R"({"ok":false,"error":"Command plugin:window|start_dragging not allowed by ACL"})"},
      {"launcher_window_toggle_maximize", R"({"ok":false,"error":null})"},
  };
  for (const Expected& expected : replies) {
    const auto reply = wait_event(*child, "reply");
    EXPECT_EQ(reply["cmd"], expected.cmd);
    EXPECT_EQ(reply["reply"], nlohmann::json::parse(expected.reply)) << expected.cmd;
  }
  // No tray host under Xvfb: the window's close command ends the launcher as the tray's "Exit"
  // does, before its answer could reach the page.
  EXPECT_EQ(child->wait_exit(Clock::now() + kStartLimit), 0) << read_file(home_.root() / "probe.err");
}

TEST_F(WindowTest, WithASessionBusButNoTrayHostTheCloseStillEndsTheLauncher) {
  XvfbServer x(1280, 800);
  // The tray icon is made and offered on the bus, where no tray host answers.
  ChildProcess child({"/usr/bin/dbus-run-session", "--", ZEL_LAUNCHER_PROBE, "--scenario", "smoke"},
                     testing::window_environment(root(), x.display()), home_.root() / "bus.err");
  wait_event(child, "frame");
  // Without a session variable or an audit session, the session is "0".
  const auto icon = root() / "runtime" / "zel-launcher" / "zel-launcher-tray.uid:0.0.png";
  ASSERT_TRUE(testing::wait_file_exists(icon, Clock::now() + kStartLimit));
  EXPECT_EQ(std::filesystem::status(icon).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(child.wait_exit(Clock::now() + kStartLimit), 0) << read_file(home_.root() / "bus.err");
  // The icon file goes with the tray.
  EXPECT_FALSE(std::filesystem::exists(icon));
}

// Two login sessions of one user run a launcher each: each shows its own tray icon, and one
// session's exit leaves the other's.
TEST_F(WindowTest, TwoSessionsOfOneUserEachKeepTheirOwnTrayIcon) {
  std::string audit;
  std::ifstream("/proc/self/sessionid") >> audit;
  if (audit != "4294967295") GTEST_SKIP() << "this kernel gives the test audit session " << audit;
  XvfbServer x(1280, 800);
  struct Session {
    std::string id;
    std::filesystem::path close_file, icon;
    std::unique_ptr<ChildProcess> child;
  };
  std::vector<Session> sessions;
  for (const std::string id : {"s1", "s2"}) {
    Session session{id, home_.root() / ("close-" + id),
                    root() / "runtime" / "zel-launcher" / ("zel-launcher-tray.uid:0." + id + ".png"), nullptr};
    auto env = testing::window_environment(root(), x.display());
    env["XDG_SESSION_ID"] = id;
    session.child = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-run-session", "--", ZEL_LAUNCHER_PROBE, "--scenario", "idle",
                                 "--close-when", session.close_file.string()},
        env, home_.root() / (id + ".err"));
    sessions.push_back(std::move(session));
  }
  for (Session& session : sessions) {
    SCOPED_TRACE(session.id);
    wait_event(*session.child, "paint");
    ASSERT_TRUE(testing::wait_file_exists(session.icon, Clock::now() + kStartLimit)) << session.child->joined();
    EXPECT_EQ(testing::mode_of(session.icon), 0600u);
  }
  for (Session& session : sessions) {
    SCOPED_TRACE(session.id);
    testing::write_file(session.close_file, "");
    EXPECT_EQ(session.child->wait_exit(Clock::now() + kStartLimit), 0) << read_file(home_.root() / (session.id + ".err"));
    EXPECT_FALSE(std::filesystem::exists(session.icon));
    // The other session's icon stays while its launcher runs.
    if (&session == &sessions.front()) {
      EXPECT_TRUE(std::filesystem::exists(sessions.back().icon));
    }
  }
}

struct FitCase {
  int width, height;
  std::string_view expected;  // "x y width height" of the window
};

class WindowFitTest : public WindowTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(WindowFitTest, FitsTheWindowToTheWorkAreaAndCentresIt) {
  XvfbServer x(GetParam().width, GetParam().height);
  auto child = probe(x, {"--scenario", "idle"});
  const auto geometry = child->wait_for("geometry ", Clock::now() + kStartLimit);
  ASSERT_TRUE(geometry) << child->joined();
  EXPECT_EQ(geometry->substr(9), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFitTest,
                         ::testing::Values(FitCase{1280, 800, "60 40 1160 720"}, FitCase{1024, 600, "16 16 992 568"}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(WindowTest, ThePageStaysPutAndOnlyItsOwnScriptsRun) {
  XvfbServer x(1280, 800);
  auto child = probe(x, {"--fixture", "--scenario", "policy"});
  wait_event(*child, "paint");
  const auto scripts = wait_event(*child, "scripts");
  // The page's own inline script is in the policy through its hash; the module file is same-origin.
  EXPECT_EQ(scripts["hashedInline"], true);
  EXPECT_EQ(scripts["app"], true);
  const auto policy = wait_event(*child, "policy");
  EXPECT_EQ(policy["insertedInlineRan"], false);
  EXPECT_NE(policy["violations"].dump().find("script-src"), std::string::npos) << policy.dump();
  EXPECT_EQ(policy["windowOpen"], nullptr);
  EXPECT_EQ(policy["href"], "zel://app/index.html");
  EXPECT_NE(policy["frameText"], "other page");
  // Only the page's own document may call: a frame the page made has no bridge, and its call
  // changed nothing.
  EXPECT_EQ(policy["frameCall"], "refused");
  EXPECT_EQ(policy["autostartAfterFrameCall"], false);
  // A status channel: the first push carries index 0 and the lifecycle snapshot.
  EXPECT_EQ(policy["subscribed"], nlohmann::json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(policy["push"]["id"], 77);
  EXPECT_EQ(policy["push"]["record"]["index"], 0);
  EXPECT_TRUE(policy["push"]["record"]["message"].is_object()) << policy.dump();
  EXPECT_EQ(child->wait_exit(Clock::now() + kStartLimit), 0);
  // Nothing else was ever painted in the window.
  for (const auto& line : child->lines()) {
    if (line.find(R"("event":"paint")") != std::string::npos) {
      EXPECT_NE(line.find(R"("href":"zel://app/index.html")"), std::string::npos) << line;
    }
  }
}

TEST_F(WindowTest, RealClicksOnLinksNeitherNavigateNorOpenAWindow) {
  XvfbServer x(1280, 800);
  auto child = probe(x, {"--fixture", "--scenario", "clicks"});
  const auto clicks = wait_event(*child, "clicks");
  // The page saw the user's clicks themselves, and stayed.
  EXPECT_EQ(clicks["seen"], nlohmann::json::parse(R"(["click:blank:0:true","auxclick:plain:1:true","click:plain:0:true"])"));
  EXPECT_EQ(clicks["href"], "zel://app/index.html");
  EXPECT_EQ(child->wait_for("toplevels ", Clock::now() + kStartLimit), "toplevels 1");
  EXPECT_EQ(child->wait_exit(Clock::now() + kStartLimit), 0);
  for (const auto& line : child->lines()) {
    if (line.find(R"("event":"paint")") != std::string::npos) {
      EXPECT_NE(line.find(R"("href":"zel://app/index.html")"), std::string::npos) << line;
    }
  }
}

TEST_F(WindowTest, AChannelWhosePageCallbackIsGoneIsDropped) {
  XvfbServer x(1280, 800);
  auto child = probe(x, {"--fixture", "--scenario", "channels"});
  const auto channels = wait_event(*child, "channels");
  // The kept channel saw every change. The other one ends at the first send after the page's
  // refusal reached the window: a push already under way when it arrives still goes out.
  const auto kept = channels["kept"].get<std::vector<int>>();
  const auto dropped = channels["dropped"].get<std::vector<int>>();
  ASSERT_GE(kept.size(), 4u) << channels.dump();
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], static_cast<int>(i));
  EXPECT_TRUE(dropped == std::vector<int>{0} || dropped == (std::vector<int>{0, 1})) << channels.dump();
  EXPECT_EQ(child->wait_exit(Clock::now() + kStartLimit), 0);
}

TEST_F(WindowTest, LanguageAndAppearanceSurviveARestart) {
  XvfbServer x(1280, 800);
  {
    auto first = probe(x, {"--scenario", "store"}, "store");
    wait_event(*first, "stored");
    ASSERT_EQ(first->wait_exit(Clock::now() + kStartLimit), 0);
  }
  auto second = probe(x, {"--scenario", "recall"}, "recall");
  const auto recalled = wait_event(*second, "recalled");
  EXPECT_EQ(recalled["locale"], "en");
  EXPECT_EQ(recalled["appearance"], "dark");
  EXPECT_EQ(second->wait_exit(Clock::now() + kStartLimit), 0);
}

// The web engine makes its files and folders readable by everyone (0644, 0755): the folders it
// is given, and the application's folder above them, are the user's alone before it starts,
// whether the run is the first or folders of an earlier run are there.
TEST_F(WindowTest, TheWebViewsFoldersAreTheUsersAloneBeforeTheEngineWritesInThem) {
  const auto application = root() / "data" / "gg.corvane.launcher";
  const std::filesystem::path folders[] = {application, application / "webview", application / "webview-cache"};
  XvfbServer x(1280, 800);
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "left open by an earlier run" : "first run");
    std::filesystem::remove_all(application);
    if (earlier) {
      for (const auto& folder : folders) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
      }
    }
    auto child = probe(x, {"--scenario", "store"}, "store");
    wait_event(*child, "stored");
    ASSERT_EQ(child->wait_exit(Clock::now() + kStartLimit), 0);
    for (const auto& folder : folders) {
      SCOPED_TRACE(folder.filename().string());
      EXPECT_EQ(testing::mode_of(folder), 0700u);
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // The engine keeps its data in them: the page's storage, and its record of secure hosts.
    EXPECT_TRUE(std::filesystem::exists(application / "webview" / "localstorage"));
    EXPECT_TRUE(std::filesystem::exists(application / "webview-cache" / "hsts-storage.sqlite"));
  }
}

TEST_F(WindowTest, ASecondStartShowsTheFirstWindowAndEnds) {
  XvfbServer x(1280, 800);
  auto first = probe(x, {"--scenario", "show", "--hide-after-paint"}, "first");
  wait_event(*first, "hidden");
  ChildProcess second({ZEL_LAUNCHER}, testing::window_environment(root(), x.display()), home_.root() / "second.err");
  const auto code = second.wait_exit(Clock::now() + kStartLimit);
  EXPECT_EQ(code, 0);
  const auto shown = wait_event(*first, "shown");
  EXPECT_EQ(shown["state"], "visible");
  EXPECT_EQ(first->wait_exit(Clock::now() + kStartLimit), 0);
}

TEST_F(WindowTest, AReportFileMadeByThePageIsSavedAsADownload) {
  const auto file = root() / "home" / "Downloads" / "zel-launcher-report-2025-01-02T03-04-05-678-.json";
  // The folder is there, as in a user's home, so that its changes can be watched from the start.
  std::filesystem::create_directories(file.parent_path());
  XvfbServer x(1280, 800);
  auto child = probe(x, {"--scenario", "download"});
  const auto clicked = wait_event(*child, "clicked");
  EXPECT_EQ(clicked["href"], "zel://app/index.html");
  // The download is written by the web engine's own processes: the file's folder tells when.
  testing::wait_file_state(file, [&] { return read_file(file) == R"({"report":1})"; }, Clock::now() + kStartLimit);
  EXPECT_EQ(read_file(file), R"({"report":1})");
}

TEST_F(WindowTest, LinksOpenTheFixedAddressInTheDefaultBrowser) {
  // A browser of our own as the desktop's default for https: it writes down what it was given,
  // and the launcher's own toolkit and web engine settings it found in its environment.
  const auto opened = root() / "opened";
  const auto settings = root() / "settings";
  const auto browser = root() / "browser.sh";
  std::filesystem::create_directories(root() / "data" / "applications");
  std::filesystem::create_directories(root() / "config");
  std::string names;
  for (const shell::EngineSetting& setting : shell::kEngineSettings)
    names += (names.empty() ? "" : "|") + std::string(setting.name);
  std::ofstream(browser) << "#!/bin/sh\nenv | grep -E '^(" << names << ")=' > '" << settings.string()
                         << "'\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string()
                         << ".tmp' '" << opened.string() << "'\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  std::ofstream(root() / "data" / "applications" / "zel-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(root() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=zel-test-browser.desktop\n";

  XvfbServer x(1280, 800);
  auto child = probe(x, {"--scenario", "link"});
  EXPECT_EQ(wait_event(*child, "reply")["reply"], nlohmann::json::parse(R"({"ok":true,"value":null})"));
  // An address from the page never reaches the command.
  const auto refused = wait_event(*child, "reply");
  EXPECT_EQ(refused["reply"]["ok"], false);
  EXPECT_EQ(child->wait_exit(Clock::now() + kStartLimit), 0);
  // The browser runs on its own: its file's arrival tells when it ran.
  testing::wait_file_exists(opened, Clock::now() + kStartLimit);
  EXPECT_EQ(read_file(opened), "https://corvane.gg/help/errors");
  // The browser is not the launcher's page: it starts with the desktop's settings, not ours.
  EXPECT_EQ(read_file(settings), "");
}

struct PickCase {
  std::string_view name;
  bool choose;
  std::string_view availability;
  nlohmann::json build_version;
};

class FileDialogTest : public WindowTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(FileDialogTest, ChoosingTheOverlayInTheFileDialogRecordsItsInstall) {
  const auto program = root() / "games" / "Corvane Overlay" / "corvane-overlay.exe";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(ZEL_OVERLAY_PROGRAM, program);
  std::vector<std::string> args{"--scenario", "picker"};
  if (GetParam().choose) {
    args.insert(args.end(), {"--pick", program.string()});
  } else {
    args.push_back("--pick-cancel");
  }
  XvfbServer x(1280, 800);
  auto child = probe(x, args);
  // The dialog is the launcher's own, over its window, with the overlay's filter first.
  const auto dialog = child->wait_for("dialog ", Clock::now() + kStartLimit);
  ASSERT_TRUE(dialog) << child->joined();
  EXPECT_EQ(nlohmann::json::parse(dialog->substr(7)), nlohmann::json::parse(R"({"title":"Select Corvane Overlay",
      "filters":["Corvane Overlay executable","Executable files"],"filter":"Corvane Overlay executable",
      "modal":true,"owner":true})"));
  const auto reply = wait_event(*child, "reply")["reply"];
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const auto& product = reply["value"]["products"][0];
  EXPECT_EQ(product["availability"], GetParam().availability) << reply.dump();
  EXPECT_EQ(product["buildVersion"], GetParam().build_version) << reply.dump();
  EXPECT_EQ(child->wait_exit(Clock::now() + kStartLimit), 0) << read_file(home_.root() / "probe.err");
}

INSTANTIATE_TEST_SUITE_P(Answers, FileDialogTest,
                         ::testing::Values(PickCase{"chosen", true, "installed", "0.2.15"},
                                           PickCase{"cancelled", false, "notDiscovered", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, APressOnThePageStartsDraggingTheWindow) {
  XvfbServer x(1280, 800);
  auto child = probe(x, {"--scenario", "drag"});
  EXPECT_EQ(wait_event(*child, "dragging")["reply"], nlohmann::json::parse(R"({"ok":true,"value":null})"));
  // No window manager runs under Xvfb: the toolkit moves the window itself while the button is down.
  const auto moved = child->wait_for("moved ", Clock::now() + kStartLimit);
  ASSERT_TRUE(moved) << child->joined();
  EXPECT_EQ(*moved, "moved 50 30");
}

TEST_F(WindowTest, AFailedInstanceCheckWithoutADisplayPrintsTheMessageAndEnds101) {
  // A runtime folder that others may write into cannot hold the instance lock.
  const auto runtime = root() / "runtime" / "zel-launcher";
  auto env = testing::window_environment(root(), "");
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::all);
  ChildProcess child({ZEL_LAUNCHER}, env, home_.root() / "failed.err");
  EXPECT_EQ(child.wait_exit(Clock::now() + kStartLimit), startup::kStartupFailureExitCode);
  const std::string text = startup::startup_failure_text(startup::StartupFailure::InstanceCheck);
  EXPECT_EQ(read_file(home_.root() / "failed.err"), text + "\nZel Launcher startup failed: ZEL-START-001\n");
}

}  // namespace
}  // namespace zel
