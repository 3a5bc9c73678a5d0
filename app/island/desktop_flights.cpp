/*
 * Moves the pet between island and desktop in timed steps on a separate thread, while the caller
 * blocks until the outcome is known. A flight draws a ticket from flight_counter and goes on while
 * the counter still equals it, so whoever increments the counter takes over the pet. Flying out
 * chooses a target, shows the pet at the island and, on arrival, settles it and saves the spot.
 * Flying home runs the other way and ends in hide_mochi, using the outings count to notice an
 * outward flight that began meanwhile.
 */
#include "app/island/desktop_flights.h"

#include <chrono>
#include <future>
#include <thread>

#include "app/foundation/log.h"
#include "app/foundation/settings_live.h"
#include "app/island/desktop_geometry.h"

namespace {
constexpr uint64_t kStepMs = 16;

// The pet centred on the anchor with its top on the island content's top.
std::pair<double, double> home_point(const IslandAnchor& a) { return {a.x - kMochiSize / 2 * a.scale, a.y}; }

// Gives the state of a pet in flight, for which wish_for lets the pointer through. The window
// follows at the next apply_mochi_mode, which show_mochi also calls.
void reset_to_unsettled(Desktop& desktop) {
  std::lock_guard lock(desktop.state_mutex);
  desktop.state.settled = false;
  desktop.state.asleep = false;
  desktop.state.grab.reset();
}

// A saved spot in the current space wins if the pet's centre lies on a display. If none holds it,
// the result is empty unless anywhere is set; with anywhere, or without a usable spot, the pet
// goes to the bottom right of the island's display.
std::optional<std::pair<double, double>> choose_target(Desktop& desktop, bool anywhere) {
  const std::vector<DisplayArea> areas = desktop_displays(desktop);
  const std::optional<DesktopSpot> spot = settings_snapshot().desktopMochi.spot;
  if (spot && spot->space == desktop_mode_space(desktop.mode)) {
    for (const DisplayArea& a : areas) {
      const double cx = spot->x + kMochiSize / 2 * a.scale, cy = spot->y + kMochiSize / 2 * a.scale;
      // Testing the centre accepts a pet that hangs over an edge. At scale 1 on a 1920-wide
      // display, x = 1850 has its centre at 1910 and counts; the clamp then brings it to 1776 if
      // the work area is equally wide.
      if (a.x <= cx && cx < a.x + a.width && a.y <= cy && cy < a.y + a.height)
        return clamp_to_work_area(spot->x, spot->y, a);
    }
    if (!anywhere) return std::nullopt;
  }
  auto anchor = island_anchor(desktop);
  if (!anchor) return std::nullopt;
  // Looking one pixel lower lets an anchor up to a pixel above a display's top edge still fall on
  // that display.
  auto area = display_for_point(anchor->x, anchor->y + 1, areas);
  if (!area) return std::nullopt;
  const double s = area->scale;
  return std::pair{area->work_x + area->work_width - kMochiSize * s - 24 * s,
                   area->work_y + area->work_height - kMochiSize * s - 24 * s};
}
}  // namespace

// The halves meet at 0.5, where both formulas give 0.5; t = 0.75 gives 1 - 0.125 / 2 = 0.9375.
double ease_in_out_cubic(double t) {
  if (t < 0.5) return 4 * t * t * t;
  const double u = 2 - 2 * t;
  return 1 - u * u * u / 2;
}

// Runs past 1 and comes back, so a snap overshoots its target: t = 0.5 gives 1 - 0.2875 + 0.325 =
// 1.0375.
double ease_out_back(double t) {
  const double u = t - 1;
  return 1 + 2.3 * u * u * u + 1.3 * u * u;
}

