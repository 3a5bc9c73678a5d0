#pragma once
// Holding the desktop pet: picked up out of the island (then carried), or dragged on the desktop,
// and dropped. A drop over the island's home zone sends the pet home; anywhere else it stays on the
// desktop, snapped inside its display's work area, and its spot is saved. The island window learns
// the outcome from "desktop-mochi-dropped" {"from", "home"}, sent after the snap.
//
// In mode "poll" the pages only start a hold: the pet thread follows the pointer and ends it, and
// carry, carry_end, drag_move and drag_end do nothing. The waiting operations (carry_end, drag_end,
// drop_mochi) block until the snap flight ended: run them off the runtime's own threads.
#include <memory>

#include "app/foundation/json.h"
#include "app/island/desktop.h"

// desktop_mochi_pick_up: (x, y) is the pointer in the island page; true when the pet is now held.
bool desktop_mochi_pick_up(Desktop& desktop, double x, double y);
// desktop_mochi_carry: moves a held pet under (x, y) of the island page.
void desktop_mochi_carry(Desktop& desktop, double x, double y);
// desktop_mochi_carry_end: drops a pet carried from the island at (x, y) of the island page.
void desktop_mochi_carry_end(const std::shared_ptr<Desktop>& desktop, double x, double y);
// desktop_mochi_drag_begin: [x, y], the window's top-left before the drag, or null when no drag may
// start (the pet is not settled on the desktop, or already held).
Json desktop_mochi_drag_begin(Desktop& desktop);
void desktop_mochi_drag_move(Desktop& desktop, double x, double y);
void desktop_mochi_drag_end(const std::shared_ptr<Desktop>& desktop, double x, double y);

// Ends a hold with the window's top-left at (x, y); from_desktop tells where the hold began.
void drop_mochi(const std::shared_ptr<Desktop>& desktop, double x, double y, bool from_desktop);
