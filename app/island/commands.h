#pragma once
// The island page's window commands and the island's start-up placement, over island_state()
// and the live settings. All run on the main thread; none checks which window calls it.
#include <optional>
#include <string>

#include "app/foundation/json.h"
#include "app/island/island.h"

// set_island_rect: the page's drawn rectangle.
void island_set_rect(const IslandRect& rect);
// set_collapsed: wake strip (true) or the 720x520 window (false); pointer events taken again,
// the island thread stopped or woken.
void island_set_collapsed(bool collapsed);
// reposition: places the window again for the current screen setting and collapsed flag.
void island_reposition();
// fit_zoom, focus_window, list_monitors: see island.h.
bool island_fit_zoom(double dpr);
void island_focus_window(bool focused);
Json island_list_monitors();
// boot's "screen" and "cursorPoll" fields.
Json island_boot_screen_field();
inline bool island_cursor_poll() { return true; }

// Changes the side (and, when given, sideY, sideX and screen), saves and broadcasts the settings,
// then places the island there. Used by the tray's position items.
void set_island_side(const std::string& side, std::optional<double> side_y = std::nullopt,
                     std::optional<double> side_x = std::nullopt, std::optional<std::string> screen = std::nullopt);

// save_settings follow-up: when screen, side, sideY or sideX changed, the placement is refreshed
// and the island placed again.
void island_settings_saved(const std::string& screen, const std::string& side, double side_y, double side_x);

// Start-up: fills the placement from the settings, places the island expanded, marks it not
// collapsed and starts pointer tracking. The caller shows the window and starts the thread.
void place_island_at_start(const std::string& screen, const std::string& side, double side_y, double side_x);
