/*
 * Checks which variables an overlay is given and how its process is made, resumed, waited for,
 * stopped and dropped. The first two tests call overlay_environment alone; the others start a
 * FakeOverlay, whose behaviour string picks what the process does, and compare what the child
 * object reports with the processes still alive and the states written to registration_. Making a
 * child and letting it run are two steps, create and then resume, and several tests look at what
 * may go wrong between them. A test that needs a fresh record of states puts a new registration in
 * registration_ before its next create.
 */
#include "launch/overlay_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "launch_fixture.h"

namespace zel::launch {
namespace {

using namespace std::chrono_literals;
using zel::testing::eventually;
using zel::testing::FakeOverlay;
using zel::testing::process_alive;

// Names are matched whole and with their case, so home and HOMEX are dropped while HOME stays. The
// rows leave out the closing null, which the loop adds.
TEST(OverlayEnvironmentTest, KeepsOnlyTheAllowedVariablesByExactNameSortedByName) {
  const struct {
    const char* name;
    std::vector<const char*> launcher;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing set", {}, {}},
      {"others left out",
       {"PATH=/usr/bin", "LD_PRELOAD=/tmp/x.so", "home=/lower", "HOMEX=/y", "DISPLAY=:0", "HOME=/home/u"},
       {"DISPLAY=:0", "HOME=/home/u"}},
      {"sorted whatever the launcher's order",
       {"XDG_RUNTIME_DIR=/run/user/1", "USER=u", "LANG=C.UTF-8", "DBUS_SESSION_BUS_ADDRESS=unix:path=/b",
        "XAUTHORITY=/x", "WAYLAND_DISPLAY=wayland-0", "TMPDIR=/tmp", "XDG_CACHE_HOME=/c", "XDG_CONFIG_HOME=/f",
        "XDG_DATA_HOME=/d", "HOME=/h", "DISPLAY=:1"},
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=/b", "DISPLAY=:1", "HOME=/h", "LANG=C.UTF-8", "TMPDIR=/tmp", "USER=u",
        "WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/x", "XDG_CACHE_HOME=/c", "XDG_CONFIG_HOME=/f", "XDG_DATA_HOME=/d",
        "XDG_RUNTIME_DIR=/run/user/1"}},
      {"an empty value kept, the first of two taken", {"LANG=", "USER=a", "USER=b"}, {"LANG=", "USER=a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> launcher = c.launcher;
    // The list is read up to a null pointer, as environ is. It is added before data() is taken,
    // because push_back may move the array.
    launcher.push_back(nullptr);
    const auto environment = overlay_environment(launcher.data());
    ASSERT_TRUE(environment.has_value());
    EXPECT_EQ(*environment, c.expected);
  }
}

TEST(OverlayEnvironmentTest, AnEnvironmentOverTheCapIsRejected) {
  // "HOME=" + value + terminator: 32,766 in all fits, one more does not.
  const std::string fits = "HOME=" + std::string(32'766 - 6, 'a');
  // Five characters of prefix and 32,761 letters make 32,766, and the terminator brings the total
  // to 32,767, one above the cap.
  const std::string over = "HOME=" + std::string(32'766 - 5, 'a');
  const char* fitting[] = {fits.c_str(), nullptr};
  const char* too_big[] = {over.c_str(), nullptr};
  EXPECT_TRUE(overlay_environment(fitting).has_value());
  const auto rejected = overlay_environment(too_big);
  ASSERT_FALSE(rejected.has_value());
  // One variable that is too long fails the whole call; it is not dropped or cut short to make the
  // rest fit.
  EXPECT_EQ(rejected.error().error_class, OverlayProcessErrorClass::Rejected);
}

class OverlayChildTest : public LaunchTest {};

TEST_F(OverlayChildTest, TheOverlayStartsWithItsPathAloneTheAllowedVariablesInUsrAndNoOtherDescriptors) {
  FakeOverlay overlay(home_.root() / "overlay", "dump");
  const char* launcher[] = {"HOME=/home/player", "PATH=/usr/bin", "SECRET_TOKEN=abc", "DISPLAY=:7", nullptr};
  // A descriptor of the launcher's that is not marked close-on-exec must not reach the overlay.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // The descriptor stays open across create, so that a process made there could inherit it, and is
  // closed in the launcher only afterwards.
  auto child = create(target_for(overlay), launcher);
  ::close(leaked);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->resume().has_value());
  // The dump is read only after the exit, when the overlay can write nothing more to it.
  ASSERT_EQ(child->wait(60s), ChildWait::Exited);
  EXPECT_EQ(child->exit_code(), 90u);

  std::vector<std::string> args, env, fds;
  std::string cwd, uid, euid, sid, pid;
  // arg, env and fd may come several times and are gathered in the order written; the other keys
  // hold a single value.
  for (const auto& [key, value] : overlay.dump()) {
    if (key == "arg") args.push_back(value);
    if (key == "env") env.push_back(value);
    if (key == "fd") fds.push_back(value);
    if (key == "cwd") cwd = value;
    if (key == "uid") uid = value;
    if (key == "euid") euid = value;
    if (key == "sid") sid = value;
    if (key == "pid") pid = value;
  }
  EXPECT_EQ(args, std::vector<std::string>{overlay.path().string()});
  // Compared without sorting: DISPLAY comes before HOME though the launcher listed them the other
  // way round, so the sorted order reaches the process itself.
  EXPECT_EQ(env, (std::vector<std::string>{"DISPLAY=:7", "HOME=/home/player"}));
  // The order in which descriptors are listed does not matter here, only which ones are open.
  std::ranges::sort(fds);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(cwd, "/usr");
  EXPECT_EQ(uid, std::to_string(::getuid()));
  EXPECT_EQ(euid, std::to_string(::getuid()));
  EXPECT_EQ(sid, pid);  // a session and group of its own
}

TEST_F(OverlayChildTest, AReplacedExecutableIsRefusedAndLeavesNoProcess) {
  FakeOverlay overlay(home_.root() / "overlay", "exit 0");
  // Replaced before the start: nothing is started at all.
  LaunchTarget replaced = target_for(overlay);
  // Fails at the first check, so create gives up before there is a process: the error carries no
  // pid, and the one state written is Idle.
  replaced.matches = [](int) { return false; };
  auto refused = create(std::move(replaced));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (OverlayProcessError{OverlayProcessErrorClass::Rejected, std::nullopt}));
  EXPECT_EQ(registration_->writes(), std::vector<UserRunState>{UserRunState::Idle});

  // Replaced while the process was being made: it is ended and named.
  auto second = std::make_shared<RecordingRegistration>();
  // A new record keeps the Idle of the first half out of what is read below; second still points
  // to it for the last check.
  registration_ = second;
  LaunchTarget raced = target_for(overlay);
  int checks = 0;
  // True on the first call and false on later ones: the check before the start passes, and the
  // next one finds the executable changed.
  raced.matches = [&checks](int) { return ++checks == 1; };
  auto ended = create(std::move(raced));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().error_class, OverlayProcessErrorClass::Rejected);
  ASSERT_TRUE(ended.error().pid.has_value());
  EXPECT_FALSE(process_alive(*ended.error().pid));
  EXPECT_FALSE(overlay.has_file("ready"));
  // Once a process had been made the state is left Unknown, not Idle as in the first half.
  EXPECT_EQ(second->last(), UserRunState::Unknown);
}

TEST_F(OverlayChildTest, ResumingTwiceIsRejectedAndARefusedRunningStateIsReported) {
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  OverlayChild child = start(overlay);
  // start has already resumed the child, so this is the second call. The whole list of writes is
  // compared below, so a second Running would fail the test too.
  const auto again = child.resume();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), OverlayProcessErrorClass::Rejected);
  EXPECT_EQ(registration_->writes(), std::vector<UserRunState>{UserRunState::Running});

