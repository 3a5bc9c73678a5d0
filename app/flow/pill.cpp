/*
 * Holds the pill's state behind one lock and turns a change to it into an event for the page and,
 * where needed, a move of the window. update_pill edits the state, publishes a copy and compares
 * shown-before with shown-now; show_pill then picks a monitor and places the window, and
 * set_pill_visible parks it or wakes the keeper. Notices, phase resets and the page watchdog sleep
 * on detached threads and come back through update_pill or reload_pill_page, checking first that
 * what they were started for still holds. create_pill has to run before the overloads that take no
 * pill have any effect.
 */
#include "app/flow/pill.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "app/flow/pill_keeper.h"
#include "app/foundation/log.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// The reference may be used only while registry_mutex() is held; pill_control hands out a copied
// pointer instead, so a caller's pill stays alive when another one is registered.
std::shared_ptr<PillControl>& registry() {
  static std::shared_ptr<PillControl> p;
  return p;
}

Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// Both phases count as one recording, so going from "listening" to "locked" does not start a
// second watchdog.
bool is_recording_phase(std::string_view phase) { return phase == "listening" || phase == "locked"; }

// Unnamed helper threads of the pill (watchdog, notice timers, phase resets) live on their own.
template <typename F>
void detach(F&& f) {
  // std::thread throws when the system can start no more threads. The caller's state change has
  // already been made by then, so only the delayed step is lost.
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (const std::system_error& e) {
    app_log(std::string("flow pill: could not start a thread: ") + e.what());
  }
}

void park_window(PillControl& pill) {
  if (auto& host = pill.ports().host) host->set_position(kPillLabel, {kPillParked, kPillParked});
}

}  // namespace

Json pill_announcement_json(const PillAnnouncement& a) {
  return Json{{"id", a.id},          {"icon", a.icon},
              {"tint", a.tint},      {"text", a.text},
              {"action", optional_text(a.action)}, {"actionId", optional_text(a.actionId)}};
}

Json pill_state_json(const PillState& s) {
  Json voice = nullptr;
  if (s.voice) voice = Json{{"phase", s.voice->phase}, {"heard", s.voice->heard}, {"answer", s.voice->answer}};
  return Json{{"phase", s.phase},
              {"edge", s.edge},
              {"key", s.key},
              {"noteStartedAt", s.noteStartedAt ? Json(*s.noteStartedAt) : Json(nullptr)},
              {"announcement", s.announcement ? pill_announcement_json(*s.announcement) : Json(nullptr)},
              {"enabled", s.enabled},
              {"voice", voice}};
}

// A disabled pill still appears while it has something to tell: with enabled false, a notice or
// the phase "pastedAgain" is enough, and it goes away once that is cleared.
bool pill_shown(const PillState& s) {
  return s.enabled || s.noteStartedAt || s.announcement || s.voice || s.phase != "idle";
}

bool pill_point_inside(const std::vector<PillHotRect>& rects, double u, double v) {
  for (const auto& r : rects)
    if (r.x <= u && u <= r.x + r.width && r.y <= v && v <= r.y + r.height) return true;
  return false;
}

std::optional<MonitorRecord> pill_target_in(const std::vector<MonitorRecord>& monitors,
                                            const std::optional<ForegroundBox>& foreground,
                                            std::optional<PhysPoint> pointer,
                                            const std::optional<MonitorRecord>& primary) {
  // Right and bottom borders are excluded, so neighbouring monitors never both claim a point: with
  // one at x 0 and width 1920, x 1920 belongs to the next. The sums are 64-bit because origin plus
  // size could overflow 32 bits.
  auto containing = [&](int64_t x, int64_t y) -> std::optional<MonitorRecord> {
    for (const auto& m : monitors)
      if (x >= m.x && x < int64_t{m.x} + m.width && y >= m.y && y < int64_t{m.y} + m.height) return m;
    return std::nullopt;
  };
  if (foreground && !foreground->minimized && !foreground->desktop) {
    const int64_t cx = (int64_t{foreground->left} + foreground->right) / 2;
    const int64_t cy = (int64_t{foreground->top} + foreground->bottom) / 2;
    // A centre that lies on no monitor, as for a window dragged mostly off screen, falls through
    // to the pointer.
    if (auto m = containing(cx, cy)) return m;
  }
  if (pointer)
    if (auto m = containing(pointer->x, pointer->y)) return m;
  return primary;
}

