// The launcher's real window under a private Xvfb server against a running demo platform, driven
// through its own page as a user goes: sign in with the demo account, find the overlay in the
// library, install it, start the fake game, launch the overlay and see the launcher read its
// display, stop it, play the walkthrough video and sign out. The demo probe (the demo launcher with a script in its page)
// reports each step and waits for the test to look at the running overlay before it presses Stop.
// A screenshot of each step stays in demo_window/ of the build folder.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "demo_session.h"
#include "launch/overlay_display.h"
#include "shell/display_session.h"
#include "shell/probe_events.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/eventually.h"
#include "support/waits.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DemoPlatform;
using testing::DrivenWindow;
using testing::kInstallLimit;
using testing::kStepLimit;
using testing::read_file;
using testing::control;
using testing::fresh_shots;
using testing::installed_executable;
using testing::overwrite_bytes;
using testing::wait_step;
using testing::write_private;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The running processes whose program is an installed copy of the overlay below `data`.
std::vector<pid_t> overlays_below(const fs::path& data) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || exe.filename() != "corvane-overlay.exe") continue;
    if (exe.string().starts_with(data.string() + "/")) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

TEST(DemoWindow, AUserSignsInInstallsLaunchesAndStopsTheOverlayAndSignsOut) {
  testing::TempHome home;
  const fs::path root = home.root() / "window";
  const fs::path shots = ZEL_DEMO_SHOTS;
  // Its own pictures afresh; the other tests keep theirs in folders of their own below.
  fs::create_directories(shots);
  for (const auto& entry : fs::directory_iterator(shots))
    if (entry.is_regular_file()) fs::remove(entry.path());
  testing::XvfbServer x(1280, 800);

  const fs::path demo = home.root() / "demo";
  fs::create_directories(demo);
  // The build's download stops halfway until the test lets it go on: the install is still under
  // way when the page is looked at, however fast the machine.
  DemoPlatform platform(home.root(), demo, {"--hold-build"});
  ASSERT_TRUE(platform.started()) << platform.errors();
  const auto state = nlohmann::json::parse(read_file(demo / "state.json"));
  const fs::path account = home.root() / "account.json";
  std::ofstream(account) << nlohmann::json{{"email", state["email"]}, {"password", state["password"]}}.dump();
  fs::permissions(account, fs::perms::owner_read | fs::perms::owner_write);

  ChildProcess probe({ZEL_DEMO_PROBE_PROGRAM, "--config", (demo / "launcher.json").string(), "--scenario", "demo",
                      "--data", account.string(), "--shots", shots.string()},
                     testing::window_environment(root, x.display()), home.root() / "probe.err");

  ASSERT_NE(wait_step(probe, "sign-in"), nullptr) << read_file(home.root() / "probe.err");
  const auto library = wait_step(probe, "library");
  ASSERT_NE(library, nullptr) << read_file(home.root() / "probe.err");
  EXPECT_EQ(library["product"], "Corvane Overlay");
  EXPECT_NE(library["primary"].get<std::string>().find("Install Overlay"), std::string::npos) << library.dump();

  // Pressing Install shows the job's progress, which ends in an installed overlay that waits
  // for the game (or offers its launch, where another game already runs on this machine).
  const auto installing = wait_step(probe, "installing");
  ASSERT_NE(installing, nullptr);
  EXPECT_EQ(installing["progress"], true) << installing.dump();
  EXPECT_FALSE(installing["job"].get<std::string>().empty()) << installing.dump();
  EXPECT_EQ(control(demo, "build", "release", home.root() / "build.err"), "build released");
  const auto installed = wait_step(probe, "installed", kInstallLimit);
  ASSERT_NE(installed, nullptr) << read_file(home.root() / "probe.err");
  const std::string after_install = installed["primary"];
  EXPECT_TRUE(after_install.find("Waiting for Dota 2") != std::string::npos ||
              after_install.find("Launch Overlay") != std::string::npos)
      << installed.dump();
  // The health check ran the build once and ended it.
  EXPECT_TRUE(overlays_below(root / "data").empty());

  EXPECT_EQ(control(demo, "dota2", "start", home.root() / "dota2.err").rfind("dota2 runs as pid ", 0), 0u);
  ASSERT_NE(wait_step(probe, "game-running"), nullptr);

  // Launched: the overlay runs from the installed copy, with a window whose display heartbeat
  // the launcher reads (the page says so) and so does this test.
  const auto launched = wait_step(probe, "launched");
  ASSERT_NE(launched, nullptr) << read_file(home.root() / "probe.err");
  EXPECT_EQ(launched["selfCheck"],
            "Overlay is ready to display. If widgets are missing in a match, try borderless mode. "
            "Game data is coming through.");
  const auto running = overlays_below(root / "data");
  ASSERT_EQ(running.size(), 1u);
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const auto display = launch::overlay_display_property_read(static_cast<std::uint32_t>(running[0]));
  ::unsetenv("DISPLAY");
  EXPECT_EQ(display, (launch::OverlayDisplay{launch::OverlayVisibility::Ready, true}));

  // Then the page presses Stop, which ends the overlay.
  ASSERT_TRUE(probe.write_line("go"));
  const auto stopped = wait_step(probe, "stopped");
  ASSERT_NE(stopped, nullptr) << probe.joined();
  EXPECT_TRUE(testing::wait_process_ended(running[0], Clock::now() + kStepLimit));
  EXPECT_EQ(control(demo, "dota2", "stop", home.root() / "dota2.err"), "dota2 is not running");

  // The walkthrough video plays where the engine can decode MP4 (./dev.sh run installs the decoder;
  // the test run does not, to keep its set-up short).
  const auto video = wait_step(probe, "video");
  ASSERT_NE(video, nullptr) << probe.joined();
  if (video["decoder"] == true) {
    EXPECT_EQ(video["played"], true) << video.dump();
  } else {
    std::printf("the walkthrough video was not played: no MP4 decoder for the web engine (gstreamer1.0-libav)\n");
  }

  ASSERT_NE(wait_step(probe, "signed-out"), nullptr);
  EXPECT_EQ(probe.wait_exit(Clock::now() + kStepLimit), 0) << read_file(home.root() / "probe.err");
  for (const char* step : {"sign-in", "library", "installing", "installed", "game-running", "launched", "stopped",
                           "video", "signed-out"}) {
    EXPECT_GT(fs::file_size(shots / (std::string(step) + ".png")), 0u) << step;
  }
}

