// The launch command as the interface calls it: through the update runtime's admission to the
// launch task on the async workers, with the launcher's spawner starting the stand-in overlay.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "auth/sign_in_commands.h"
#include "launch/fake_reservation.h"
#include "lib/command_host.h"
#include "lib/dispatcher.h"
#include "lib/overlay_launching.h"
#include "process/autostart.h"
#include "process/config_home.h"
#include "process/dota_monitor.h"
#include "state/launcher_app_state.h"
#include "support/named_process.h"
#include "support/recording_channel.h"

namespace zel::lib {
namespace {

using zel::testing::FakeOverlay;
using zel::testing::RecordingChannel;

// The update runtime's part: every launch is admitted with a reservation of the stand-in build,
// and begun under the lifecycle service's own rules.
class FakeGate : public process::LaunchGate {
 public:
  FakeGate(const FakeOverlay& overlay, std::shared_ptr<process::LifecycleService> lifecycle)
      : overlay_(overlay), lifecycle_(std::move(lifecycle)) {}
  // Plays the admission step. A null pointer makes the command answer buildUnavailable; otherwise
  // the reservation carries a callback that works out the launch target when it is called, not
  // here. That callback captures this gate, so the gate has to outlive the reservation.
  std::unique_ptr<process::LaunchAdmission> update_runtime_admit_launch() override {
    if (refuse) return nullptr;
    auto reservation = std::make_unique<launch::FakeReservation>(
        std::make_shared<launch::RecordingRegistration>(), [this] {
          // The inode is read from the path when the target is asked for and copied into the check
          // below. The check then compares it with the inode behind the descriptor it is handed,
          // so another file put at the same path does not match, and neither does a descriptor
          // that cannot be read with fstat.
          struct stat verified {};
          ::stat(overlay_.path().c_str(), &verified);
          return launch::LaunchTarget{overlay_.path().string(), overlay_.open_executable(), [verified](int fd) {
                                        struct stat now {};
                                        return ::fstat(fd, &now) == 0 && now.st_ino == verified.st_ino;
                                      }};
        });
    // This is the step that takes the lifecycle from starting to running, once the process id is
    // published. The callback holds its own shared pointer, so the service stays alive for as long
    // as the reservation keeps the callback.
    reservation->on_publish = [lifecycle = lifecycle_](std::uint32_t pid) { lifecycle->mark_overlay_running(pid); };
    return reservation;
  }
  // Passes the request on to the lifecycle given by the caller, so the refusals that service makes
  // are its real ones and not scripted here.
  std::optional<process::StopReceiver> update_runtime_gate_launch(
      const std::shared_ptr<process::LifecycleService>& lifecycle, process::LaunchRequest request) override {
    return lifecycle->begin_overlay_launch(request);
  }

  // Refuses every admission, as the update runtime does without a build it can launch.
  bool refuse = false;

 private:
  // Only a reference: the overlay must outlive each holder of the gate. The fixture declares its
  // overlay before managed_ and gate_, which both hold the gate, so it is destroyed after them.
  const FakeOverlay& overlay_;
  std::shared_ptr<process::LifecycleService> lifecycle_;
};

class LaunchCommandTest : public ::testing::Test {
 protected:
  // Puts into managed_ what the command needs, using real services except for the gate. An ASSERT
  // that fails here ends the setup, and the test body is then not run.
  void SetUp() override {
    auto app_state = std::make_shared<state::LauncherAppState>();
    platform::PlatformClientConfig platform;
    platform.base_address = "https://127.0.0.1:9";
    app_state->sign_in = auth::launcher_auth_service_new(platform, os::LinuxFileSystem::instance(), SystemClock::instance());
    ASSERT_TRUE(app_state->sign_in);
    managed_.manage(std::move(app_state));
    lifecycle_ = process::LifecycleService::create(
        std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                                     process::config_home(), std::nullopt),
        SystemClock::instance());
    managed_.manage(lifecycle_);
    auto spawner = os::ProcessSpawner::start();
    ASSERT_TRUE(spawner.has_value());
    // The gate is not yet in managed_ when this call is made, so the launch service cannot obtain
    // it during its own construction.
    managed_.manage<process::OverlayLauncher>(overlay_launch_service_new(managed_, *spawner));
    gate_ = std::make_shared<FakeGate>(overlay_, lifecycle_);
    // Registered under the interface type, while gate_ keeps the concrete one. Both are the same
    // object, so a test that sets gate_->refuse changes what the command meets.
    managed_.manage<process::LaunchGate>(gate_);
    // Subscribed before a test launches anything, so that the push to running cannot come before
    // there is a channel to record it.
    ASSERT_TRUE(lifecycle_->add_lifecycle_subscriber(channel_));
  }
  // Runs while the members are still alive. The stop is requested first, then given up to ten
  // seconds, and only then is the launch task, if there is one, joined; joining first could block
  // on an overlay that nobody has told to stop.
  void TearDown() override {
    lifecycle_->stop_overlay();
    lifecycle_->wait_overlay_stopped(std::chrono::seconds(10));
    if (auto task = lifecycle_->take_launch_task()) (void)std::move(*task).join();
  }