PillWindowRect pill_window_rect(const MonitorRecord& monitor, std::string_view edge) {
  // Any edge other than "left" and "right" is treated as the bottom, so an unknown text still
  // gives a usable place.
  const bool bottom = edge != "left" && edge != "right";
  const double s = monitor.scale;
  const int64_t w = saturate_i32((bottom ? 520.0 : 480.0) * s);
  const int64_t h = saturate_i32((bottom ? 170.0 : 320.0) * s);
  const int64_t m = saturate_i32(4.0 * s);
  // Without a known work area the whole monitor is used. Example at the bottom of a 1920x1080
  // monitor at 0,0 with scale 1.5: w 780, h 255, m 6, so x is (1920 - 780) / 2 = 570 and y is 1080
  // - 255 - 6 = 819.
  const WorkArea a = monitor.work.value_or(WorkArea{monitor.x, monitor.y, monitor.width, monitor.height});
  const int64_t ax = a.x, ay = a.y, aw = a.width, ah = a.height;
  int64_t x = 0, y = 0;
  if (edge == "left") {
    x = ax + m;
    y = ay + (ah - h) / 2;
  } else if (edge == "right") {
    x = ax + aw - w - m;
    y = ay + (ah - h) / 2;
  } else {
    x = ax + (aw - w) / 2;
    y = ay + ah - h - m;
  }
  // Positions were summed in 64 bits and are clamped here; w and h were clamped when computed, so
  // their casts lose nothing.
  return {saturate_i32(static_cast<double>(x)), saturate_i32(static_cast<double>(y)), static_cast<int32_t>(w),
          static_cast<int32_t>(h)};
}

Json pill_bands_json(const std::array<float, 9>& bands) {
  Json out = Json::array();
  for (float b : bands) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(b)) {
      out.push_back(nullptr);
      continue;
    }
    // The float's shortest text read as a double writes back as that same text.
    char buf[32];
    // Widening the float directly would print its rounding error: 0.1f becomes
    // 0.10000000149011612, while its shortest text "0.1" parsed as a double prints as 0.1.
    // to_chars writes no terminating zero, hence the string built before strtod.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, b);
    out.push_back(ec == std::errc{} ? std::strtod(std::string(buf, end).c_str(), nullptr) : static_cast<double>(b));
  }
  return out;
}

// Custom codes win over the preset: codes 17 and 32 give "vk:17+32".
std::string dictation_key_label(const FlowPrefs& prefs) {
  if (prefs.customKeys.empty()) return std::string(to_text(prefs.key));
  std::string out = "vk:";
  for (size_t i = 0; i < prefs.customKeys.size(); ++i) {
    if (i) out += '+';
    out += std::to_string(prefs.customKeys[i]);
  }
  return out;
}

void apply_prefs_to_pill(const FlowPrefs& prefs, PillState& pill) {
  pill.edge = std::string(to_text(prefs.edge));
  pill.key = dictation_key_label(prefs);
}

// ---- PillControl

PillControl::PillControl(bool window_ok, PillPorts ports, PillTimings timings, std::shared_ptr<PillRuntime> runtime)
    : window_ok_(window_ok),
      ports_(std::move(ports)),
      timings_(timings),
      runtime_(runtime ? std::move(runtime) : std::make_shared<PillRuntime>()) {
  runtime_->pill_window_created = window_ok;
}

PillState PillControl::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}
std::vector<PillHotRect> PillControl::hot_rects() const {
  std::lock_guard lock(hot_mutex_);
  return hot_rects_;
}
void PillControl::set_hot_rects(std::vector<PillHotRect> rects) {
  std::lock_guard lock(hot_mutex_);
  hot_rects_ = std::move(rects);
}
Clock::time_point PillControl::page_heard_at() const {
  std::lock_guard lock(heard_mutex_);
  return page_heard_at_;
}
void PillControl::mark_page_heard() {
  std::lock_guard lock(heard_mutex_);
  page_heard_at_ = Clock::now();
}
std::optional<PillPlacement> PillControl::placement() const {
  std::lock_guard lock(runtime_->memo_mutex);
  return runtime_->pill_placement_memo;
}
void PillControl::set_placement(std::optional<PillPlacement> p) {
  std::lock_guard lock(runtime_->memo_mutex);
  runtime_->pill_placement_memo = std::move(p);
}
// The flag changes under the lock and the wake-up follows, so a keeper between its test and its
// wait cannot miss it.
void PillControl::set_keeper_shown(bool shown) {
  {
    std::lock_guard lock(wake_mutex_);
    keeper_shown_ = shown;
  }
  wake_.notify_all();
}
bool PillControl::wait_shown(bool& stopped) {
  std::unique_lock lock(wake_mutex_);
  bool waited = false;
  // The loop tests again after each wake-up, since a condition variable may wake without cause.
  // keeper_stop_ is never cleared, so after a stop this no longer blocks.
  while (!keeper_shown_ && !keeper_stop_) {
    waited = true;
    wake_.wait(lock);
  }
  stopped = keeper_stop_;
  return waited;
}
void PillControl::stop_keeper() {
  {
    std::lock_guard lock(wake_mutex_);
    keeper_stop_ = true;
  }
  wake_.notify_all();
}

