// Where the launcher window goes on its monitor: at most 1160 x 720 logical pixels, and 32
// smaller than the work area in each direction when that is less, centred in the work area.
#pragma once

#include <cstdint>

namespace zel::shell {

// A monitor's work area in physical pixels.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowFit {
  double width;   // logical
  double height;  // logical
  std::uint32_t physical_width;
  std::uint32_t physical_height;
  std::int32_t x;  // physical
  std::int32_t y;  // physical
};

// `scale` is the monitor's scale factor, a positive number.
WindowFit fit_launcher_window(const WorkArea& area, double scale);

}  // namespace zel::shell
