#include "shell/window_fit.h"

#include <gtest/gtest.h>

namespace zel::shell {
namespace {

TEST(WindowFitTest, TheWindowFitsItsWorkAreaAndIsCentred) {
  struct Case {
    WorkArea area;
    double scale;
    double width, height;
    std::uint32_t physical_width, physical_height;
    std::int32_t x, y;
  };
  const Case cases[] = {
      {{0, 0, 1280, 800}, 1.0, 1160, 720, 1160, 720, 60, 40},
      {{0, 0, 1024, 600}, 1.0, 992, 568, 992, 568, 16, 16},
      {{0, 0, 1920, 1040}, 1.5, 1160, 661.0 + 1.0 / 3.0, 1740, 992, 90, 24},
      // A work area that starts right of and below the origin keeps its offset.
      {{1920, 30, 1280, 800}, 1.0, 1160, 720, 1160, 720, 1980, 70},
      // A tiny work area: at least one pixel, placed at the work area's corner.
      {{5, 7, 10, 20}, 1.0, 1, 1, 1, 1, 9, 16},
      {{0, 0, 0, 0}, 1.0, 1, 1, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    const WindowFit fit = fit_launcher_window(c.area, c.scale);
    EXPECT_DOUBLE_EQ(fit.width, c.width) << c.area.width << "x" << c.area.height;
    EXPECT_DOUBLE_EQ(fit.height, c.height) << c.area.width << "x" << c.area.height;
    EXPECT_EQ(fit.physical_width, c.physical_width);
    EXPECT_EQ(fit.physical_height, c.physical_height);
    EXPECT_EQ(fit.x, c.x);
    EXPECT_EQ(fit.y, c.y);
  }
}

}  // namespace
}  // namespace zel::shell