std::shared_ptr<PillControl> pill_control() {
  std::lock_guard lock(registry_mutex());
  return registry();
}
void register_pill_control(std::shared_ptr<PillControl> pill) {
  std::lock_guard lock(registry_mutex());
  registry() = std::move(pill);
}

// ---- update_pill and the window

void update_pill(PillControl& pill, const std::function<void(PillState&)>& change) {
  // Everything after the locked block works on this copy, so sending and window work run without
  // the state lock.
  PillState copy;
  bool started = false, edge_changed = false;
  {
    std::lock_guard lock(pill.state_mutex_);
    const std::string edge_before = pill.state_.edge;
    const bool recording_before = is_recording_phase(pill.state_.phase);
    // Runs with the state lock held, and that mutex is not recursive: a change that calls
    // snapshot() or update_pill on the same pill would deadlock. It should only edit the state it
    // is given.
    change(pill.state_);
    started = is_recording_phase(pill.state_.phase) && !recording_before;
    copy = pill.state_;
    edge_changed = copy.edge != edge_before;
  }
  // Taken before the state is sent, so a page that answers this very event counts as heard after
  // t0.
  const auto t0 = Clock::now();
  if (auto& host = pill.ports().host) host->emit_to(kPillLabel, "pill-state", pill_state_json(copy));

  if (started && pill.window_ok()) {
    // The thread owns a reference to the pill, which therefore outlives the sleep even if the
    // registry lets go of it.
    detach([self = pill.shared_from_this(), t0] {
      std::this_thread::sleep_for(self->timings().watchdog);
      if (self->page_heard_at() < t0) reload_pill_page(*self, "page silent 5 s after the dictation started");
    });
  }

  const bool shown = pill_shown(copy);
  // The exchange reads and replaces in one step, so when two threads update at once only one of
  // them sees the change from parked to shown.
  const bool was_shown = pill.runtime()->pill_showing.exchange(shown);
  if (shown && !was_shown) {
    // Restarts the page's silence clock, so time spent parked is not counted against it.
    pill.mark_page_heard();
    if (pill.window_ok() && pill.ports().set_memory_low) pill.ports().set_memory_low(false);
    show_pill(pill, copy.edge);
  } else if (shown && was_shown && edge_changed) {
    // While shown, only a new edge moves the window from here; an edge changed while parked is
    // picked up at the next showing.
    show_pill(pill, copy.edge);
  }
  // Comes after placing, so the window has its size and position requested before the keeper wakes
  // and the page hears it is visible.
  if (shown != was_shown) set_pill_visible(pill, shown);
}

void update_pill(const std::function<void(PillState&)>& change) {
  if (auto pill = pill_control()) update_pill(*pill, change);
}

void set_pill_voice(std::optional<PillVoice> voice) {
  // Capturing by reference is fine because update_pill runs the change before it returns.
  update_pill([&](PillState& s) { s.voice = voice; });
}

std::optional<MonitorRecord> pill_target_monitor(PillControl& pill) {
  auto& host = pill.ports().host;
  if (!host) return std::nullopt;
  const auto monitors = host->monitors().value_or(std::vector<MonitorRecord>{});
  std::optional<ForegroundBox> front = pill.ports().foreground ? pill.ports().foreground() : std::nullopt;
  // The pointer and the primary monitor are asked for only when the window in front does not decide.
  if (auto m = pill_target_in(monitors, front, std::nullopt, std::nullopt)) return m;
  // Passing nullopt skips that step of pill_target_in, so each call tests one source and an empty
  // result means going on to the next.
  if (auto m = pill_target_in(monitors, std::nullopt, host->pointer(), std::nullopt)) return m;
  return host->primary_monitor();
}