bool start_flight(FlightRequest request) {
  Desktop& desktop = *request.desktop;
  // fetch_add returns the old count, so the ticket is the new one, and taking it cuts any older
  // flight.
  const uint64_t ticket = desktop.flight_counter.fetch_add(1) + 1;
  double start_x, start_y;
  {
    std::lock_guard lock(desktop.state_mutex);
    start_x = desktop.state.x;
    start_y = desktop.state.y;
  }
  std::promise<bool> reply;
  std::future<bool> arrived = reply.get_future();
  try {
    // The request moves into the detached thread, and its shared_ptr keeps the record alive until
    // the flight ends.
    std::thread([request = std::move(request), ticket, start_x, start_y, reply = std::move(reply)]() mutable {
      Desktop& d = *request.desktop;
      // Whole steps: 450 / 16 gives 28, with 27 sleeps between them. A duration under 16 ms still
      // gets one step, which jumps to the target.
      const uint64_t steps = std::max<uint64_t>(request.duration_ms / kStepMs, 1);
      for (uint64_t k = 1; k <= steps; ++k) {
        {
          std::lock_guard move(d.move_lock);
          if (d.flight_counter.load() != ticket) return reply.set_value(false);
          // The last step lands exactly on the target, whatever the curve gives at 1.
          const double e = k == steps ? 1.0 : request.ease(double(k) / double(steps));
          const double x = k == steps ? request.target_x : start_x + (request.target_x - start_x) * e;
          const double y = k == steps ? request.target_y : start_y + (request.target_y - start_y) * e;
          move_mochi_window(d, x, y);
        }
        if (k < steps) std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
      }
      // A move that took over after the last step also counts as a cut, so the caller does not
      // settle or save a pet it no longer controls.
      reply.set_value(d.flight_counter.load() == ticket);
    }).detach();
  } catch (const std::system_error& e) {
    app_log(std::string("desktop Nubix: a flight could not start: ") + e.what());
    return false;
  }
  try {
    return arrived.get();
  } catch (const std::future_error&) {
    return false;  // the thread ended without a reply
  }
}

bool desktop_mochi_fly_out(const std::shared_ptr<Desktop>& desktop, bool anywhere) {
  Desktop& d = *desktop;
  IslandWindowHost* host = d.ports.host.get();
  if (d.mode == DesktopPetMode::off || !host || !host->has_window(kMochiLabel)) return false;
  // Must come before choose_target, whose displays and anchor in mode layer derive from this size.
  refresh_layer_size(d);
  auto target = choose_target(d, anywhere);
  if (!target) {
    app_log("desktop Nubix: his spot is on a display that is gone — he stays home");
    save_desktop_home();
    return false;
  }
  auto anchor = island_anchor(d);
  if (!anchor) return false;
  const auto [start_x, start_y] = home_point(*anchor);
  {
    // Counting and showing under outings_mutex keeps fly_home, which compares the count and hides
    // under the same lock, from hiding a pet that has just set out.
    std::lock_guard outings(d.outings_mutex);
    ++d.outings;
    reset_to_unsettled(d);
    show_mochi(d, start_x, start_y);
  }
  host->emit_to(kMochiLabel, "desktop-flight", "out");
  // A cut flight leaves settled and the saved spot untouched, as the newer move now decides both.
  if (!start_flight({desktop, ease_in_out_cubic, target->first, target->second, d.flight_ms})) return false;
  {
    std::lock_guard lock(d.state_mutex);
    d.state.settled = true;
  }
  apply_mochi_mode(d);
  save_desktop_pref(d.mode, target->first, target->second);
  return true;
}

bool desktop_mochi_fly_home(const std::shared_ptr<Desktop>& desktop, bool forget) {
  Desktop& d = *desktop;
  if (!d.read_state().shown) {
    if (forget) save_desktop_home();
    return true;
  }
  reset_to_unsettled(d);
  apply_mochi_mode(d);
  if (d.ports.host) d.ports.host->emit_to(kMochiLabel, "desktop-flight", "home");
  uint64_t o0;
  {
    std::lock_guard outings(d.outings_mutex);
    o0 = d.outings;
  }
  // Without an anchor there is nowhere to fly to, so the pet counts as arrived and is hidden on
  // the spot.
  bool arrived = true;
  if (auto anchor = island_anchor(d)) {
    const auto [x, y] = home_point(*anchor);
    arrived = start_flight({desktop, ease_in_out_cubic, x, y, d.flight_ms});
  }
  {
    std::lock_guard outings(d.outings_mutex);
    // An outward flight started since the count was read wins, even over forget: nothing is hidden
    // or saved. Otherwise forget hides the pet even after a cut, while a cut flight without forget
    // leaves it to the other move.
    if (d.outings != o0) {
      app_log("desktop Nubix: the flight home was cut by a flight out — he goes out");
      return false;
    }
    if (arrived || forget) hide_mochi(d);
    if (forget) save_desktop_home();
  }
  if (arrived) return true;
  app_log(forget ? "desktop Nubix: the flight home was cut — hidden anyway (sent home for good)"
                 : "desktop Nubix: the flight home for an alert was cut by another move");
  return false;
}