// A build damaged while the game is closed, in the real window: Check files finds it, and from
// then on the library list and the product page say it needs repair and offer Reinstall, which
// mends it; damaged again while the launcher is closed, the next start shows the same by itself.
TEST(DemoWindow, ADamagedBuildIsShownAsNeedingRepairWithReinstallInThisSessionAndTheNext) {
  testing::TempHome home;
  testing::XvfbServer x(1280, 800);
  const fs::path demo = home.root() / "demo";
  const fs::path root = home.root() / "window";
  const fs::path shots = fresh_shots("repair");
  fs::create_directories(demo);
  DemoPlatform platform(home.root(), demo);
  ASSERT_TRUE(platform.started()) << platform.errors();
  const auto state = nlohmann::json::parse(read_file(demo / "state.json"));

  const struct {
    const char* session;
    bool check;
  } sessions[] = {{"first", true}, {"next", false}};
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.session);
    const fs::path data = home.root() / (std::string(session.session) + ".json");
    write_private(data, {{"email", state["email"]}, {"password", state["password"]}, {"check", session.check}});
    const fs::path errors = home.root() / (std::string(session.session) + ".err");
    // Before the next start, the build is damaged while the launcher is closed.
    if (!session.check) overwrite_bytes(installed_executable(root / "data"));
    fs::create_directories(shots / session.session);
    ChildProcess probe({ZEL_DEMO_PROBE_PROGRAM, "--config", (demo / "launcher.json").string(), "--scenario", "repair",
                        "--data", data.string(), "--shots", (shots / session.session).string()},
                       testing::window_environment(root, x.display()), errors);
    ASSERT_NE(wait_step(probe, "ready", kInstallLimit), nullptr) << read_file(errors);
    if (session.check) overwrite_bytes(installed_executable(root / "data"));
    ASSERT_TRUE(probe.write_line("go"));
    if (session.check) {
      const auto found = wait_step(probe, "check-found-damage");
      ASSERT_NE(found, nullptr) << read_file(errors);
      EXPECT_EQ(found["said"].get<std::string>().rfind("Some files are missing or damaged.", 0), 0u) << found.dump();
    }
    const auto shown = wait_step(probe, "needs-repair");
    ASSERT_NE(shown, nullptr) << read_file(errors);
    EXPECT_EQ(shown["item"], "Needs repair") << shown.dump();
    EXPECT_EQ(shown["notice"], "Installation needs repair") << shown.dump();
    ASSERT_TRUE(probe.write_line("go"));
    const auto mended = wait_step(probe, "reinstalled", kInstallLimit);
    ASSERT_NE(mended, nullptr) << read_file(errors);
    // Mended, with the game closed: the list says what the page's footer says.
    EXPECT_EQ(mended["item"], "Waiting for Dota 2") << mended.dump();
    EXPECT_EQ(probe.wait_exit(Clock::now() + kStepLimit), 0) << read_file(errors);
  }
}