  FakeOverlay refused_overlay(home_.root() / "refused", "hang");
  registration_ = std::make_shared<RecordingRegistration>();
  // Set before create, which succeeds all the same: the refusal comes out only at resume.
  registration_->refuse();
  auto refused = create(target_for(refused_overlay));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->resume().has_value());
}

TEST_F(OverlayChildTest, AMainProcessThatExitsKeepsTheJobRunningWhileItsChildLives) {
  FakeOverlay overlay(home_.root() / "overlay", "grandchild");
  OverlayChild child = start(overlay);
  const auto helper = overlay.wait_pid("helper");
  ASSERT_TRUE(helper.has_value());
  // wait follows the main process and poll the whole job, so Exited here and Running on the next
  // line are both right while the helper lives.
  ASSERT_EQ(child.wait(60s), ChildWait::Exited);
  EXPECT_EQ(child.poll(0ms), ChildPoll::Running);
  EXPECT_TRUE(child.stop_deadline().has_value());  // fixed when the exit was seen
  // False tells that the end was not confirmed, not that nothing was done: the helper is gone
  // right after.
  EXPECT_FALSE(child.terminate());                  // no acknowledged stop: unconfirmed
  EXPECT_FALSE(process_alive(*helper));
  EXPECT_EQ(registration_->last(), UserRunState::Unknown);
}

