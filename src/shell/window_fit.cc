/*
 * Chooses the size in logical pixels, then centres its physical size, since the work area is
 * physical. At scale 2, 1920 x 1080 gives 928 x 508 logical, 1856 x 1016 physical, offset 32 each
 * way.
 */
#include "shell/window_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zel::shell {

namespace {

constexpr double kMaxWidth = 1160;
constexpr double kMaxHeight = 720;
constexpr double kMargin = 32;

std::uint32_t physical(double logical, double scale) {
  const double rounded = std::round(logical * scale);  // halves away from zero
  // Clamped before the cast, because converting an out-of-range double is undefined.
  return static_cast<std::uint32_t>(std::clamp(rounded, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

std::int32_t centred(std::int32_t origin, std::uint32_t room, std::uint32_t size) {
  // Unsigned subtraction would wrap for a window larger than its room; such a window starts at the
  // origin.
  const std::int64_t free = room > size ? std::int64_t(room - size) / 2 : 0;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(origin + free, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

WindowFit fit_launcher_window(const WorkArea& area, double scale) {
  WindowFit fit{};
  // The floor of 1 keeps a tiny work area from giving a zero or negative size.
  fit.width = std::min(std::max(area.width / scale - kMargin, 1.0), kMaxWidth);
  fit.height = std::min(std::max(area.height / scale - kMargin, 1.0), kMaxHeight);
  fit.physical_width = physical(fit.width, scale);
  fit.physical_height = physical(fit.height, scale);
  fit.x = centred(area.x, area.width, fit.physical_width);
  fit.y = centred(area.y, area.height, fit.physical_height);
  return fit;
}

}  // namespace zel::shell