// The app folder changed under the running window, in each language: an entry of the user's own in
// versions/ makes Remove app refuse and name it, and once it is moved out Remove app goes through;
// versions/ removed, Check files answers and the page's way on installs again, without a restart.
// The screenshots of each step stay in demo_window/folder-<language>/.
TEST(DemoWindow, TheAppFolderChangedWhileTheWindowRunsIsToldAndLeftBehindWithoutARestart) {
  const struct {
    const char* locale;
    nlohmann::json words;
    const char* moveOut;     // the start of the refusal's text
    const char* nothingToCheck;  // the heading of a check that found no build
  } kLanguages[] = {
      {"en",
       {{"install", "Install Overlay"}, {"reinstall", "Reinstall"}, {"waiting", "Waiting for Dota 2"},
        {"launch", "Launch Overlay"}},
       "The app folder holds items that Launcher did not put there", "Nothing to check"},
      {"ru",
       {{"install", "Установить Overlay"}, {"reinstall", "Переустановить"}, {"waiting", "Ожидаем Dota 2"},
        {"launch", "Запустить Overlay"}},
       "В папке приложения есть файлы, которые Launcher туда не добавлял", "Нечего проверять"},
  };
  testing::XvfbServer x(1280, 800);
  for (const auto& language : kLanguages) {
    SCOPED_TRACE(language.locale);
    testing::TempHome home;
    const fs::path demo = home.root() / "demo";
    const fs::path root = home.root() / "window";
    const fs::path versions = root / "data" / "gg.corvane.launcher" / "updates" / "corvane-overlay" / "versions";
    const fs::path shots = fresh_shots(std::string("folder-") + language.locale);
    fs::create_directories(demo);
    DemoPlatform platform(home.root(), demo);
    ASSERT_TRUE(platform.started()) << platform.errors();
    const auto state = nlohmann::json::parse(read_file(demo / "state.json"));
    const fs::path data = home.root() / "data.json";
    write_private(data, {{"email", state["email"]}, {"password", state["password"]}, {"locale", language.locale},
                         {"words", language.words}});
    const fs::path errors = home.root() / "probe.err";
    ChildProcess probe({ZEL_DEMO_PROBE_PROGRAM, "--config", (demo / "launcher.json").string(), "--scenario", "folder",
                        "--data", data.string(), "--shots", shots.string()},
                       testing::window_environment(root, x.display()), errors);
    ASSERT_NE(wait_step(probe, "installed", kInstallLimit), nullptr) << read_file(errors);

    fs::create_directory(versions / "junk");
    ASSERT_TRUE(probe.write_line("go"));
    const auto refused = wait_step(probe, "remove-refused");
    ASSERT_NE(refused, nullptr) << read_file(errors);
    EXPECT_EQ(refused["said"].get<std::string>().rfind(language.moveOut, 0), 0u) << refused.dump();
    EXPECT_EQ(refused["entries"], nlohmann::json::array({"versions/junk"})) << refused.dump();
    EXPECT_TRUE(fs::is_directory(versions / "junk"));

    fs::rename(versions / "junk", home.root() / "junk");
    ASSERT_TRUE(probe.write_line("go"));
    ASSERT_NE(wait_step(probe, "removed"), nullptr) << read_file(errors);
    ASSERT_NE(wait_step(probe, "installed-again", kInstallLimit), nullptr) << read_file(errors);

    fs::remove_all(versions);
    ASSERT_TRUE(probe.write_line("go"));
    const auto checked = wait_step(probe, "checked");
    ASSERT_NE(checked, nullptr) << read_file(errors);
    // Not a failure to try again or to restart for: the build is gone, and the page says so.
    EXPECT_EQ(checked["heading"], language.nothingToCheck) << checked.dump();
    ASSERT_NE(wait_step(probe, "offered"), nullptr) << read_file(errors);
    const auto again = wait_step(probe, "installed-once-more", kInstallLimit);
    ASSERT_NE(again, nullptr) << read_file(errors);
    EXPECT_TRUE(fs::exists(versions)) << again.dump();
    EXPECT_EQ(probe.wait_exit(Clock::now() + kStepLimit), 0) << read_file(errors);
  }
}

