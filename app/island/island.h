#pragma once
// The island window at run time: its shared state with the page, its placement, the island thread
// and the page commands that steer the window.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/foundation/json.h"
#include "app/island/drag.h"
#include "app/island/placement.h"
#include "app/island/window_host.h"

// Shared between the page commands and the island thread (the desktop pet keeps a second one).
class IslandShared {
 public:
  IslandRect read_rect() const;
  void store_rect(const IslandRect& r);

  // Sets the flag and wakes every thread waiting on this value.
  void set_pointer_tracking(bool on);
  bool pointer_tracking_on() const;
  // Blocks until tracking is on; false when stop was requested first.
  bool wait_for_pointer_tracking(std::stop_token stop);

  std::atomic<bool> collapsed{true};
  std::atomic<bool> click_through{false};

 private:
  mutable std::mutex rect_mutex_;
  IslandRect rect_;
  mutable std::mutex track_mutex_;
  std::condition_variable_any track_changed_;
  bool tracking_ = false;
};

// The side and offsets the island is placed with (logical pixels); single values written whole.
struct IslandPlacement {
  std::atomic<uint8_t> side{0};
  std::atomic<int32_t> side_x{0};
  std::atomic<int32_t> side_y{200};
  void update(std::string_view side_text, double side_x, double side_y);
  IslandSide current_side() const { return static_cast<IslandSide>(side.load()); }
};

// Where the pill was last placed: the monitor (its top-left corner, physical) and the edge.
struct PillPlacement {
  int32_t x = 0, y = 0;
  std::string edge;
  bool operator==(const PillPlacement&) const = default;
};

// The part of the dictation pill's record that the island thread reads too: whether the window
// exists, whether the pill shows, and its last placement (emptied on a change of the display).
struct PillRuntime {
  std::atomic<bool> pill_window_created{false};
  std::atomic<bool> pill_showing{false};
  std::mutex memo_mutex;
  std::optional<PillPlacement> pill_placement_memo;
};

// Process-wide island state, reached through island_state().
struct IslandState {
  IslandPlacement placement;
  std::shared_ptr<IslandShared> shared = std::make_shared<IslandShared>();
  std::shared_ptr<IslandWindowHost> host;  // installed by the shell at start-up
  std::shared_ptr<PillRuntime> pill;       // registered when the pill window exists
  IslandDrag drag;
  std::mutex zoom_mutex;
  double island_zoom = 1.0;
};
IslandState& island_state();

// The monitor for a `screen` text, through the host.
std::optional<MonitorRecord> resolve_island_monitor(IslandWindowHost& host, std::string_view screen);

// Sizes and places the island window (expanded 720x520, collapsed the 6-pixel wake strip) and,
// expanded, tells the page where the island's anchor is ("island-offset"). A landing still pending
// is landed instead, which places the window itself.
void reposition_island(IslandWindowHost& host, const IslandPlacement& placement, std::string_view screen,
                       bool collapsed);

// One tick of the island thread's work, kept apart from the sleeping so tests drive it directly.
class IslandTicker {
 public:
  IslandTicker(IslandWindowHost& host, IslandShared& shared, std::function<std::string()> screen_setting,
               std::function<std::shared_ptr<PillRuntime>()> pill);
  // Polling (re)starts: tick counter 0, the previous pointer unknown.
  void start_polling();
  // The pause before the next tick: 16 ms. Once the pointer has rested for half a second with no
  // drag, glide or landing under way, a wait for a pointing device's input instead, where the host
  // can wait so (at most 96 ms, and never past the tick of the next pill and display check: the
  // ticks waited out are counted, so those checks keep their time).
  void pause();
  // Ends a pause that waits for the pointer, from any thread.
  void end_pause();
  // The work after the pause: the landing's time limit, then the glide, a drag or the hover
  // (island_state().drag holds the drag, the glide and the landing).
  void tick();

 private:
  void park_pill();
  void check_display();
  // Whether the pointer moved against the window.
  bool hover_step(const IslandWindowHost::TickView& view);

  IslandWindowHost& host_;
  IslandShared& shared_;
  std::function<std::string()> screen_setting_;
  std::function<std::shared_ptr<PillRuntime>()> pill_;
  uint64_t ticks_ = 0;
  uint64_t still_ticks_ = 0;  // hover ticks in a row under a pointer that did not move
  double prev_x_ = 0, prev_y_ = 0;
  bool have_prev_ = false;
  struct Baseline {
    uint32_t width, height;
    int32_t x, y;
    double scale;
    bool operator==(const Baseline&) const = default;
  };
  std::optional<Baseline> baseline_;
  // Where the parked pill was found after the last time it was parked again: a window manager that
  // keeps part of every window on screen leaves it there, and that is not a new pull.
  std::optional<PhysPoint> pill_left_at_;
};

// Runs for the life of the process: waits while tracking is off, ticks after each pause while it is
// on.
void island_thread(std::stop_token stop, IslandTicker& ticker, IslandShared& shared);

// fit_zoom: corrects the island web view's zoom when the page's device pixel ratio differs from the
// window's scale by 2 % or more; true when it changed the zoom.
bool fit_island_zoom(IslandWindowHost& host, double dpr);

// list_monitors rows: {key, label}.
Json list_island_monitors(IslandWindowHost& host);

// boot's "screen": the resolved monitor in logical pixels and its scale.
Json island_boot_screen(IslandWindowHost& host, std::string_view screen);

// focus_window: takes (true) or gives back (false) the keyboard.
void focus_island_window(IslandWindowHost& host, bool focused);
