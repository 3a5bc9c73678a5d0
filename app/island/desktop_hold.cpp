/*
 * Handles the pet while it is held: lifted out of the island or dragged on the desktop, moved
 * along, and let go. A pick-up needs a pet that is not shown, a drag one that has settled, and
 * both kinds of release lead to drop_mochi, which either sends the pet home or keeps it within a
 * work area. In mode poll the move and release calls from the pages return at once, as the pointer
 * is read directly there. The island page learns the outcome from an event sent last.
 */
#include "app/island/desktop_hold.h"

#include <cmath>

#include "app/foundation/log.h"
#include "app/foundation/settings_live.h"
#include "app/island/desktop_flights.h"
#include "app/island/desktop_geometry.h"

namespace {
constexpr std::string_view kIsland = "island";

// JSON has no NaN or infinity, so such a coordinate is reported as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The zone is 720 by 320 logical pixels, centred on the anchor and reaching down from it. An
// anchor at (960, 0) with scale 1 covers x from 600 up to but not including 1320, and y from 0 up
// to 320; a centre above the anchor is outside.
bool in_home_zone(const IslandAnchor& a, double cx, double cy) {
  const double left = a.x - 360 * a.scale;
  return left <= cx && cx < left + 720 * a.scale && a.y <= cy && cy < a.y + 320 * a.scale;
}

bool held(Desktop& desktop) {
  std::lock_guard lock(desktop.state_mutex);
  return desktop.state.grab.has_value();
}

bool settled(Desktop& desktop) {
  std::lock_guard lock(desktop.state_mutex);
  return desktop.state.settled;
}

// The snap was cut by a newer move: the spot is kept, "onDesktop" is left to whoever moved it.
void save_spot_only(DesktopPetMode mode, double x, double y) {
  const std::string space(desktop_mode_space(mode));
  auto saved = change_settings_quietly([&](Settings& s) { s.desktopMochi.spot = DesktopSpot{x, y, space}; });
  if (!saved) app_log("could not save settings: " + saved.error());
}
}  // namespace

bool desktop_mochi_pick_up(Desktop& desktop, double x, double y) {
  IslandWindowHost* host = desktop.ports.host.get();
  if (desktop.mode == DesktopPetMode::off || !host || !host->has_window(kMochiLabel)) return false;
  if (desktop.read_state().shown) return false;
  if (desktop.mode == DesktopPetMode::layer) refresh_layer_size(desktop);
  const double side = mochi_size_px(desktop);
  std::optional<std::pair<double, double>> p;
  if (desktop.mode == DesktopPetMode::poll) {
    if (auto at = host->pointer()) p = std::pair<double, double>{at->x, at->y};
  } else {
    p = island_point_to_screen(desktop, x, y);
  }
  // Up to here neither the hold nor the flight count has changed, so a pointer that cannot be
  // placed leaves the pet at home.
  if (!p) return false;
  desktop.flight_counter.fetch_add(1);
  {
    std::lock_guard lock(desktop.state_mutex);
    // The pet is held by its middle: with side 120 and the pointer at (500, 300), the window goes
    // to (440, 240). The hold is recorded before show_mochi because that call applies the state.
    desktop.state.grab_x = desktop.state.grab_y = side / 2;
    desktop.state.grab = false;
  }
  show_mochi(desktop, p->first - side / 2, p->second - side / 2);
  return true;
}

void desktop_mochi_carry(Desktop& desktop, double x, double y) {
  // The hold test drops a carry that arrives after the pet was let go.
  if (desktop.mode == DesktopPetMode::poll || !held(desktop)) return;
  auto p = island_point_to_screen(desktop, x, y);
  if (!p) return;
  const double side = mochi_size_px(desktop);
  move_mochi_window(desktop, p->first - side / 2, p->second - side / 2);
}

void desktop_mochi_carry_end(const std::shared_ptr<Desktop>& desktop, double x, double y) {
  Desktop& d = *desktop;
  if (d.mode == DesktopPetMode::poll || !held(d)) return;
  const double side = mochi_size_px(d);
  double dx, dy;
  if (auto p = island_point_to_screen(d, x, y)) {
    dx = p->first - side / 2;
    dy = p->second - side / 2;
  } else {
    // If the point cannot be converted, the pet is dropped at its last recorded position.
    const DesktopState s = d.read_state();
    dx = s.x;
    dy = s.y;
  }
  drop_mochi(desktop, dx, dy, false);
}

