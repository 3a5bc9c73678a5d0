#pragma once
// Where the island window goes: which monitor the `screen` setting means, which of six sides it sits
// on, and how side, free position and monitor become a window rectangle. Pure functions: the window
// shell's monitor list, primary monitor and pointer are passed in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class IslandSide : uint8_t { Center = 0, Left = 1, Right = 2, EdgeLeft = 3, EdgeRight = 4, Free = 5 };

IslandSide parse_island_side(std::string_view side);
inline bool is_top_side(IslandSide s) { return static_cast<uint8_t>(s) < 3; }

// The part of a monitor not taken by panels and docks: physical pixels.
struct WorkArea {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// A monitor as the window shell reports it: physical pixels.
struct MonitorRecord {
  std::optional<std::string> name;
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  double scale = 1.0;
  std::optional<WorkArea> work;  // none: the whole monitor
};

// A monitor in logical pixels.
struct MonitorInfo {
  std::string name;
  int32_t x = 0, y = 0, width = 0, height = 0;
};

MonitorInfo monitor_info(const MonitorRecord& m);
// "at:{x},{y}|{name}|{width}x{height}", every "|" in the name replaced by a blank.
std::string monitor_key(const MonitorInfo& info);

struct PhysPoint {
  int32_t x = 0, y = 0;
};

// The monitor the `screen` text names: a monitor key, "cursor" (the monitor under the pointer),
// anything else the primary monitor; falls back to the primary, then the first in the list.
std::optional<MonitorRecord> resolve_island_monitor_in(const std::vector<MonitorRecord>& monitors,
                                                       std::optional<MonitorRecord> primary,
                                                       std::optional<PhysPoint> pointer, std::string_view screen);

struct FreePosition {
  double x, y;
};
// Clamps a free position (logical) into the monitor: x into 24..max(w-24,24), y into 0..max(h-150,0).
FreePosition clamp_free_position(double x, double y, double width, double height);

struct IslandWindowPlace {
  int64_t x = 0, y = 0;               // window position, physical
  double offset_x = 0, offset_y = 0;  // the island's anchor inside the window, logical
};
// R = monitor rectangle (physical), s = its scale, W x H = the window size (physical).
IslandWindowPlace place_island_window(int32_t rx, int32_t ry, uint32_t rw, uint32_t rh, double s, IslandSide side,
                                      int32_t side_x, int32_t side_y, uint32_t w, uint32_t h);

// round(logical x scale), at least 1, at most 4,294,967,295.
uint32_t physical_size(double logical, double scale);
// Rounds and saturates into int32 (NaN gives 0).
int32_t saturate_i32(double v);
