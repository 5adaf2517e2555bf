/*
 * Reads the heartbeat from real windows: a FakeOverlay is started on a private Xvfb server, and
 * overlay_display_property_read looks for its window by pid. The fixture puts the server's name in
 * DISPLAY for the test process, which the reader depends on, and start_on_display hands the same
 * name to the overlay.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launch/overlay_display.h"
#include "launch_fixture.h"
#include "shell/display_session.h"

namespace zel::launch {
namespace {

using zel::testing::FakeOverlay;

class OverlayDisplayWindowTest : public LaunchTest {
 protected:
  // The server comes first, because its display name is known only once it exists.
  void SetUp() override {
    LaunchTest::SetUp();
    xvfb_ = std::make_unique<zel::testing::XvfbServer>(320, 240);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }
  // Runs before the fixture's members are destroyed, so DISPLAY does not outlive the server it
  // names.
  void TearDown() override { ::unsetenv("DISPLAY"); }

  // The overlay started as the launcher starts it, its display reaching it through the allowed
  // variables.
  OverlayChild start_on_display(const FakeOverlay& overlay) {
    // A named string, because launcher keeps a pointer into it until create returns.
    const std::string display = "DISPLAY=" + xvfb_->display();
    const char* launcher[] = {display.c_str(), nullptr};
    auto child = create(target_for(overlay), launcher);
    if (!child || !child->resume() || !overlay.wait_pid()) throw std::runtime_error("the overlay did not start");
    return std::move(*child);
  }

  // One server serves all the overlays of a test, so several windows can be present at once.
  std::unique_ptr<zel::testing::XvfbServer> xvfb_;
};

TEST_F(OverlayDisplayWindowTest, AFreshHeartbeatOnTheOverlaysWindowIsRead) {
  const struct {
    const char* behaviour;
    OverlayDisplay expected;
  } cases[] = {
      {"display-fresh 1", {OverlayVisibility::WaitingForGame, std::nullopt}},
      {"display-fresh 10", {OverlayVisibility::GameInBackground, true}},  // 2 | 1 << 3
      {"display-fresh 20", {OverlayVisibility::Hidden, false}},           // 4 | 2 << 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    FakeOverlay overlay(home_.root() / c.behaviour, c.behaviour);
    OverlayChild child = start_on_display(overlay);
    EXPECT_EQ(overlay_display_property_read(static_cast<std::uint32_t>(child.pid())), c.expected);
  }
}

TEST_F(OverlayDisplayWindowTest, NoReadingFromAnOldOrFutureStampAnUnknownCodeOrAnotherProcess) {
  // 25 is 1 | 3 << 3 with a fresh stamp, so only the game data code can be what rules it out.
  for (const char* behaviour : {"display-stale 1", "display-future 1", "display-fresh 25"}) {  // 25: game data 3
    SCOPED_TRACE(behaviour);
    FakeOverlay overlay(home_.root() / behaviour, behaviour);
    OverlayChild child = start_on_display(overlay);
    EXPECT_EQ(overlay_display_property_read(static_cast<std::uint32_t>(child.pid())), std::nullopt);
  }

  // A fresh heartbeat on one process's window says nothing about another process.
  FakeOverlay shown(home_.root() / "shown", "display-fresh 1");
  FakeOverlay other(home_.root() / "other", "hang");
  OverlayChild shown_child = start_on_display(shown);
  OverlayChild other_child = start_on_display(other);
  // Shows that the display and the window can be read, so the missing reading for the other pid is
  // not a failure to connect.
  ASSERT_TRUE(overlay_display_property_read(static_cast<std::uint32_t>(shown_child.pid())).has_value());
  EXPECT_EQ(overlay_display_property_read(static_cast<std::uint32_t>(other_child.pid())), std::nullopt);
  EXPECT_EQ(overlay_display_property_read(0), std::nullopt);

  // Without a display there is no reading at all.
  ::unsetenv("DISPLAY");
  // This pid gave a reading above; only DISPLAY has changed.
  EXPECT_EQ(overlay_display_property_read(static_cast<std::uint32_t>(shown_child.pid())), std::nullopt);
}

}  // namespace
}  // namespace zel::launch