TEST_F(OverlayChildTest, AnEndWithoutAnAcknowledgedStopIsUnconfirmedAndLeavesTheBuildClosed) {
  FakeOverlay overlay(home_.root() / "overlay", "exit 90");
  OverlayChild child = start(overlay);
  ChildPoll polled = ChildPoll::Running;
  ASSERT_TRUE(eventually([&] {
    // Kept outside the lambda so that the result which ended the waiting is the one checked,
    // without another poll.
    polled = child.poll(10ms);
    return polled != ChildPoll::Running;
  }));
  EXPECT_EQ(polled, ChildPoll::EndedUnconfirmed);
  EXPECT_EQ(registration_->last(), UserRunState::Unknown);
  // The identity is not handed out after an unconfirmed end. An exit with code 90 is not a memory
  // fault either, so no access violation is marked.
  EXPECT_FALSE(child.take_released_identity().has_value());
  EXPECT_FALSE(child.take_access_violation());
}

TEST_F(OverlayChildTest, AMemoryFaultOnItsOwnIsMarked) {
  FakeOverlay overlay(home_.root() / "overlay", "segv");
  OverlayChild child = start(overlay);
  ASSERT_EQ(child.wait(60s), ChildWait::Exited);
  // A death by signal is reported as the flag joined with the signal's number, unlike the plain 90
  // of an ordinary exit.
  EXPECT_EQ(child.exit_code(), os::kSignalExitFlag | SIGSEGV);
  EXPECT_TRUE(child.take_access_violation());
  // Taking the mark clears it, so one fault is reported once.
  EXPECT_FALSE(child.take_access_violation());
}

TEST_F(OverlayChildTest, ASecondStopRequestWritesClosedAndNeverMovesTheDeadline) {
  // The overlay has to outlive the first request, or the second would find nothing left to stop.
  FakeOverlay overlay(home_.root() / "overlay", "ignore-term");
  OverlayChild child = start(overlay);
  child.request_stop(true);
  const auto deadline = child.stop_deadline();
  EXPECT_EQ(child.stop_answer(), StopAnswer::Acknowledged);
  EXPECT_EQ(registration_->last(), UserRunState::Stopping);
  // The same call as before, but now a stop is under way: the answer turns from Acknowledged to
  // Refused and the state from Stopping to Unknown.
  child.request_stop(true);
  EXPECT_EQ(child.stop_answer(), StopAnswer::Refused);
  EXPECT_EQ(registration_->last(), UserRunState::Unknown);
  EXPECT_EQ(child.stop_deadline(), deadline);
}

TEST_F(OverlayChildTest, DroppingAChildEndsEveryProcessOfItsJob) {
  FakeOverlay overlay(home_.root() / "overlay", "child");
  // Both pids are kept outside the block, since the child object is gone when they are checked.
  pid_t main = 0;
  std::optional<pid_t> helper;
  {
    OverlayChild child = start(overlay);
    main = child.pid();
    helper = overlay.wait_pid("helper");
    ASSERT_TRUE(helper.has_value());
  }
  // Checked without waiting: the destructor at the end of the block must have ended the processes
  // before it returns.
  EXPECT_FALSE(process_alive(main));
  EXPECT_FALSE(process_alive(*helper));
  EXPECT_EQ(registration_->last(), UserRunState::Unknown);
}

}  // namespace
}  // namespace zel::launch
