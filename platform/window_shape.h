#pragma once
// Where no compositing manager blends a window's transparent pixels with what lies below, they show
// black, and with one they may still hold what the page drew there before. This cuts one of our own
// windows, by its X11 id, to an ellipse (logical pixels), the way WindowShell::set_visible_rect cuts
// to a rectangle. Main thread only.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/window_shell.h"

namespace platform {

// The strips an X bounding shape takes for a rectangle whose bottom corners are rounded with this
// radius (logical pixels; clamped to the height and half the width, as a style sheet clamps it):
// the part above the corners in one piece, then one strip per row. A pixel is in when its middle
// lies within the corner's circle or half a pixel outside it, so the page's blended edge stays in.
std::vector<Rect> rounded_bottom_strips(const Rect& rect, int radius);
// The same with the top corners rounded too (a capsule when both radii are half its height): the
// radii are clamped to half the width and, together, to the height.
std::vector<Rect> rounded_strips(const Rect& rect, int top_radius, int bottom_radius);

struct Ellipse {
  double cx = 0, cy = 0, rx = 0, ry = 0;
};

// True when the window was cut.
std::expected<bool, std::string> cut_window_to_ellipse(uint32_t xid, const Ellipse& shape);

}  // namespace platform
