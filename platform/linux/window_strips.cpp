#include <algorithm>
#include <cmath>

#include "platform/window_shape.h"

namespace platform {

std::vector<Rect> rounded_bottom_strips(const Rect& r, int radius) {
  if (r.width <= 0 || r.height <= 0) return {};
  radius = std::clamp(radius, 0, std::min(r.height, r.width / 2));
  if (radius == 0) return {r};
  std::vector<Rect> out;
  const int straight = r.height - radius;
  if (straight > 0) out.push_back({r.x, r.y, r.width, straight});
  for (int row = 0; row < radius; ++row) {
    // The row's middle, below the corners' centres; the circle's edge there, from the side.
    const double dy = row + 0.5;
    const double edge = radius - std::sqrt(std::max(0.0, double(radius) * radius - dy * dy));
    const int inset = std::max(0, static_cast<int>(std::ceil(edge - 1)));
    if (r.width - 2 * inset <= 0) continue;
    out.push_back({r.x + inset, r.y + straight + row, r.width - 2 * inset, 1});
  }
  return out;
}

}  // namespace platform