// The window ended by the desktop (SIGTERM, the orderly way) while the first install's health
// check runs, and the demo started again afterwards, platform included: the next start finishes
// the check, and the user goes on: Check files tells the truth, Remove app removes the build,
// Install installs it again.
TEST(DemoWindow, AnEndDuringTheFirstHealthCheckIsFollowedByAStartThatFinishesIt) {
  testing::TempHome home;
  testing::XvfbServer x(1280, 800);
  const fs::path demo = home.root() / "demo";
  const fs::path root = home.root() / "window";
  fs::create_directories(demo);
  std::optional<ChildProcess> platform;
  const auto start_platform = [&](const std::string& errors) {
    platform.emplace(std::vector<std::string>{ZEL_DEMO_PLATFORM, "serve", "--folder", demo.string()},
                     testing::window_environment(home.root() / "platform", ""), home.root() / errors);
    return platform->wait_for("demo platform: ", Clock::now() + kStepLimit).has_value();
  };
  const auto end_platform = [&] {
    ::kill(platform->pid(), SIGTERM);
    return platform->wait_exit(Clock::now() + kStepLimit).has_value();
  };
  ASSERT_TRUE(start_platform("platform.err")) << read_file(home.root() / "platform.err");
  struct EndPlatform {
    std::function<bool()> end;
    ~EndPlatform() { end(); }
  } ending{end_platform};
  const auto state = nlohmann::json::parse(read_file(demo / "state.json"));
  const fs::path journal =
      root / "data" / "gg.corvane.launcher" / "updates" / "corvane-overlay" / "install-diagnostics.v1.json";

  {
    DrivenWindow window(demo / "launcher.json", root, x.display(), home.root() / "first.err");
    ASSERT_TRUE(window.ready()) << read_file(home.root() / "first.err");
    ASSERT_EQ(window.call("launcher_login", {{"request", {{"email", state["email"]}, {"password", state["password"]}}}}),
              nlohmann::json::parse(R"({"ok":true,"value":{"status":"ready"}})"));
    ASSERT_EQ(window.call("updater_check")["ok"], true);
    const auto offer = window.call("updater_status")["value"];
    ASSERT_EQ(window.call("updater_confirm", {{"expectedReleaseSequence", offer["releaseSequence"]}})["value"]["status"],
              "restartRequired");
    // The check has begun once its reservation is recorded.
    ASSERT_TRUE(testing::wait_file_state(
        journal, [&] { return read_file(journal).find("\"healthReservation\"") != std::string::npos; },
        Clock::now() + kInstallLimit))
        << read_file(home.root() / "first.err");
    ASSERT_EQ(::kill(window.probe().pid(), SIGTERM), 0);
    EXPECT_EQ(window.probe().wait_exit(Clock::now() + kStepLimit), 0) << read_file(home.root() / "first.err");
  }
  ASSERT_TRUE(end_platform());
  ASSERT_TRUE(start_platform("platform-again.err")) << read_file(home.root() / "platform-again.err");

  DrivenWindow window(demo / "launcher.json", root, x.display(), home.root() / "second.err");
  ASSERT_TRUE(window.ready()) << read_file(home.root() / "second.err");
  ASSERT_EQ(window.call("launcher_initialize")["value"]["status"], "ready");
  const auto settled = [](const nlohmann::json& detail) {
    return detail["update"].value("status", "") == "current" && detail["installedVersion"] == "0.2.15";
  };
  const auto detail = window.detail_until(settled);
  ASSERT_TRUE(settled(detail)) << detail.dump() << read_file(home.root() / "second.err");
  EXPECT_FALSE(detail.contains("repairRequired")) << detail.dump();
  EXPECT_EQ(window.recover("verify"), "verified");
  EXPECT_EQ(window.recover("uninstall"), "uninstalled");
  const auto offer = window.call("updater_status")["value"];
  ASSERT_EQ(window.call("updater_confirm", {{"expectedReleaseSequence", offer["releaseSequence"]}})["value"]["status"],
            "restartRequired");
  const auto again = window.detail_until(settled);
  EXPECT_TRUE(settled(again)) << again.dump();
  EXPECT_EQ(window.recover("verify"), "verified");
  EXPECT_EQ(window.close(), 0) << read_file(home.root() / "second.err");
}

}  // namespace
}  // namespace zel
