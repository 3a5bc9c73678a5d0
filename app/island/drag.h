#pragma once
// The island's drag: begin_island_drag arms it, the island thread then moves the window with the
// pointer and tells the page which side it would land on; at the release the window glides to that
// side for 340 ms, is cloaked, the page is told the new side ("island-landing"), and land_island
// (the page's answer, or the island thread after 300 ms) saves the side, places the window for good
// and uncloaks it once a frame was shown. The cloak hides the moment where the page's drawing and
// the window's geometry do not yet agree.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/island/placement.h"
#include "app/island/window_host.h"

using IslandClock = std::chrono::steady_clock;

inline constexpr uint8_t kNoDragSide = 255;
inline constexpr std::chrono::milliseconds kGlideDuration{340};
inline constexpr std::chrono::milliseconds kLandingLimit{300};

// Single values written whole: begin_island_drag sets the grab and the side first and the flag last;
// the island thread clears the flag at the release.
struct IslandDragState {
  std::atomic<bool> dragging{false};
  std::atomic<int32_t> grab_x{0}, grab_y{0};  // the pointer inside the window at the start, logical
  std::atomic<uint8_t> last_drag_side{kNoDragSide};
};

// Where a released island goes: the side with its offsets (logical), the monitor key when it
// changed monitors, and the anchor inside the expanded window at the new side.
struct IslandLandingSpot {
  std::string side;
  std::optional<double> side_y, side_x;
  std::optional<std::string> screen;
  double x = 0, y = 0;
};

struct IslandGlide {
  IslandLandingSpot spot;
  IslandClock::time_point start;
  double from_x = 0, from_y = 0, to_x = 0, to_y = 0;  // window positions, physical
};

struct PendingLanding {
  IslandLandingSpot spot;
  IslandClock::time_point announced;
};

// The drag, the glide slot and the landing slot; each mutex is held only to put, take or test.
class IslandDrag {
 public:
  IslandDragState state;
  // The island thread's clock; tests replace it before the thread runs.
  std::function<IslandClock::time_point()> now = [] { return IslandClock::now(); };

  void begin(int32_t grab_x, int32_t grab_y);
  void put_glide(IslandGlide glide);
  std::optional<IslandGlide> glide() const;
  std::optional<IslandGlide> take_glide();
  void put_landing(PendingLanding landing);
  std::optional<PendingLanding> take_landing();
  std::optional<IslandClock::time_point> landing_announced() const;

 private:
  mutable std::mutex glide_mutex_;
  std::optional<IslandGlide> glide_;
  mutable std::mutex landing_mutex_;
  std::optional<PendingLanding> landing_;
};

std::string_view island_side_name(IslandSide side);

// The side under the pointer: distances from the monitor's top and nearest vertical edge (logical)
// and the pointer's share of the monitor's width. The last side announced widens the band it is in
// (top 140 -> 164, edges 120 -> 144), so a side once taken holds until the pointer is clearly away.
IslandSide island_drag_side(double d_top, double d_side, double rel_x, uint8_t last_side);

// The glide's progress at t (0..1) on the cubic Bezier (0.45, 0) (0.2, 1), solved by 20 bisections.
double island_glide_ease(double t);

// One tick of a drag (the pointer, the window's scale and the page's rectangle from the tick), then
// at the release the glide is put into the slot. `screen` is the `screen` setting.
void island_drag_step(IslandWindowHost& host, IslandDrag& drag, const IslandWindowHost::TickView& view,
                      const IslandRect& rect, const std::string& screen);
// One tick of the glide; at its end the window is cloaked and the landing announced.
void island_glide_step(IslandWindowHost& host, IslandDrag& drag);
// Lands a landing announced 300 ms ago or more, logging `line` first.
void island_landing_timeout(IslandDrag& drag, std::string_view line);

// Lands the pending landing, if any: saves the side, places the window, uncloaks it after the next
// frame. Any thread; two callers land it once.
void land_island();