void show_pill(PillControl& pill, const std::string& edge) {
  auto host = pill.ports().host;
  if (!pill.window_ok() || !host || !host->has_window(kPillLabel)) return;
  auto target = pill_target_monitor(pill);
  // With no monitor to aim at, the window and the remembered placement stay as they were.
  if (!target) return;
  pill.set_placement(PillPlacement{target->x, target->y, edge});
  const PillWindowRect r = pill_window_rect(*target, edge);
  // Clamped before the cast to unsigned, where a width of -1 would turn into 4294967295.
  const PhysSize size{static_cast<uint32_t>(std::max(r.width, 0)), static_cast<uint32_t>(std::max(r.height, 0))};
  host->set_size(kPillLabel, size);
  host->set_position(kPillLabel, {r.x, r.y});
  // A window that moved onto a monitor of another scale was sized by the old one: once more.
  const auto scale = host->scale_factor(kPillLabel);
  // The tolerance is the rounding step of a double at 1.0, so practically any difference in scale
  // counts. An unknown scale does not by itself cause the repeat; the width below then decides.
  bool again = scale && std::abs(*scale - target->scale) > 2.220446049250313e-16;
  if (!again) {
    const auto got = host->inner_size(kPillLabel);
    again = got && got->width != size.width;
  }
  if (again) {
    host->set_size(kPillLabel, size);
    host->set_position(kPillLabel, {r.x, r.y});
  }
  // Queued behind the size and position requests: a placement made for an edge that changed
  // meanwhile is dropped, so the keeper places the pill again.
  host->post_to_main([self = pill.shared_from_this(), edge] {
    if (self->snapshot().edge != edge) self->set_placement(std::nullopt);
  });
}

void set_pill_visible(PillControl& pill, bool shown) {
  auto& host = pill.ports().host;
  if (!host || !host->has_window(kPillLabel)) return;
  if (pill.window_ok()) {
    if (!shown) {
      park_window(pill);
      // The remembered placement describes a spot the window has just left.
      pill.set_placement(std::nullopt);
      // A notice timer keeps waiting while this is true, so a flag left set on a parked pill would
      // hold its notice back.
      pill.hovered = false;
    }
    if (pill.ports().set_memory_low) pill.ports().set_memory_low(!shown);
    pill.set_keeper_shown(shown);
  }
  host->emit_to(kPillLabel, "pill-visible", shown);
}

void reload_pill_page(PillControl& pill, const std::string& reason) {
  {
    // Test and stamp share one lock, so two threads cannot both pass. With a gap of 60 s, calls at
    // 0, 30 and 61 s let the first and third through. The stamp is set before the checks below, so
    // an attempt that finds no page uses up the gap too.
    std::lock_guard lock(pill.reload_mutex_);
    const auto now = Clock::now();
    if (pill.last_reload_at_ && now - *pill.last_reload_at_ < pill.timings().reload_gap) return;
    pill.last_reload_at_ = now;
  }
  auto& host = pill.ports().host;
  if (!host || !host->has_window(kPillLabel)) return;
  if (!pill.ports().reload_page) {
    app_log("webview pill: cannot reload (" + reason + "): no webview");
    return;
  }
  pill.ports().reload_page(reason);
}

// ---- notices

void show_pill_notice(PillControl& pill, std::string icon, std::string tint, std::string text,
                      std::optional<PillButton> button, std::chrono::milliseconds duration) {
  PillAnnouncement a;
  a.id = pill.next_notice_id.fetch_add(1);
  a.icon = std::move(icon);
  a.tint = std::move(tint);
  a.text = std::move(text);
  if (button) {
    a.action = std::move(button->label);
    a.actionId = std::move(button->action_id);
  }
  // Kept apart because the notice itself is moved into the state on the next line.
  const uint64_t id = a.id;
  update_pill(pill, [&](PillState& s) { s.announcement = std::move(a); });
  // Each notice has its own timer, tied to its id. If notice 1 lasts 5 s and notice 2 replaces it
  // after 3 s, the first timer wakes, finds id 2 and leaves it alone.
  detach([self = pill.shared_from_this(), id, duration] {
    std::this_thread::sleep_for(duration);
    while (self->hovered.load()) std::this_thread::sleep_for(self->timings().notice_hover_poll);
    clear_pill_notice(*self, id);
  });
}

void show_pill_notice(std::string icon, std::string tint, std::string text, std::optional<PillButton> button,
                      std::chrono::milliseconds duration) {
  if (auto pill = pill_control())
    show_pill_notice(*pill, std::move(icon), std::move(tint), std::move(text), std::move(button), duration);
}

void clear_pill_notice(PillControl& pill, uint64_t id) {
  update_pill(pill, [id](PillState& s) {
    if (s.announcement && s.announcement->id == id) s.announcement.reset();
  });
}

void reset_pill_phase_later(std::string phase, std::chrono::milliseconds delay) {
  // Holds no pill: the registered one is looked up on waking. If a dictation set "listening"
  // during the delay, the comparison fails and the recording keeps its phase.
  detach([phase = std::move(phase), delay] {
    std::this_thread::sleep_for(delay);
    update_pill([&](PillState& s) {
      if (s.phase == phase) s.phase = "idle";
    });
  });
}

