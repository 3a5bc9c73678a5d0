/*
 * Each tick reads the pointer once and takes one of two paths: while the shared state carries a
 * grab it moves the pet's window or ends the hold, otherwise it decides whether the window takes
 * the pointer and reports where the pointer is. The state is read and changed in short sections
 * under state_mutex, and the slower window calls and the drop run outside them. The thread loop
 * resets the last reported position before the first tick of each tracking period.
 */
#include "app/island/desktop_thread.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "app/island/desktop_geometry.h"
#include "app/island/desktop_hold.h"

namespace {
constexpr double kHitX = 60, kHitY = 60;
// The hit circle's radius squared, 0.24 x 120 squared in doubles, as the pet page's circle is.
constexpr double kHitRadius2 = (0.24 * 120) * (0.24 * 120);
static_assert(kHitRadius2 == 829.4399999999998);

// Bounds that a NaN on either side does not spoil.
double max_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double min_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

// JSON has no number for NaN or infinity, so such a coordinate goes out as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
}  // namespace

DesktopPetTicker::DesktopPetTicker(std::shared_ptr<Desktop> desktop, DesktopTaskRunner run_task)
    : desktop_(std::move(desktop)), run_task_(std::move(run_task)) {
  start_tracking();
}

// lowest() lies so far from a real coordinate that the one-pixel test in hover_step passes at
// once.
void DesktopPetTicker::start_tracking() { last_x_ = last_y_ = std::numeric_limits<double>::lowest(); }

void DesktopPetTicker::tick() {
  IslandWindowHost* host = desktop_->ports.host.get();
  if (!host || !host->has_window(kMochiLabel)) return;
  auto pointer = host->pointer();
  if (!pointer) return;
  double grab_x, grab_y;
  std::optional<bool> grab;
  {
    // Offsets and flag are copied under one lock so they belong to the same hold; it is dropped
    // before the steps, which lock state_mutex again.
    std::lock_guard lock(desktop_->state_mutex);
    grab_x = desktop_->state.grab_x;
    grab_y = desktop_->state.grab_y;
    grab = desktop_->state.grab;
  }
  // Having a value means the pet is held; the value itself tells where the hold began.
  if (grab) return hold_step(pointer->x, pointer->y, grab_x, grab_y, *grab);
  hover_step(pointer->x, pointer->y);
}

void DesktopPetTicker::hold_step(double px, double py, double grab_x, double grab_y, bool from_desktop) {
  Desktop& d = *desktop_;
  double nx = px - grab_x, ny = py - grab_y;
  const double side = mochi_size_px(d);
  if (auto area = display_for_point(px, py, desktop_displays(d))) {
    // The far edge is applied last and wins when the area is smaller than the pet. An area at 0,
    // 1920 wide, with a pet of 120 keeps nx within 0 to 1800.
    nx = min_nan(max_nan(nx, area->x), area->x + area->width - side);
    ny = min_nan(max_nan(ny, area->y), area->y + area->height - side);
  }
  if (d.ports.host->left_button_down()) {
    const DesktopState s = d.read_state();
    if (nx != s.x || ny != s.y) move_mochi_window(d, nx, ny);
    return;
  }
  {
    // The grab is cleared before the drop is handed over, so the next tick cannot drop the same
    // hold again.
    std::lock_guard lock(d.state_mutex);
    d.state.grab.reset();
  }
  run_task_([desktop = desktop_, nx, ny, from_desktop] { drop_mochi(desktop, nx, ny, from_desktop); });
}

void DesktopPetTicker::hover_step(double px, double py) {
  Desktop& d = *desktop_;
  if (!d.read_state().settled) return;
  IslandWindowHost& host = *d.ports.host;
  auto window = host.outer_position(kMochiLabel);
  if (!window) return;
  const double s = host.scale_factor(kMochiLabel).value_or(1.0);
  const double ux = (px - window->x) / s, uy = (py - window->y) / s;
  const double dist2 = (ux - kHitX) * (ux - kHitX) + (uy - kHitY) * (uy - kHitY);
  // Negated so that a NaN distance lets the pointer through. At (60, 88) the square is 784 and the
  // pet takes the pointer; at (60, 89) it is 841 and the pointer passes.
  const bool pass = !(dist2 <= kHitRadius2);
  bool changed = false;
  {
    std::lock_guard lock(d.state_mutex);
    if (d.state.click_through != pass) {
      d.state.click_through = pass;
      changed = true;
    }
  }
  if (changed) host.set_ignore_pointer(kMochiLabel, pass);
  if (std::abs(ux - last_x_) >= 1 || std::abs(uy - last_y_) >= 1) {
    host.emit_all("desktop-cursor", Json{{"x", finite_or_null(ux)}, {"y", finite_or_null(uy)}});
    last_x_ = ux;
    last_y_ = uy;
  }
}

void desktop_pet_thread(std::stop_token stop, DesktopPetTicker& ticker, Desktop& desktop) {
  while (!stop.stop_requested()) {
    if (!desktop.tracking.wait_for_pointer_tracking(stop)) return;
    ticker.start_tracking();
    while (!stop.stop_requested() && desktop.tracking.pointer_tracking_on()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
      ticker.tick();
    }
  }
}
