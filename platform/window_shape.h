#pragma once
// Where no compositing manager blends a window's transparent pixels with what lies below, they show
// black, and with one they may still hold what the page drew there before. This cuts one of our own
// windows, by its X11 id, to an ellipse (logical pixels), the way WindowShell::set_visible_rect cuts
// to a rectangle. Main thread only.
#include <cstdint>
#include <expected>
#include <string>

namespace platform {

struct Ellipse {
  double cx = 0, cy = 0, rx = 0, ry = 0;
};

// True when the window was cut.
std::expected<bool, std::string> cut_window_to_ellipse(uint32_t xid, const Ellipse& shape);

}  // namespace platform