// ---- page commands

namespace {

bool four_numbers(const Json& r) {
  if (!r.is_array() || r.size() != 4) return false;
  for (const Json& n : r)
    if (!n.is_number()) return false;
  return true;
}

}  // namespace

bool pill_hot(PillControl& pill, const Json& rects, const Json& capsule) {
  // All input is checked before anything is stored, so one malformed rectangle rejects the call
  // and leaves the earlier rectangles and cut in place.
  if (!rects.is_array()) return false;
  if (!capsule.is_null() && !four_numbers(capsule)) return false;
  std::vector<PillHotRect> out;
  for (const Json& r : rects) {
    if (!four_numbers(r)) return false;
    out.push_back({r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()});
  }
  // The window shows only around what the page draws: without a compositor its transparent parts
  // show black (also the corner a window manager keeps on screen while the pill is parked), and
  // with one they keep what WebKit painted there before, so a capsule that shrank back to rest left
  // its earlier sizes around it. Resting, the page names its capsule and the cut is that capsule,
  // ends rounded; otherwise it is the box around the hot rectangles. No rectangle keeps the last cut.
  IslandRect drawn;
  if (four_numbers(capsule)) {
    drawn = {capsule[0].get<double>(), capsule[1].get<double>(), capsule[2].get<double>(), capsule[3].get<double>()};
  } else if (!out.empty()) {
    // Starts from the first rectangle, not from zero, which would pull the box to the window's
    // corner. Rectangles 10,10,20,20 and 40,5,10,10 span 10 to 50 across and 5 to 30 down, giving
    // 10,5,40,25.
    double left = out[0].x, top = out[0].y, right = out[0].x + out[0].width, bottom = out[0].y + out[0].height;
    for (const PillHotRect& r : out) {
      left = std::min(left, r.x);
      top = std::min(top, r.y);
      right = std::max(right, r.x + r.width);
      bottom = std::max(bottom, r.y + r.height);
    }
    drawn = {left, top, right - left, bottom - top};
  }
  // Moves the list away, so the box above has to be computed first. An empty list is stored as
  // well, and then no point is hot.
  pill.set_hot_rects(std::move(out));
  pill.mark_page_heard();
  if (const auto& host = pill.ports().host) host->set_visible_rect(kPillLabel, drawn, four_numbers(capsule));
  return true;
}

void pill_action(PillControl& pill, std::string_view action, std::optional<uint64_t> id) {
  const auto& ports = pill.ports();
  // Ports may be empty, and calling an empty std::function throws; hub and loop test for that.
  auto hub = [&](std::optional<std::string> page) {
    if (ports.show_hub) ports.show_hub(std::move(page));
  };
  auto loop = [&](FlowKeyKind kind) {
    if (ports.send_loop_event) ports.send_loop_event(kind);
  };
  if (action == "hub") {
    hub(std::nullopt);
  } else if (action == "dictate") {
    loop(FlowKeyKind::Dictate);
  } else if (action == "finish") {
    loop(FlowKeyKind::Finish);
  } else if (action == "cancel") {
    loop(FlowKeyKind::Cancel);
  } else if (action == "dismiss") {
    if (id) clear_pill_notice(pill, *id);
  } else if (action == "announcement") {
    // Read before clearing, which erases the action id. A second press of the same button then
    // finds no notice with that id and opens nothing.
    const PillState before = pill.snapshot();
    if (!id) return;
    clear_pill_notice(pill, *id);
    if (!before.announcement || before.announcement->id != *id) return;
    // An optional without a value equals no text, so a notice without a button is just dismissed.
    const auto& what = before.announcement->actionId;
    if (what == "openNotes") hub("notes");
    if (what == "openSettings") hub("settings");
  } else if (action == "note") {
    if (ports.toggle_note) ports.toggle_note();
  } else if (action == "stopNote") {
    if (ports.stop_note) ports.stop_note();
  }
}

// ---- start-up

std::shared_ptr<PillControl> create_pill(bool window_ok, PillPorts ports, const FlowPrefs& prefs, PillTimings timings) {
  auto pill = std::make_shared<PillControl>(window_ok, std::move(ports), timings);
  register_pill_control(pill);
  // The keeper starts with its shown flag false and so has nothing to wait out but the first
  // showing. The preferences set only edge and key, which leaves a new pill idle, disabled and not
  // shown until a later change.
  if (window_ok) start_pill_keeper(pill);
  update_pill(*pill, [&](PillState& s) { apply_prefs_to_pill(prefs, s); });
  return pill;
}
