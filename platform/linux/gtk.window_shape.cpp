#include "platform/window_shape.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>

namespace platform {

std::expected<bool, std::string> cut_window_to_ellipse(uint32_t xid, const Ellipse& e) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::unexpected(std::string("no X11 display"));
  GdkWindow* window = gdk_x11_window_lookup_for_display(display, xid);
  if (!window) return std::unexpected("no window " + std::to_string(xid));
  // Cut with a compositor too: WebKit paints its transparent page over what it painted before, so
  // what the pet drew around its body (the letters of its sleep) stayed there and smeared.
  // One strip per row of pixels: the ellipse's width at the row's middle.
  cairo_region_t* region = cairo_region_create();
  const int top = static_cast<int>(std::floor(e.cy - e.ry)), bottom = static_cast<int>(std::ceil(e.cy + e.ry));
  for (int y = top; y < bottom; ++y) {
    const double dy = (y + 0.5 - e.cy) / e.ry;
    if (std::abs(dy) >= 1) continue;
    const double half = e.rx * std::sqrt(1 - dy * dy);
    const int left = static_cast<int>(std::lround(e.cx - half)), right = static_cast<int>(std::lround(e.cx + half));
    if (right <= left) continue;
    const cairo_rectangle_int_t strip{left, y, right - left, 1};
    cairo_region_union_rectangle(region, &strip);
  }
  gdk_window_shape_combine_region(window, region, 0, 0);
  cairo_region_destroy(region);
  gdk_window_invalidate_rect(window, nullptr, TRUE);
  return true;
}

}  // namespace platform
