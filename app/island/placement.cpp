/*
 * Turns the saved screen text, side and offsets into a monitor and a window rectangle by pure
 * calculation. A "at:" key is parsed and compared with the monitors in logical pixels, while
 * pointer hits and window placement use physical pixels. Placement widens its values to 64 bits
 * and hands the anchor back in logical pixels. Nothing is kept between calls, so each result
 * depends on the arguments alone.
 */
#include "app/island/placement.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

// The match is exact and case-sensitive; unknown or empty text gives Center.
IslandSide parse_island_side(std::string_view side) {
  if (side == "left") return IslandSide::Left;
  if (side == "right") return IslandSide::Right;
  if (side == "edge-left") return IslandSide::EdgeLeft;
  if (side == "edge-right") return IslandSide::EdgeRight;
  if (side == "free") return IslandSide::Free;
  return IslandSide::Center;
}

// NaN has to be sorted out first: it fails both range comparisons and would reach the cast, which
// is undefined for it.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

uint32_t physical_size(double logical, double scale) {
  const double v = std::round(logical * scale);
  // Written as a negated comparison so that NaN gives 1 too, along with zero and negative sizes.
  if (!(v >= 1)) return 1;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

// Each value is rounded on its own: 2560 physical pixels at scale 1.5 become 1707. Monitors
// without a name all share "Display", so only position or size tells them apart.
MonitorInfo monitor_info(const MonitorRecord& m) {
  const double s = m.scale;
  return {m.name.value_or("Display"), saturate_i32(m.x / s), saturate_i32(m.y / s), saturate_i32(m.width / s),
          saturate_i32(m.height / s)};
}

std::string monitor_key(const MonitorInfo& info) {
  std::string name = info.name;
  // A bar inside the name would shift the fields that parse_key splits at bars.
  std::replace(name.begin(), name.end(), '|', ' ');
  return "at:" + std::to_string(info.x) + "," + std::to_string(info.y) + "|" + name + "|" +
         std::to_string(info.width) + "x" + std::to_string(info.height);
}

namespace {

// A decimal int32 with an optional leading sign; nothing else allowed.
std::optional<int32_t> read_i32(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s == "-") return std::nullopt;
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping before the end means trailing characters, so "12px" is refused, as is a number
  // outside int32.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Name and size stay empty when the key ends early: "at:0,0" carries a position only.
struct ParsedKey {
  int32_t x, y;
  std::optional<std::string> name;
  std::optional<std::pair<int32_t, int32_t>> size;
};

// Takes the key without its "at:". Only a bad position makes it fail; a malformed size is left out
// and the rest still counts.
std::optional<ParsedKey> parse_key(std::string_view rest) {
  const size_t bar = rest.find('|');
  const std::string_view pos = rest.substr(0, bar);
  const size_t comma = pos.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = read_i32(pos.substr(0, comma));
  auto y = read_i32(pos.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  ParsedKey key{*x, *y, std::nullopt, std::nullopt};
  if (bar == std::string_view::npos) return key;
  std::string_view after = rest.substr(bar + 1);
  const size_t bar2 = after.find('|');
  key.name = std::string(after.substr(0, bar2));
  if (bar2 != std::string_view::npos) {
    std::string_view size = after.substr(bar2 + 1);
    const size_t xpos = size.find('x');
    if (xpos != std::string_view::npos) {
      auto w = read_i32(size.substr(0, xpos));
      auto h = read_i32(size.substr(xpos + 1));
      if (w && h) key.size = std::make_pair(*w, *h);
    }
  }
  return key;
}

// Tries the strictest match first: position and name, then name and size, then a name that occurs
// once, then position alone. A monitor moved from 0,0 to 1920,0 is thus still found by its name
// and size. Within one step the first in the list wins.
std::optional<size_t> match_key(const std::vector<MonitorInfo>& infos, const ParsedKey& k) {
  auto find = [&](auto pred) -> std::optional<size_t> {
    for (size_t i = 0; i < infos.size(); ++i)
      if (pred(infos[i])) return i;
    return std::nullopt;
  };
  auto at = [&](const MonitorInfo& m) { return m.x == k.x && m.y == k.y; };
  if (!k.name) return find(at);
  if (auto i = find([&](const MonitorInfo& m) { return at(m) && m.name == *k.name; })) return i;
  if (k.size)
    if (auto i = find([&](const MonitorInfo& m) {
          return m.name == *k.name && m.width == k.size->first && m.height == k.size->second;
        }))
      return i;
  std::optional<size_t> only;
  int named = 0;
  for (size_t i = 0; i < infos.size(); ++i)
    if (infos[i].name == *k.name) {
      ++named;
      only = i;
    }
  // With two monitors of the same name the name decides nothing, so position has the last word.
  if (named == 1) return only;
  return find(at);
}

}  // namespace

std::optional<MonitorRecord> resolve_island_monitor_in(const std::vector<MonitorRecord>& monitors,
                                                       std::optional<MonitorRecord> primary,
                                                       std::optional<PhysPoint> pointer, std::string_view screen) {
  // Kept in the same order as monitors, because match_key returns an index used on both.
  std::vector<MonitorInfo> infos;
  infos.reserve(monitors.size());
  for (const auto& m : monitors) infos.push_back(monitor_info(m));

  if (screen.size() > 2 && screen.starts_with("at:")) {
    if (auto key = parse_key(screen.substr(3)))
      if (auto i = match_key(infos, *key)) return monitors[*i];
  } else if (screen == "cursor" && pointer) {
    for (const auto& m : monitors) {
      const int64_t px = pointer->x, py = pointer->y;
      // Right and bottom edges are exclusive: with a 1920 wide monitor at 0, x = 1920 belongs to
      // its neighbour. The 64-bit sums cannot overflow.
      if (px >= m.x && px < int64_t(m.x) + m.width && py >= m.y && py < int64_t(m.y) + m.height) return m;
    }
  }
  if (primary) return primary;
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

FreePosition clamp_free_position(double x, double y, double width, double height) {
  // std::clamp needs lo <= hi, which the max calls below ensure: at width 40 both bounds are 24.
  // NaN is passed through.
  auto clamp = [](double v, double lo, double hi) { return std::isnan(v) ? v : std::clamp(v, lo, hi); };
  return {clamp(x, 24, std::max(width - 24, 24.0)), clamp(y, 0, std::max(height - 150, 0.0))};
}

IslandWindowPlace place_island_window(int32_t rx, int32_t ry, uint32_t rw, uint32_t rh, double s, IslandSide side,
                                      int32_t side_x, int32_t side_y, uint32_t w, uint32_t h) {
  const FreePosition f = clamp_free_position(side_x, side_y, rw / s, rh / s);
  const int64_t fx = static_cast<int64_t>(std::llround(f.x * s)) + rx;
  const int64_t fy = static_cast<int64_t>(std::llround(f.y * s)) + ry;
  // Signed 64-bit copies let RW - W go negative for a window wider than the monitor instead of
  // wrapping around.
  const int64_t W = w, H = h, RX = rx, RY = ry, RW = rw, RH = rh;
  IslandWindowPlace p;
  switch (side) {
    case IslandSide::Left:
      p = {RX, RY, W / s / 2, 0};
      break;
    case IslandSide::Right:
      p = {RX + RW - W, RY, W / s / 2, 0};
      break;
    // The window stays inside the monitor and the offset makes up the difference. Free at 1800,800
    // on a 1920x1080 monitor at 0,0, scale 1, with a 720x520 window: x 1440 is cut to 1200 and y
    // 800 to 560, so the offsets are 600 and 240.
    case IslandSide::EdgeLeft:
    case IslandSide::EdgeRight:
    case IslandSide::Free: {
      if (side == IslandSide::EdgeLeft)
        p.x = RX;
      else if (side == IslandSide::EdgeRight)
        p.x = RX + RW - W;
      else
        p.x = std::clamp(fx - static_cast<int64_t>(std::llround(W / 2.0)), RX, std::max(RX + RW - W, RX));
      p.y = std::clamp(fy, RY, std::max(RY + RH - H, RY));
      p.offset_y = static_cast<double>(fy - p.y) / s;
      p.offset_x = side == IslandSide::Free ? static_cast<double>(fx - p.x) / s : W / s / 2;
      break;
    }
    // default also covers a byte cast to IslandSide that matches none of the six values.
    case IslandSide::Center:
    default:
      p = {RX + (RW - W) / 2, RY, W / s / 2, 0};  // trunc toward zero, as integer division does
      break;
  }
  return p;
}
