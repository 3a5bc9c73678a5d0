/*
 * Carries a released island from pointer to final place in three stages, each handing over through
 * IslandDrag: the drag step computes window position and side, the release stores a glide, and the
 * glide's last tick stores a pending landing and announces it. Sizes from the page are logical and
 * are multiplied by the scale before they meet monitor or window coordinates, which are physical.
 * The take functions empty their slot under its mutex, so a stage reached from two threads is
 * carried out once.
 */
#include "app/island/drag.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "app/foundation/log.h"
#include "app/island/commands.h"
#include "app/island/island.h"

namespace {
constexpr std::string_view kIsland = "island";
constexpr double kExpandedW = 720, kExpandedH = 520;
constexpr double kSideMargin = 12;

// The far edges are excluded, so a point on a shared border belongs to one monitor: with two 1920
// wide screens side by side, x = 1920 is on the second.
bool holds(const MonitorRecord& m, double x, double y) {
  return m.x <= x && x < double(m.x) + m.width && m.y <= y && y < double(m.y) + m.height;
}

// The far edges count here, because a rectangle flush with the right border has its corner exactly
// at x + width.
bool holds_inclusive(const MonitorRecord& m, double x, double y) {
  return m.x <= x && x <= double(m.x) + m.width && m.y <= y && y <= double(m.y) + m.height;
}

bool on_some_monitor(const std::vector<MonitorRecord>& monitors, double x, double y) {
  return std::ranges::any_of(monitors, [&](const MonitorRecord& m) { return holds_inclusive(m, x, y); });
}

bool is_edge_side(IslandSide side) { return side == IslandSide::EdgeLeft || side == IslandSide::EdgeRight; }

std::string whole(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

void log_cloak(bool cloaked, const std::expected<void, std::string>& done) {
  if (!done) app_log(std::string("island cloak ") + (cloaked ? "true" : "false") + ": " + done.error());
}

// Turns the last drag position into a landing spot and a glide towards it. The glide aims at the
// drawn rectangle's place, while the spot carries the offsets the page needs after the landing.
void release(IslandWindowHost& host, IslandDrag& drag, const MonitorRecord& m, double s, const IslandRect& r,
             double cw, int32_t wx, int32_t wy, IslandSide side, const std::string& screen) {
  const double mw = m.width / s, mh = m.height / s;
  // A free spot is the rectangle's top centre, logical and relative to the monitor. With m.x 0, s
  // 2, wx 400, r.x 100 and width 200 it is (400 + 2 * 200) / 2 = 400.
  const double free_x = (wx + s * (r.x + r.width / 2) - m.x) / s;
  const double free_y = (wy + s * r.y - m.y) / s;
  const FreePosition clamped = clamp_free_position(free_x, free_y, mw, mh);
  const double X = std::round(clamped.x), Y = std::round(clamped.y);

  std::optional<std::string> key;
  auto resolved = resolve_island_monitor(host, screen);
  // The key is set only if the screen setting resolves to no monitor or to one with another
  // origin; otherwise the spot leaves it empty.
  if (!resolved || resolved->x != m.x || resolved->y != m.y) key = monitor_key(monitor_info(m));

  const std::string_view name = island_side_name(side);
  std::string line = "island dragged to " + std::string(name) + " (";
  line += side == IslandSide::Free ? "x " + whole(X) + ", top " + whole(Y) : "top " + whole(Y);
  line += ")";
  if (key) line += " on " + *key;
  app_log(line);

  const IslandWindowPlace place =
      place_island_window(m.x, m.y, m.width, m.height, s, side, saturate_i32(X), saturate_i32(Y),
                          static_cast<uint32_t>(std::round(kExpandedW * s)), static_cast<uint32_t>(std::round(kExpandedH * s)));

  // tx and ty are the target of the rectangle's top-left in physical pixels; top sides keep the
  // monitor's top.
  double tx = m.x, ty = m.y;
  switch (side) {
    case IslandSide::Center: tx = m.x + (m.width - cw) / 2; break;
    case IslandSide::Left: tx = m.x + kSideMargin * s; break;
    case IslandSide::Right: tx = m.x + m.width - cw - kSideMargin * s; break;
    case IslandSide::EdgeLeft: tx = m.x; break;
    case IslandSide::EdgeRight: tx = m.x + m.width - cw; break;
    // X is the rectangle's centre, hence the half width taken off.
    case IslandSide::Free: tx = std::round(X * s) + m.x - cw / 2; break;
  }
  if (!is_top_side(side)) ty = m.y + std::round(Y * s);

  IslandGlide glide;
  glide.spot.side = std::string(name);
  if (!is_top_side(side)) glide.spot.side_y = Y;
  if (side == IslandSide::Free) glide.spot.side_x = X;
  glide.spot.screen = key;
  glide.spot.x = place.offset_x;
  glide.spot.y = place.offset_y;
  glide.start = drag.now();
  glide.from_x = wx;
  glide.from_y = wy;
  // The rectangle sits at r.x, r.y inside the window, so the window must stop that much further
  // left and up.
  glide.to_x = tx - r.x * s;
  glide.to_y = ty - r.y * s;
  drag.put_glide(std::move(glide));
}
}  // namespace

void IslandDrag::begin(int32_t grab_x, int32_t grab_y) {
  state.grab_x = grab_x;
  state.grab_y = grab_y;
  state.last_drag_side = kNoDragSide;
  state.dragging = true;
}

void IslandDrag::put_glide(IslandGlide glide) {
  std::lock_guard lock(glide_mutex_);
  glide_ = std::move(glide);
}

std::optional<IslandGlide> IslandDrag::glide() const {
  std::lock_guard lock(glide_mutex_);
  return glide_;
}

std::optional<IslandGlide> IslandDrag::take_glide() {
  std::lock_guard lock(glide_mutex_);
  // exchange, because a moved-from optional still holds a value and the slot would not look empty.
  return std::exchange(glide_, std::nullopt);
}

void IslandDrag::put_landing(PendingLanding landing) {
  std::lock_guard lock(landing_mutex_);
  landing_ = std::move(landing);
}

std::optional<PendingLanding> IslandDrag::take_landing() {
  std::lock_guard lock(landing_mutex_);
  return std::exchange(landing_, std::nullopt);
}

std::optional<IslandClock::time_point> IslandDrag::landing_announced() const {
  std::lock_guard lock(landing_mutex_);
  if (!landing_) return std::nullopt;
  return landing_->announced;
}

std::string_view island_side_name(IslandSide side) {
  switch (side) {
    case IslandSide::Center: return "center";
    case IslandSide::Left: return "left";
    case IslandSide::Right: return "right";
    case IslandSide::EdgeLeft: return "edge-left";
    case IslandSide::EdgeRight: return "edge-right";
    case IslandSide::Free: return "free";
  }
  return "center";
}

IslandSide island_drag_side(double d_top, double d_side, double rel_x, uint8_t last_side) {
  const auto last = static_cast<IslandSide>(last_side);
  const bool had_top = last_side != kNoDragSide && is_top_side(last);
  const bool had_edge = last_side != kNoDragSide && is_edge_side(last);
  // The wider band applies only to the side held last: at 150 from the top and far from the edges,
  // a fresh drag is Free while one last at the top stays there.
  const double top_band = had_top ? 164 : 140;
  const double side_band = had_edge ? 144 : 120;
  const IslandSide edge = rel_x < 0.5 ? IslandSide::EdgeLeft : IslandSide::EdgeRight;
  if (std::isnan(d_top)) return edge;
  if (d_top < top_band) {
    // In a corner the nearer border wins: 50 from the top and 30 from the side gives the edge, 50
    // and 60 gives the top side.
    if (d_side < side_band && d_side < d_top) return edge;
    if (rel_x < 1.0 / 3) return IslandSide::Left;
    if (rel_x > 2.0 / 3) return IslandSide::Right;
    return IslandSide::Center;
  }
  return d_side < side_band ? edge : IslandSide::Free;
}

double island_glide_ease(double t) {
  double lo = 0, hi = 1;
  for (int i = 0; i < 20; ++i) {
    const double m = (lo + hi) / 2;
    // bx is the curve's x at parameter m. It grows with m, so halving the interval finds the m
    // whose x is t, to within a millionth after 20 rounds; the result is the curve's y there.
    const double bx = 3 * (1 - m) * (1 - m) * m * 0.45 + 3 * (1 - m) * m * m * 0.2 + m * m * m;
    if (t > bx)
      lo = m;
    else
      hi = m;
  }
  const double m = (lo + hi) / 2;
  return 3 * (1 - m) * m * m + m * m * m;
}

void island_drag_step(IslandWindowHost& host, IslandDrag& drag, const IslandWindowHost::TickView& view,
                      const IslandRect& r, const std::string& screen) {
  const std::vector<MonitorRecord> monitors = host.monitors().value_or(std::vector<MonitorRecord>{});
  const double px = view.pointer.x, py = view.pointer.y;
  auto found = std::ranges::find_if(monitors, [&](const MonitorRecord& m) { return holds(m, px, py); });
  // A pointer in a gap between monitors belongs to none; the window's own position then chooses.
  // If that fails too, the tick changes nothing and the drag stays armed.
  if (found == monitors.end())
    found = std::ranges::find_if(monitors, [&](const MonitorRecord& m) { return holds(m, view.window.x, view.window.y); });
  if (found == monitors.end()) return;
  const MonitorRecord m = *found;

  // A zero, negative or non-finite window scale would spoil every division below, so the monitor's
  // scale stands in.
  const double s = view.scale > 0 && std::isfinite(view.scale) ? view.scale : m.scale;
  const double cw = r.width * s, ch = r.height * s;
  const double gx = std::round(drag.state.grab_x.load() * s), gy = std::round(drag.state.grab_y.load() * s);
  // Pointer minus grab is the window's corner; adding the rectangle's offset and half its size
  // gives its centre, which is kept on the pointer's monitor.
  const double cx = std::clamp(px - gx + r.x * s + cw / 2, double(m.x), double(m.x) + m.width);
  const double cy = std::clamp(py - gy + r.y * s + ch / 2, double(m.y), double(m.y) + m.height);
  double u = cx - cw / 2, v = cy - ch / 2;
  // The corners may lie on different monitors, so the island can straddle two screens. If one
  // corner is on none, the rectangle is pushed wholly into the pointer's monitor.
  const bool inside = on_some_monitor(monitors, u, v) && on_some_monitor(monitors, u + cw, v) &&
                      on_some_monitor(monitors, u, v + ch) && on_some_monitor(monitors, u + cw, v + ch);
  if (!inside) {
    // The max keeps the upper bound from falling below the lower one, which std::clamp does not
    // allow; an island wider than the monitor is put at its left edge.
    u = std::clamp(u, double(m.x), std::max(m.x + m.width - cw, double(m.x)));
    v = std::clamp(v, double(m.y), std::max(m.y + m.height - ch, double(m.y)));
  }
  const int32_t wx = saturate_i32(u - r.x * s), wy = saturate_i32(v - r.y * s);

  const double d_top = (py - m.y) / s;
  const double d_side = std::min(px - m.x, m.x + double(m.width) - px) / s;
  const double rel_x = (px - m.x) / std::max<double>(m.width, 1);
  const IslandSide side = island_drag_side(d_top, d_side, rel_x, drag.state.last_drag_side.load());
  // A drag starts with kNoDragSide, so its first tick announces a side; later ticks do so only on
  // a change.
  const uint8_t before = drag.state.last_drag_side.exchange(static_cast<uint8_t>(side));
  if (before != static_cast<uint8_t>(side)) host.emit_to(kIsland, "island-drag-side", std::string(island_side_name(side)));

  if (host.left_button_down()) {
    host.set_position(kIsland, {wx, wy});
    return;
  }
  drag.state.dragging = false;
  release(host, drag, m, s, r, cw, wx, wy, side, screen);
}

void island_glide_step(IslandWindowHost& host, IslandDrag& drag) {
  auto glide = drag.glide();
  if (!glide) return;
  const double elapsed = std::chrono::duration<double>(drag.now() - glide->start).count();
  // t stops at 1, so a late tick still ends exactly on the target: 170 ms gives 0.5, 400 ms gives
  // 1.
  const double t = std::min(elapsed / std::chrono::duration<double>(kGlideDuration).count(), 1.0);
  const double e = island_glide_ease(t);
  host.set_position(kIsland, {saturate_i32(glide->from_x + (glide->to_x - glide->from_x) * e),
                              saturate_i32(glide->from_y + (glide->to_y - glide->from_y) * e)});
  if (t < 1) return;
  auto ended = drag.take_glide();
  if (!ended) return;  // a new drag dropped it meanwhile
  log_cloak(true, host.set_cloak(kIsland, true));
  const IslandLandingSpot spot = ended->spot;
  // Stored before the event goes out, so that even an immediate answer finds a landing to take.
  drag.put_landing({spot, drag.now()});
  // The shell drops an event for a window without a page without telling: a silent page is
  // covered by the time limit.
  host.emit_to(kIsland, "island-landing", Json{{"side", spot.side}, {"x", spot.x}, {"y", spot.y}});
}

void island_landing_timeout(IslandDrag& drag, std::string_view line) {
  auto announced = drag.landing_announced();
  if (!announced || drag.now() - *announced < kLandingLimit) return;
  app_log(std::string(line));
  land_island();
}

void land_island() {
  IslandState& state = island_state();
  auto landing = state.drag.take_landing();
  if (!landing) return;
  const IslandLandingSpot& spot = landing->spot;
  set_island_side(spot.side, spot.side_y, spot.side_x, spot.screen);
  auto host = state.host;
  if (!host || !host->has_window(kIsland)) return;
  // The callback holds its own reference to the host. It uncloaks even when waiting for the frame
  // failed, or the island would stay invisible.
  host->after_next_frame(kIsland, [host](std::expected<void, std::string> shown) {
    if (!shown) app_log("island wait_frame: " + shown.error());
    log_cloak(false, host->set_cloak(kIsland, false));
  });
}
