#pragma once
// The desktop pet's measurements and conversions between the island page's logical pixels, the
// screen's physical pixels (modes "poll" and "window") and the layer's coordinates (mode "layer").
// None changes anything but `layer_size`; any thread.
#include <optional>
#include <utility>
#include <vector>

#include "app/island/desktop.h"

// One display as the pet sees it, in the pet's coordinate space.
struct DisplayArea {
  double x = 0, y = 0, width = 0, height = 0;
  double work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale = 1.0;
};

// The pet's home in the island: the centre where it sits and the island content's top, with the
// island window's scale.
struct IslandAnchor {
  double x = 0, y = 0, scale = 1.0;
};

// The pet window's side: 120 x its scale outside mode "layer" (120 without the window).
double mochi_size_px(const Desktop& desktop);
// Every display (mode "layer": the one layer, 1920x1080 when unmeasured); empty when unreadable.
std::vector<DisplayArea> desktop_displays(Desktop& desktop);
// The first display holding the point (right and bottom edges excluded), else the one whose centre
// is nearest (the earlier on a tie); none for an empty list.
std::optional<DisplayArea> display_for_point(double x, double y, const std::vector<DisplayArea>& areas);
std::optional<IslandAnchor> island_anchor(Desktop& desktop);
// A point of the island page (logical, relative to the island window) in the pet's space; modes
// "poll" and "off" have none (the pointer is read directly there).
std::optional<std::pair<double, double>> island_point_to_screen(Desktop& desktop, double x, double y);
// Keeps the pet's top-left corner 24 logical pixels inside the work area; a NaN coordinate takes the
// bound.
std::pair<double, double> clamp_to_work_area(double x, double y, const DisplayArea& area);
// Mode "layer" with both windows: measures the layer (waiting at most 1 s) and stores the answer.
void refresh_layer_size(Desktop& desktop);
