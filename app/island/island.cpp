/*
 * Places the island window and runs the thread that watches the pointer for it. Each tick does one
 * job by priority: an overdue landing is finished first, then a glide advances, then a drag, and
 * only with none of these does the hover decide whether the window takes the pointer. Between
 * ticks the thread sleeps, or waits for pointer input once the pointer has been still for a while.
 * The page's rectangle, the tracking flag and the click-through flag are shared through
 * IslandShared; the drag and the zoom live in the one IslandState.
 */
#include "app/island/island.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "app/foundation/log.h"
#include "app/foundation/translate.h"

namespace {
constexpr std::string_view kIsland = "island";
constexpr std::string_view kPill = "pill";
// The pill's place off screen while it is not showing; park_pill sends it back here.
constexpr int kParked = -32000;
constexpr double kTolerance = 14;
constexpr double kPressBand = 320;
constexpr double kExpandedW = 720, kExpandedH = 520;
constexpr double kStripLong = 240, kStripShort = 6;
constexpr std::chrono::milliseconds kTick{16};
constexpr uint64_t kCheckEvery = 30;  // ticks between the pill's and the display's checks
// A pointer at rest this many ticks is waited for instead of looked at, for at most kRestTicks ticks
// at a time (96 ms): a pointer moved by a program (no device's input) is still seen soon.
constexpr uint64_t kStillTicksBeforeRest = 30;
constexpr uint64_t kRestTicks = 6;

std::string number_text(double v) {
  // Shortest form that reads back the same: 1, 1.5, 1.25.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}
}  // namespace

IslandRect IslandShared::read_rect() const {
  std::lock_guard lock(rect_mutex_);
  return rect_;
}

void IslandShared::store_rect(const IslandRect& r) {
  std::lock_guard lock(rect_mutex_);
  rect_ = r;
}

void IslandShared::set_pointer_tracking(bool on) {
  std::lock_guard lock(track_mutex_);
  tracking_ = on;
  track_changed_.notify_all();
}

bool IslandShared::pointer_tracking_on() const {
  std::lock_guard lock(track_mutex_);
  return tracking_;
}

bool IslandShared::wait_for_pointer_tracking(std::stop_token stop) {
  std::unique_lock lock(track_mutex_);
  // False means a stop was requested while tracking was still off, which ends the thread.
  return track_changed_.wait(lock, stop, [this] { return tracking_; });
}

void IslandPlacement::update(std::string_view side_text, double x, double y) {
  side = static_cast<uint8_t>(parse_island_side(side_text));
  side_x = saturate_i32(x);
  side_y = saturate_i32(y);
}

IslandState& island_state() {
  static IslandState state;
  return state;
}

std::optional<MonitorRecord> resolve_island_monitor(IslandWindowHost& host, std::string_view screen) {
  auto monitors = host.monitors();
  if (!monitors) return std::nullopt;
  std::optional<PhysPoint> pointer;
  if (screen == "cursor") pointer = host.pointer();
  return resolve_island_monitor_in(*monitors, host.primary_monitor(), pointer, screen);
}

void reposition_island(IslandWindowHost& host, const IslandPlacement& placement, std::string_view screen,
                       bool collapsed) {
  // A released side is not saved until its landing, so placing now would use the old one.
  // Finishing the landing takes the place of this call.
  if (island_state().drag.landing_announced()) return land_island();
  if (!host.has_window(kIsland)) return;
  auto monitor = resolve_island_monitor(host, screen);
  if (!monitor) return;
  const MonitorRecord& m = *monitor;
  const double s = m.scale;
  IslandSide side = placement.current_side();
  const bool top = is_top_side(side);
  double lw = kExpandedW, lh = kExpandedH;
  // The collapsed strip lies along its border: 240 x 6 at the top, 6 x 240 at the sides.
  if (collapsed) {
    lw = top ? kStripLong : kStripShort;
    lh = top ? kStripShort : kStripLong;
  }
  const PhysSize size{physical_size(lw, s), physical_size(lh, s)};
  // A free island has no border to collapse against, so the nearer edge is taken. On a 1920 wide
  // monitor at scale 1.5, side_x 700 is 1050 physical, past the middle at 960, and gives the right
  // edge.
  if (collapsed && side == IslandSide::Free)
    side = m.width / 2.0 > s * placement.side_x.load() ? IslandSide::EdgeLeft : IslandSide::EdgeRight;
  const IslandWindowPlace place = place_island_window(m.x, m.y, m.width, m.height, s, side, placement.side_x.load(),
                                                      placement.side_y.load(), size.width, size.height);
  if (!collapsed) host.emit_to(kIsland, "island-offset", Json{{"x", place.offset_x}, {"y", place.offset_y}});
  const PhysPoint pos{saturate_i32(static_cast<double>(place.x)), saturate_i32(static_cast<double>(place.y))};
  host.set_size(kIsland, size);
  host.set_position(kIsland, pos);
  // Asked for again after the move, so that a size the move changed is put right.
  host.set_size(kIsland, size);
  host.set_always_on_top(kIsland);
  host.check_size(kIsland, size, [&host, size, pos, s, m](PhysSize got) {
    app_log("window size mismatch: wanted " + std::to_string(size.width) + "x" + std::to_string(size.height) +
            ", got " + std::to_string(got.width) + "x" + std::to_string(got.height) + " (scale " + number_text(s) +
            ", monitor " + std::to_string(m.width) + "x" + std::to_string(m.height) + ")");
    host.set_size(kIsland, size);
    host.set_position(kIsland, pos);
  });
}

IslandTicker::IslandTicker(IslandWindowHost& host, IslandShared& shared, std::function<std::string()> screen_setting,
                           std::function<std::shared_ptr<PillRuntime>()> pill)
    : host_(host), shared_(shared), screen_setting_(std::move(screen_setting)), pill_(std::move(pill)) {}

void IslandTicker::start_polling() {
  ticks_ = 0;
  still_ticks_ = 0;
  have_prev_ = false;
}

void IslandTicker::pause() {
  IslandDrag& drag = island_state().drag;
  // Drag, glide and landing need the steady 16 ms beat, so the long wait is for an idle island
  // alone.
  const bool resting = still_ticks_ >= kStillTicksBeforeRest && !drag.state.dragging.load() && !drag.glide() &&
                       !drag.landing_announced();
  if (resting) {
    // The wait may not run past the next periodic check: at ticks_ 28 it lasts at most 2 periods,
    // 32 ms; at 30 the full 6.
    const uint64_t to_check = kCheckEvery - ticks_ % kCheckEvery;  // the check's tick is ticks_ + to_check
    const auto limit = kTick * static_cast<int64_t>(std::min(kRestTicks, to_check));
    const auto from = drag.now();
    if (host_.wait_for_pointer_input(kIsland, limit)) {
      // The time waited is added to the count so the checks keep their pace. After 50 ms that is 3
      // periods: 2 are added here and the coming tick adds the third. The cap at to_check keeps
      // the check's own tick from being jumped over.
      const auto periods = static_cast<uint64_t>(std::max<int64_t>((drag.now() - from) / kTick, 1));
      // The tick that follows is the last of the 16 ms periods waited out.
      ticks_ += std::min(periods, to_check) - 1;
      return;
    }
  }
  std::this_thread::sleep_for(kTick);
}

void IslandTicker::end_pause() { host_.end_pointer_wait(); }

void IslandTicker::tick() {
  ++ticks_;
  if (ticks_ % kCheckEvery == 0) {
    park_pill();
    check_display();
  }
  IslandDrag& drag = island_state().drag;
  // Tested before the view is read, so a landing is finished in time even when no view can be had.
  island_landing_timeout(drag, "island landing: the page was late, placed by Nubix");
  auto view = host_.tick_view(kIsland);
  // Zeroed ahead of the returns below, so a glide, a drag or a failed view restarts the count of
  // still ticks.
  const uint64_t still_before = std::exchange(still_ticks_, 0);  // counted by the hover alone
  if (!view) return;
  if (drag.glide()) return island_glide_step(host_, drag);
  island_landing_timeout(drag, "island landing: no word from the page, placed by Nubix");
  if (drag.state.dragging.load()) {
    const std::string screen = screen_setting_ ? screen_setting_() : "primary";
    return island_drag_step(host_, drag, *view, shared_.read_rect(), screen);
  }
  still_ticks_ = hover_step(*view) ? 0 : still_before + 1;
}

void IslandTicker::park_pill() {
  auto pill = pill_ ? pill_() : nullptr;
  if (!pill || !pill->pill_window_created || pill->pill_showing) return;
  auto pos = host_.outer_position(kPill);
  if (!pos || (pos->x == kParked && pos->y == kParked)) return;
  // A pill still at the spot it was last sent back from is left alone; otherwise each check would
  // log and move it again.
  if (pill_left_at_ && pill_left_at_->x == pos->x && pill_left_at_->y == pos->y) return;
  pill_left_at_ = *pos;
  app_log("flow pill: was pulled on screen at " + std::to_string(pos->x) + "," + std::to_string(pos->y) +
          "; parked again");
  host_.set_position(kPill, {kParked, kParked});
}

void IslandTicker::check_display() {
  const std::string screen = screen_setting_ ? screen_setting_() : "primary";
  auto m = resolve_island_monitor(host_, screen);
  if (!m) return;
  const Baseline now{m->width, m->height, m->x, m->y, m->scale};
  // The first check only records the layout, since there is nothing to compare it with.
  if (!baseline_) {
    baseline_ = now;
    return;
  }
  if (*baseline_ == now) return;
  app_log("display layout changed — repositioning");
  if (auto pill = pill_ ? pill_() : nullptr) {
    std::lock_guard lock(pill->memo_mutex);
    pill->pill_placement_memo.reset();
  }
  host_.emit_to(kIsland, "screen-changed", nullptr);
  // The new layout becomes the baseline, so one change is told once.
  baseline_ = now;
}

bool IslandTicker::hover_step(const IslandWindowHost::TickView& view) {
  const double scale = view.scale;
  double ww = kExpandedW, wh = kExpandedH;
  if (view.inner) {
    ww = view.inner->width / scale;
    wh = view.inner->height / scale;
  }
  const double px = (view.pointer.x - view.window.x) / scale;
  const double py = (view.pointer.y - view.window.y) / scale;
  // Compared with the last reported position, not the last tick's, so slow movement adds up: at
  // 0.4 a tick the third tick reports.
  if (have_prev_ && std::abs(px - prev_x_) < 1 && std::abs(py - prev_y_) < 1) return false;

  const IslandRect r = shared_.read_rect();
  // A width of 0 means no rectangle, so the pointer is not over it; otherwise it is grown by 14 on
  // each side.
  bool over = r.width > 0 && r.x - kTolerance <= px && px <= r.x + r.width + kTolerance && r.y - kTolerance <= py &&
              py <= r.y + r.height + kTolerance;
  const bool down = host_.left_button_down();
  // A fresh press: WebKitGTK has no OLE drop targets to revoke, so there is nothing to post here.
  if (down && px >= 0 && px <= ww) {
    // While the button is down the window takes the pointer over a band of up to 320 across its
    // full width, centred on the rectangle but kept inside the window. With height 520 and the
    // rectangle's middle at 20, the band is 0 to 320.
    const double b = std::min(wh, kPressBand);
    const double c = r.width > 0 ? r.y + r.height / 2 : 0;
    const double t = std::clamp(c - b / 2, 0.0, std::max(wh - b, 0.0));
    over = over || (t <= py && py <= t + b);
  }
  const bool wanted = !over;
  if (shared_.click_through.load() != wanted) {
    shared_.click_through = wanted;
    host_.set_ignore_pointer(kIsland, wanted);
  }
  host_.emit_all("cursor", Json{{"x", px}, {"y", py}});
  prev_x_ = px;
  prev_y_ = py;
  have_prev_ = true;
  return true;
}

void island_thread(std::stop_token stop, IslandTicker& ticker, IslandShared& shared) {
  pthread_setname_np(pthread_self(), "island");
  // A stop request must also end a wait for input in progress, or the thread would notice it only
  // when that wait ran out.
  std::stop_callback end_wait(stop, [&ticker] { ticker.end_pause(); });
  while (!stop.stop_requested()) {
    if (!shared.wait_for_pointer_tracking(stop)) return;
    ticker.start_polling();
    while (!stop.stop_requested() && shared.pointer_tracking_on()) {
      ticker.pause();
      ticker.tick();
    }
  }
}

bool fit_island_zoom(IslandWindowHost& host, double dpr) {
  if (!host.has_window(kIsland)) return false;
  const double s = host.scale_factor(kIsland).value_or(1.0);
  IslandState& state = island_state();
  // Held over the whole step, since the new zoom is computed from the old one.
  std::lock_guard lock(state.zoom_mutex);
  // Written as !(dpr > 0) so that NaN is refused too.
  if (!(dpr > 0) || !std::isfinite(dpr) || !(std::isnormal(s) && s > 0)) return false;
  // A difference below 2 percent is left as it is, so rounding does not set the zoom anew.
  if (std::abs(dpr - s) / s < 0.02) return false;
  // The correction multiplies the zoom already in force: zoom 1, window scale 1.5 and dpr 1 give
  // 1.5.
  const double zoom = std::clamp(state.island_zoom * s / dpr, 0.25, 4.0);
  state.island_zoom = zoom;
  char z[32];
  std::snprintf(z, sizeof z, "%.3f", zoom);
  app_log("webview dpr " + number_text(dpr) + " != window scale " + number_text(s) + " — setting zoom " + z);
  host.set_zoom(kIsland, zoom);
  return true;
}

Json list_island_monitors(IslandWindowHost& host) {
  Json rows = Json::array();
  // A failed monitor query yields an empty list, not an error.
  for (const auto& m : host.monitors().value_or(std::vector<MonitorRecord>{})) {
    const MonitorInfo info = monitor_info(m);
    const std::string w = std::to_string(info.width), h = std::to_string(info.height);
    const std::string x = std::to_string(info.x), y = std::to_string(info.y);
    rows.push_back({{"key", monitor_key(info)},
                    {"label", translate("{name} — {width}×{height} at {x},{y}",
                                        {{"name", info.name}, {"width", w}, {"height", h}, {"x", x}, {"y", y}})}});
  }
  return rows;
}

Json island_boot_screen(IslandWindowHost& host, std::string_view screen) {
  auto m = resolve_island_monitor(host, screen);
  // Without a monitor the page still gets a usable screen, 1920 x 1080 at scale 1.
  if (!m) return Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"scale", 1}};
  const double s = m->scale;
  return Json{{"x", m->x / s}, {"y", m->y / s}, {"width", m->width / s}, {"height", m->height / s}, {"scale", s}};
}

void focus_island_window(IslandWindowHost& host, bool focused) {
  if (!host.has_window(kIsland)) return;
  // Focusable comes first, because a window that refuses focus could not be given it; with focused
  // false the permission is only withdrawn.
  host.set_focusable(kIsland, focused);
  if (focused) host.focus(kIsland);
}
