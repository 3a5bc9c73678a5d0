#pragma once
// An IslandWindowHost over plain data: monitors, a pointer, and windows with position, size, scale
// and flags; every call the island makes is recorded.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/island/window_host.h"

namespace test {

struct FakeWindow {
  PhysPoint pos;
  PhysSize size;
  double scale = 1.0;
  bool ignore_pointer = false;
  bool focusable = false;
  bool focused = false;
  double zoom = 1.0;
  int size_sets = 0;
  bool stuck_size = false;  // the window refuses size changes (to test the mismatch repair)
  bool cloaked = false;
};

struct FakeEvent {
  std::string label, event;
  Json payload;
};

class FakeIslandHost : public IslandWindowHost {
 public:
  std::vector<MonitorRecord> monitor_list;
  std::optional<size_t> primary_index = 0;
  std::optional<PhysPoint> pointer_at;
  bool button_down = false;
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::vector<FakeEvent> events;
  // Held by pointer: fixtures hand hosts around by value.
  std::shared_ptr<std::mutex> events_mutex = std::make_shared<std::mutex>();
  int ignore_requests = 0;
  std::vector<std::string> cloak_calls;  // "cloak" / "uncloak", in order
  // Holds the frame waits back until a test runs them (frame_shown); otherwise they answer at once.
  bool hold_frames = false;
  std::vector<std::function<void(std::expected<void, std::string>)>> frames_waiting;

  // Pointer waits: refused unless a test says what one does (on_pointer_wait, given the limit);
  // the limit of each is kept.
  std::function<void(std::chrono::milliseconds)> on_pointer_wait;
  std::vector<std::chrono::milliseconds> pointer_waits;

  bool wait_for_pointer_input(std::string_view, std::chrono::milliseconds limit) override {
    if (!on_pointer_wait) return false;
    pointer_waits.push_back(limit);
    on_pointer_wait(limit);
    return true;
  }
  std::optional<std::vector<MonitorRecord>> monitors() override { return monitor_list; }
  std::optional<MonitorRecord> primary_monitor() override {
    if (!primary_index || *primary_index >= monitor_list.size()) return std::nullopt;
    return monitor_list[*primary_index];
  }
  std::optional<PhysPoint> pointer() override { return pointer_at; }
  bool left_button_down() override { return button_down; }
  bool has_window(std::string_view l) override { return windows.contains(l); }
  FakeWindow* find(std::string_view l) {
    auto it = windows.find(l);
    return it == windows.end() ? nullptr : &it->second;
  }
  std::optional<PhysPoint> outer_position(std::string_view l) override {
    if (auto* w = find(l)) return w->pos;
    return std::nullopt;
  }
  std::optional<PhysSize> inner_size(std::string_view l) override {
    if (auto* w = find(l)) return w->size;
    return std::nullopt;
  }
  std::optional<double> scale_factor(std::string_view l) override {
    if (auto* w = find(l)) return w->scale;
    return std::nullopt;
  }
  bool set_size(std::string_view l, PhysSize s) override {
    auto* w = find(l);
    if (!w) return false;
    ++w->size_sets;
    if (!w->stuck_size) w->size = s;
    return true;
  }
  bool set_position(std::string_view l, PhysPoint p) override {
    auto* w = find(l);
    if (!w) return false;
    w->pos = p;
    return true;
  }
  bool set_always_on_top(std::string_view l) override { return find(l) != nullptr; }
  bool set_ignore_pointer(std::string_view l, bool ignore) override {
    ++ignore_requests;
    auto* w = find(l);
    if (!w) return false;
    w->ignore_pointer = ignore;
    return true;
  }
  std::expected<void, std::string> set_cloak(std::string_view l, bool c) override {
    auto* w = find(l);
    if (!w) return std::unexpected(std::string("no window ") + std::string(l));
    w->cloaked = c;
    cloak_calls.push_back(c ? "cloak" : "uncloak");
    return {};
  }
  void after_next_frame(std::string_view, std::function<void(std::expected<void, std::string>)> done) override {
    if (!hold_frames) return done({});
    frames_waiting.push_back(std::move(done));
  }
  void frame_shown(std::expected<void, std::string> result = {}) {
    auto waiting = std::move(frames_waiting);
    frames_waiting.clear();
    for (auto& done : waiting) done(result);
  }
  bool set_zoom(std::string_view l, double z) override {
    auto* w = find(l);
    if (!w) return false;
    w->zoom = z;
    return true;
  }
  bool set_focusable(std::string_view l, bool f) override {
    auto* w = find(l);
    if (!w) return false;
    w->focusable = f;
    return true;
  }
  bool focus(std::string_view l) override {
    auto* w = find(l);
    if (!w) return false;
    w->focused = true;
    return true;
  }
  // Emits come from the island thread while a test reads them (named): one lock for the list.
  void emit_to(std::string_view l, std::string_view e, const Json& p) override {
    std::lock_guard lock(*events_mutex);
    events.push_back({std::string(l), std::string(e), p});
  }
  void emit_all(std::string_view e, const Json& p) override {
    std::lock_guard lock(*events_mutex);
    events.push_back({"*", std::string(e), p});
  }
  bool post_to_main(std::function<void()> fn) override {
    fn();
    return true;
  }

  std::vector<FakeEvent> named(std::string_view e) const {
    std::lock_guard lock(*events_mutex);
    std::vector<FakeEvent> out;
    for (const auto& ev : events)
      if (ev.event == e) out.push_back(ev);
    return out;
  }
};

}  // namespace test