  // Sends the command through the dispatcher and turns its callback into a plain return value. The
  // callback refers to a local promise, which stays valid because get() blocks here until the
  // answer has been set.
  CommandAnswer launch() {
    auto document = records::JsonDocument::parse("{}");
    auto shared = std::make_shared<const records::JsonDocument>(std::move(*document));
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(dispatch_command(host_, CommandCall{"lifecycle_launch_overlay", shared, shared->root(), "launcher",
                                                    [&answered](CommandAnswer a) { answered.set_value(std::move(a)); }}));
    return future.get();
  }

  // The game's state as the monitor's scan finds it.
  void scan_for_the_game() { lifecycle_->set_dota_status(process::dota_process_status()); }

  // Declaration order matters from here on. The overlay's folder lies under home_, so home_ is
  // built first; host_ is built from managed_ and runtime_, so it follows them. Destruction runs
  // in reverse, so runtime_ goes before the managed services and the overlay's files.
  zel::testing::TempHome home_;
  FakeOverlay overlay_{home_.root() / "overlay", "hang"};
  state::ManagedState managed_;
  Runtime runtime_{2, 1};
  CommandHost host_{managed_, runtime_, nullptr, nullptr};
  std::shared_ptr<process::LifecycleService> lifecycle_;
  std::shared_ptr<FakeGate> gate_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
};

// Each refusal says why, and starts nothing. (The game's state is set, not scanned: a test running
// beside this one may have its own game process.)
TEST_F(LaunchCommandTest, ARefusedLaunchSaysWhyAndStartsNothing) {
  using process::DotaStatus;
  // The cases share one fixture and run in order, so each must leave the next one clear of its own
  // reason for refusing. The second sets the game to running and its undo leaves that in place,
  // which keeps gameNotRunning from hiding the later reasons. The last needs no undo, as nothing
  // is launched after it.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    const char* answer;
  } cases[] = {
      {"the game is not running", [&] { lifecycle_->set_dota_status(DotaStatus::NotRunning); }, [] {},
       R"({"error":"unavailable","reason":"gameNotRunning"})"},
      {"the overlay is starting",
       [&] {
         lifecycle_->set_dota_status(DotaStatus::Running);
         ASSERT_TRUE(lifecycle_->begin_overlay_launch({}).has_value());
       },
       [&] { lifecycle_->mark_overlay_stopped(); }, R"({"error":"busy","reason":"overlayActive"})"},
      {"the launcher's own update is pending", [&] { lifecycle_->set_self_update_active(true); },
       [&] { lifecycle_->set_self_update_active(false); }, R"({"error":"busy","reason":"launcherUpdate"})"},
      {"the update runtime refuses the build", [&] { gate_->refuse = true; }, [&] { gate_->refuse = false; },
       R"({"error":"unavailable","reason":"buildUnavailable"})"},
      {"the last launch's end is unknown",
       [&] {
         lifecycle_->record_launch_failure(records::AppLaunchFailure{
             records::AppLaunchReason::OriginalCompletionUnknown, std::nullopt, false, std::nullopt});
       },
       [] {}, R"({"error":"unavailable","reason":"launchUndrained"})"},
  };
  // The answer is compared as whole text, so the order of the JSON keys counts as well as the
  // error and reason words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const CommandAnswer answer = launch();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.answer);
    c.undo();
  }
  // One check after the loop covers the five cases, because they all use the same overlay.
  EXPECT_FALSE(overlay_.has_file("ready"));
}

TEST_F(LaunchCommandTest, WithTheGameRunningTheOverlayStartsAndIsPushedAsRunning) {
  // Must exist before the scan, which would otherwise find no such process, and lives until the
  // test ends.
  zel::testing::NamedProcess game("dota2");
  scan_for_the_game();
  const CommandAnswer answer = launch();
  ASSERT_TRUE(answer.ok) << answer.json;
  // The answer reports starting, and running comes later as a push: the launch is begun, the
  // reservation publishes the process id, on_publish marks the overlay running, and the subscribed
  // channel receives the new state.
  EXPECT_NE(answer.json.find(R"("overlayStatus":"starting")"), std::string::npos);
  EXPECT_TRUE(overlay_.wait_pid().has_value());
  EXPECT_TRUE(channel_->wait_for(R"("overlayStatus":"running")"));
}

}  // namespace
}  // namespace zel::lib
