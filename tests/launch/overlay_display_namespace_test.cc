// The display heartbeat read by a launcher that runs in a pid namespace of its own below the X
// server's, as in a sandbox: the server names the overlay by a pid the launcher does not know it
// by. The reader (namespace_display_reader) makes that namespace and starts the overlay in it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shell/display_session.h"
#include "support/fake_overlay/fake_overlay.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(OverlayDisplayNamespace, TheHeartbeatIsReadByALauncherInAPidNamespaceOfItsOwn) {
  testing::TempHome home;
  testing::XvfbServer x(320, 240);
  const struct {
    const char* behaviour;
    const char* reading;
  } cases[] = {
      {"display-fresh 10", "reading gameInBackground true"},
      {"display-fresh 3", "reading ready null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    testing::FakeOverlay overlay(home.root() / c.behaviour, c.behaviour);
    const auto errors = home.root() / (std::string(c.behaviour) + ".err");
    testing::ChildProcess reader({ZEL_NAMESPACE_DISPLAY_READER, overlay.path().string()},
                                 testing::window_environment(home.root() / "reader", x.display()), errors);
    const auto pid = reader.next_line(Clock::now() + 120s);
    if (!pid && reader.wait_exit(Clock::now() + 60s) == 2) GTEST_SKIP() << testing::read_file(errors);
    ASSERT_TRUE(pid.has_value()) << testing::read_file(errors);
    // The overlay is the namespace's second process: never the pid the X server knows it by.
    EXPECT_EQ(*pid, "pid 2");
    EXPECT_EQ(reader.next_line(Clock::now() + 120s), c.reading) << testing::read_file(errors);
    EXPECT_EQ(reader.wait_exit(Clock::now() + 60s), 0) << testing::read_file(errors);
  }
}

}  // namespace
}  // namespace zel