Json desktop_mochi_drag_begin(Desktop& desktop) {
  double x0, y0;
  {
    std::lock_guard lock(desktop.state_mutex);
    // Testing and reading the corner under one lock gives a position that belongs to the state
    // tested. A pet already held by a pick-up or drag is refused.
    if (!desktop.state.settled || desktop.state.grab) return nullptr;
    x0 = desktop.state.x;
    y0 = desktop.state.y;
  }
  // A snap runs with settled already true, so a drag can begin in the middle of one; this stops it
  // from pulling against the hand.
  desktop.flight_counter.fetch_add(1);
  switch (desktop.mode) {
    case DesktopPetMode::poll: {
      IslandWindowHost* host = desktop.ports.host.get();
      if (!host || !host->has_window(kMochiLabel)) return nullptr;
      auto pointer = host->pointer();
      auto window = host->outer_position(kMochiLabel);
      if (!pointer || !window) return nullptr;
      {
        std::lock_guard lock(desktop.state_mutex);
        // Stores where inside the window it was gripped: a pointer at x = 1000 over a window at
        // 940 gives 60.
        desktop.state.grab_x = double(pointer->x) - window->x;
        desktop.state.grab_y = double(pointer->y) - window->y;
        desktop.state.grab = true;
      }
      apply_mochi_mode(desktop);
      break;
    }
    case DesktopPetMode::layer: {
      // Enlarging the window to the layer is the window shell's business; nothing here does it.
      std::lock_guard lock(desktop.state_mutex);
      desktop.state.enlarged = true;
      break;
    }
    // Mode window records no grab, which is why drag_move and drag_end test settled rather than
    // held.
    case DesktopPetMode::window:
    case DesktopPetMode::off:
      break;
  }
  return Json::array({finite_or_null(x0), finite_or_null(y0)});
}

void desktop_mochi_drag_move(Desktop& desktop, double x, double y) {
  if (desktop.mode != DesktopPetMode::window || !settled(desktop)) return;
  move_mochi_window(desktop, x, y);
}

void desktop_mochi_drag_end(const std::shared_ptr<Desktop>& desktop, double x, double y) {
  Desktop& d = *desktop;
  if (d.mode == DesktopPetMode::poll || !settled(d)) return;
  if (d.mode == DesktopPetMode::layer) {
    {
      std::lock_guard lock(d.state_mutex);
      // Has to be cleared before drop_mochi applies the state, or the interaction level would stay
      // at 1 instead of returning to 2.
      d.state.enlarged = false;
    }
    if (auto* host = d.ports.host.get()) {
      const double s = host->scale_factor(kMochiLabel).value_or(1.0);
      host->set_size(kMochiLabel, {physical_size(kMochiSize, s), physical_size(kMochiSize, s)});
    }
  }
  // Recorded first because a snap starts from the recorded position, not from the coordinates
  // passed to drop_mochi.
  move_mochi_window(d, x, y);
  drop_mochi(desktop, x, y, true);
}

// Home or desktop is decided by the pet's centre, not its corner. Without an island anchor there
// is no home zone, so the pet stays on the desktop.
void drop_mochi(const std::shared_ptr<Desktop>& desktop, double x, double y, bool from_desktop) {
  Desktop& d = *desktop;
  const double side = mochi_size_px(d);
  const double cx = x + side / 2, cy = y + side / 2;
  const auto anchor = island_anchor(d);
  const bool home = anchor && in_home_zone(*anchor, cx, cy);
  {
    // The hold ends and settled changes under one lock, so another thread cannot see a pet that is
    // neither held nor landed.
    std::lock_guard lock(d.state_mutex);
    d.state.grab.reset();
    d.state.settled = !home;
  }
  if (home) {
    // Put back where it was lifted from: home at once. From the desktop the island page answers
    // the event with a homeward flight.
    if (!from_desktop)
      hide_mochi(d);
    else
      apply_mochi_mode(d);
  } else {
    const std::vector<DisplayArea> areas = desktop_displays(d);
    std::pair<double, double> target{x, y};
    if (!areas.empty()) {
      // Half the pet's side, so the lookup uses about its centre. The first display's scale stands
      // in because the pet's own display is not known until this lookup.
      const double h = areas.front().scale * 60;
      if (auto area = display_for_point(x + h, y + h, areas)) target = clamp_to_work_area(x, y, *area);
    }
    apply_mochi_mode(d);
    // Exact comparison works because the clamp returns a coordinate within bounds unchanged. On a
    // work area 1920 wide at scale 1, x = 1900 becomes 1776 and snaps, while x = 500 is saved as
    // it is, provided y also fits.
    if (target != std::pair{x, y}) {
      if (start_flight({desktop, ease_out_back, target.first, target.second, kSnapMs})) {
        save_desktop_pref(d.mode, target.first, target.second);
      } else {
        app_log("desktop Nubix: the snap after a drop was cut by another move — spot kept, home/desktop left to it");
        save_spot_only(d.mode, target.first, target.second);
      }
    } else {
      save_desktop_pref(d.mode, x, y);
    }
  }
  if (auto* host = d.ports.host.get())
    host->emit_to(kIsland, "desktop-mochi-dropped", Json{{"from", from_desktop ? "desktop" : "island"}, {"home", home}});
}
