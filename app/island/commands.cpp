/*
 * Applies island commands to the shared island state and, once a host exists, to its window.
 * Placement and the collapsed flag live in that state, so each move is worked out from them plus a
 * screen name. Without a host the window work is skipped, but state changes are still kept for
 * later moves.
 */
#include "app/island/commands.h"

#include "app/foundation/log.h"
#include "app/foundation/settings_live.h"

namespace {
constexpr std::string_view kIsland = "island";

void reposition_with(const std::string& screen, bool collapsed) {
  IslandState& s = island_state();
  if (s.host) reposition_island(*s.host, s.placement, screen, collapsed);
}
}  // namespace

void island_set_rect(const IslandRect& rect) { island_state().shared->store_rect(rect); }

void island_set_collapsed(bool collapsed) {
  IslandState& s = island_state();
  const std::string screen = settings_snapshot().screen;
  s.shared->collapsed = collapsed;
  reposition_with(screen, collapsed);
  // The window takes the pointer again and the click-through flag is cleared with it, so that both
  // agree. Pointer tracking then runs only while the island is expanded.
  if (s.host) s.host->set_ignore_pointer(kIsland, false);
  s.shared->click_through = false;
  s.shared->set_pointer_tracking(!collapsed);
}

void island_reposition() { reposition_with(settings_snapshot().screen, island_state().shared->collapsed.load()); }

bool island_fit_zoom(double dpr) {
  IslandState& s = island_state();
  return s.host ? fit_island_zoom(*s.host, dpr) : false;
}

void island_focus_window(bool focused) {
  IslandState& s = island_state();
  if (s.host) focus_island_window(*s.host, focused);
}

Json island_list_monitors() {
  IslandState& s = island_state();
  return s.host ? list_island_monitors(*s.host) : Json::array();
}

Json island_boot_screen_field() {
  IslandState& s = island_state();
  if (!s.host) return Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"scale", 1}};
  return island_boot_screen(*s.host, settings_snapshot().screen);
}

void set_island_side(const std::string& side, std::optional<double> side_y, std::optional<double> side_x,
                     std::optional<std::string> screen) {
  Settings snapshot;
  auto changed = change_own_settings([&](Settings& live) {
    live.side = side;
    if (side_y) live.sideY = *side_y;
    if (side_x) live.sideX = *side_x;
    if (screen) live.screen = *screen;
    // Taken inside the change, so the placement below uses the merged values, including fields the
    // caller left out.
    snapshot = live;
  });
  // A failed save is only logged; the island is still moved.
  if (!changed) app_log("could not save settings: " + changed.error());
  IslandState& s = island_state();
  // Must come before reposition_with, which reads the placement. Here x precedes y, unlike in this
  // function's parameters.
  s.placement.update(snapshot.side, snapshot.sideX, snapshot.sideY);
  reposition_with(snapshot.screen, s.shared->collapsed.load());
}

void island_settings_saved(const std::string& screen, const std::string& side, double side_y, double side_x) {
  IslandState& s = island_state();
  s.placement.update(side, side_x, side_y);
  reposition_with(screen, s.shared->collapsed.load());
}

// The island starts expanded, so the flag and pointer tracking are set to match the size just
// placed.
void place_island_at_start(const std::string& screen, const std::string& side, double side_y, double side_x) {
  IslandState& s = island_state();
  s.placement.update(side, side_x, side_y);
  reposition_with(screen, false);
  s.shared->collapsed = false;
  s.shared->set_pointer_tracking(true);
}
