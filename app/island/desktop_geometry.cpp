/*
 * Measures the displays, the island and the layer, and converts points into the space in which the
 * pet's position is kept. Readings can fail, and callers then get an empty answer or a default, so
 * results need checking. Flights and drops chain the functions: list the displays, pick one for a
 * point, clamp to its work area. The layer's size is shared state under state_mutex;
 * refresh_layer_size has to run before the others can give measured answers in mode layer.
 */
#include "app/island/desktop_geometry.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>

namespace {
constexpr std::string_view kIsland = "island";
constexpr double kMargin = 24;
constexpr std::pair<double, double> kDefaultLayer{1920, 1080};

// max and min that let the other operand win over a NaN.
double fmax_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double fmin_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

// Hands out a copy and takes state_mutex itself, so the caller must not hold it.
std::optional<std::pair<double, double>> layer_size(Desktop& desktop) {
  std::lock_guard lock(desktop.state_mutex);
  return desktop.state.layer_size;
}
}  // namespace

double mochi_size_px(const Desktop& desktop) {
  IslandWindowHost* host = desktop.ports.host.get();
  if (desktop.mode == DesktopPetMode::layer || !host || !host->has_window(kMochiLabel)) return kMochiSize;
  // At scale 1.5 the side is 180; an unreadable scale counts as 1.
  return kMochiSize * host->scale_factor(kMochiLabel).value_or(1.0);
}

std::vector<DisplayArea> desktop_displays(Desktop& desktop) {
  if (desktop.mode == DesktopPetMode::layer) {
    const auto [w, h] = layer_size(desktop).value_or(kDefaultLayer);
    return {DisplayArea{0, 0, w, h, 0, 0, w, h, 1.0}};
  }
  std::vector<DisplayArea> out;
  if (!desktop.ports.host) return out;
  auto monitors = desktop.ports.host->monitors();
  if (!monitors) return out;
  for (const MonitorRecord& m : *monitors) {
    // The work area starts as the whole display and is replaced when the monitor reports one.
    DisplayArea a{double(m.x), double(m.y), double(m.width), double(m.height), double(m.x), double(m.y),
                  double(m.width), double(m.height), m.scale};
    if (m.work) {
      a.work_x = m.work->x;
      a.work_y = m.work->y;
      a.work_width = m.work->width;
      a.work_height = m.work->height;
    }
    out.push_back(a);
  }
  return out;
}

// Edges are half-open, so with two 1920-wide displays side by side x = 1920 belongs to the second.
// The fallback compares squared distances, which order the same as real ones.
std::optional<DisplayArea> display_for_point(double x, double y, const std::vector<DisplayArea>& areas) {
  for (const DisplayArea& a : areas)
    if (a.x <= x && x < a.x + a.width && a.y <= y && y < a.y + a.height) return a;
  std::optional<DisplayArea> best;
  double best_d = std::numeric_limits<double>::infinity();
  for (const DisplayArea& a : areas) {
    const double dx = a.x + a.width / 2 - x, dy = a.y + a.height / 2 - y;
    const double d = dx * dx + dy * dy;
    // The test on best takes the first display even when the distance is NaN, so a non-empty list
    // gives an answer for any point.
    if (!best || d < best_d) {
      best = a;
      best_d = d;
    }
  }
  return best;
}

std::optional<IslandAnchor> island_anchor(Desktop& desktop) {
  if (desktop.mode == DesktopPetMode::layer) {
    auto size = layer_size(desktop);
    // Unlike desktop_displays, no default size is assumed here: an unmeasured layer has no anchor.
    if (!size) return std::nullopt;
    return IslandAnchor{size->first / 2, 0, 1.0};
  }
  IslandWindowHost* host = desktop.ports.host.get();
  if (!host || !host->has_window(kIsland)) return std::nullopt;
  auto pos = host->outer_position(kIsland);
  auto size = host->inner_size(kIsland);
  if (!pos || !size) return std::nullopt;
  const double s = host->scale_factor(kIsland).value_or(1.0);
  if (const IslandShared* island = desktop.ports.island.get(); island && !island->collapsed.load()) {
    const IslandRect r = island->read_rect();
    // The page's rectangle is logical and the window position physical. At scale 1.5, a window at
    // (600, 0) with a rectangle at x 260, y 10, width 200 gives (360 * 1.5 + 600, 15) = (1140,
    // 15).
    if (r.width > 0) return IslandAnchor{(r.x + r.width / 2) * s + pos->x, r.y * s + pos->y, s};
  }
  // Collapsed, or with no rectangle drawn yet, the window's own middle serves; its size is not
  // multiplied by the scale.
  return IslandAnchor{pos->x + size->width / 2.0, double(pos->y), s};
}

std::optional<std::pair<double, double>> island_point_to_screen(Desktop& desktop, double x, double y) {
  if (desktop.mode == DesktopPetMode::poll || desktop.mode == DesktopPetMode::off) return std::nullopt;
  auto layer = layer_size(desktop);
  IslandWindowHost* host = desktop.ports.host.get();
  if (!host || !host->has_window(kIsland)) return std::nullopt;
  const double s = host->scale_factor(kIsland).value_or(1.0);
  if (desktop.mode == DesktopPetMode::window) {
    auto pos = host->outer_position(kIsland);
    if (!pos) return std::nullopt;
    return std::pair{x * s + pos->x, y * s + pos->y};
  }
  if (!layer) return std::nullopt;
  auto size = host->inner_size(kIsland);
  if (!size) return std::nullopt;
  // Treats the island window as centred at the layer's top. With a layer 1920 wide and an inner
  // width of 1080 at scale 1.5, the window is 720 logical pixels, the offset 600, and x = 100
  // becomes 700.
  return std::pair{x + (layer->first - size->width / s) / 2, y};
}

// The upper bound is applied last and so wins when the area is too small. At scale 1, a width of
// 1920 from 0 allows x from 24 to 1776; a width of 150 has bounds 24 and 6 and gives 6.
std::pair<double, double> clamp_to_work_area(double x, double y, const DisplayArea& a) {
  const double m = kMargin * a.scale, q = kMochiSize * a.scale;
  return {fmin_nan(fmax_nan(x, a.work_x + m), a.work_x + a.work_width - q - m),
          fmin_nan(fmax_nan(y, a.work_y + m), a.work_y + a.work_height - q - m)};
}

void refresh_layer_size(Desktop& desktop) {
  if (desktop.mode != DesktopPetMode::layer) return;
  IslandWindowHost* host = desktop.ports.host.get();
  if (!host || !host->has_window(kIsland) || !host->has_window(kMochiLabel) || !desktop.ports.measure_layer) return;
  // The answer slot outlives a caller that gave up waiting.
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    std::optional<std::pair<double, double>> size;
  };
  auto slot = std::make_shared<Slot>();
  const bool posted = host->post_to_main([slot, measure = desktop.ports.measure_layer] {
    // Measured before the slot is locked, because a waiter whose time is up needs that mutex back
    // before it can return.
    auto size = measure();
    std::lock_guard lock(slot->mutex);
    slot->size = size;
    slot->answered = true;
    slot->done.notify_all();
  });
  if (!posted) return;
  std::unique_lock lock(slot->mutex);
  // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
  // On a timeout the previous size stays.
  if (!slot->done.wait_for(lock, std::chrono::seconds(1), [&] { return slot->answered; })) return;
  const auto size = slot->size;
  lock.unlock();
  std::lock_guard state(desktop.state_mutex);
  // An answer of none is stored too and erases an earlier size, after which desktop_displays falls
  // back to its default.
  desktop.state.layer_size = size;
}
