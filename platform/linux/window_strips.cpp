#include <algorithm>
#include <cmath>

#include "platform/window_shape.h"

namespace platform {

namespace {

// How far a row of a corner of this radius lies in from the side, the row's middle being dy below
// (or above) the corner's centre. A pixel is in when its middle lies within the circle or half a
// pixel outside it.
int corner_inset(int radius, double dy) {
  const double edge = radius - std::sqrt(std::max(0.0, double(radius) * radius - dy * dy));
  return std::max(0, static_cast<int>(std::ceil(edge - 1)));
}

}  // namespace

std::vector<Rect> rounded_bottom_strips(const Rect& r, int radius) { return rounded_strips(r, 0, radius); }

std::vector<Rect> rounded_strips(const Rect& r, int top, int bottom) {
  if (r.width <= 0 || r.height <= 0) return {};
  top = std::clamp(top, 0, std::min(r.height, r.width / 2));
  bottom = std::clamp(bottom, 0, std::min(r.height, r.width / 2));
  if (top + bottom > r.height) {
    // Shrunk in proportion, as a style sheet shrinks radii that do not fit.
    const int sum = top + bottom;
    top = top * r.height / sum;
    bottom = r.height - top;
  }
  if (top == 0 && bottom == 0) return {r};
  std::vector<Rect> out;
  const auto row = [&](int y, int inset) {
    if (r.width - 2 * inset > 0) out.push_back({r.x + inset, y, r.width - 2 * inset, 1});
  };
  for (int i = 0; i < top; ++i) row(r.y + i, corner_inset(top, top - i - 0.5));
  const int straight = r.height - top - bottom;
  if (straight > 0) out.push_back({r.x, r.y + top, r.width, straight});
  for (int i = 0; i < bottom; ++i) row(r.y + top + straight + i, corner_inset(bottom, i + 0.5));
  return out;
}

}  // namespace platform
