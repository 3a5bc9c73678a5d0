#pragma once
// What the island needs of the window shell, as one narrow interface: monitors, the pointer, and a
// few operations on windows by label. The shell's adapter answers every call on the main thread;
// tests use a fake. Every operation may fail (a missing window, an X error): failures come back as
// nullopt / false and the island ignores them as its callers expect.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"
#include "app/island/placement.h"

struct PhysSize {
  uint32_t width = 0, height = 0;
};

// The island page's drawn rectangle, logical pixels.
struct IslandRect {
  double x = 0, y = 0, width = 0, height = 0;
};

class IslandWindowHost {
 public:
  virtual ~IslandWindowHost() = default;

  // What one tick of the island thread reads: the window's outer position, its inner size (when
  // known) and scale (1 when unknown), and the pointer; nullopt without the window or the pointer.
  struct TickView {
    PhysPoint window;
    std::optional<PhysSize> inner;
    double scale = 1.0;
    PhysPoint pointer;
  };
  // The shell's adapter reads it all in one visit to the main thread (the island thread asks
  // about sixty times a second); this form asks the single questions one by one.
  virtual std::optional<TickView> tick_view(std::string_view label) {
    if (!has_window(label)) return std::nullopt;
    auto window = outer_position(label);
    if (!window) return std::nullopt;
    const double scale = scale_factor(label).value_or(1.0);
    auto at = pointer();
    if (!at) return std::nullopt;
    return TickView{*window, inner_size(label), scale, *at};
  }

  // Waits up to `limit` for a pointing device's input, where the host hears of it without asking the
  // display server (true once it waited); false at once where it cannot, and while the window
  // `label` is to be read again after a change (the caller then keeps its own pace).
  virtual bool wait_for_pointer_input(std::string_view /*label*/, std::chrono::milliseconds /*limit*/) { return false; }
  // Ends such a wait at once, from any thread; with none running, the next one.
  virtual void end_pointer_wait() {}

  virtual std::optional<std::vector<MonitorRecord>> monitors() = 0;
  virtual std::optional<MonitorRecord> primary_monitor() = 0;
  virtual std::optional<PhysPoint> pointer() = 0;  // physical
  virtual bool left_button_down() = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual std::optional<PhysPoint> outer_position(std::string_view label) = 0;
  virtual std::optional<PhysSize> inner_size(std::string_view label) = 0;
  virtual std::optional<double> scale_factor(std::string_view label) = 0;
  virtual bool set_size(std::string_view label, PhysSize size) = 0;
  virtual bool set_position(std::string_view label, PhysPoint pos) = 0;
  virtual bool set_always_on_top(std::string_view label) = 0;
  // Lets pointer events through to what lies below (true) or takes them (false).
  virtual bool set_ignore_pointer(std::string_view label, bool ignore) = 0;
  virtual bool set_zoom(std::string_view label, double zoom) = 0;
  // Calls on_mismatch with the size the window has once that size is confirmed (not before the
  // window system has applied the last change) and differs from `size`. This form reads it at once.
  virtual void check_size(std::string_view label, PhysSize size, std::function<void(PhysSize got)> on_mismatch) {
    auto got = inner_size(label);
    if (got && (got->width != size.width || got->height != size.height)) on_mismatch(*got);
  }
  // Keeps what the window shows to the drawn rectangle (logical pixels; none: the whole window) where
  // transparency needs a compositor that is not there; nothing otherwise. round_ends: the rectangle
  // is a capsule, its ends rounded by half its thickness.
  virtual void set_visible_rect(std::string_view, const std::optional<IslandRect>&, bool /*round_ends*/ = false) {}
  // Hides the window from the screen while it goes on running and moving (true), or shows it again.
  virtual std::expected<void, std::string> set_cloak(std::string_view, bool) {
    return std::unexpected(std::string("no cloak here"));
  }
  // Calls done once the window system has shown everything asked of it so far (one more frame of
  // the window presented); with the error when that could not be waited for. May run on another
  // thread than the caller's. This form answers at once.
  virtual void after_next_frame(std::string_view, std::function<void(std::expected<void, std::string>)> done) {
    done({});
  }
  // Whether clicks may give the window the keyboard; focus() asks for it now.
  virtual bool set_focusable(std::string_view label, bool focusable) = 0;
  virtual bool focus(std::string_view label) = 0;

  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
  // Runs fn on the main thread later; false when refused.
  virtual bool post_to_main(std::function<void()> fn) = 0;

  // The main loop has ended (or is ending): every call waiting for it, and every later one, fails at
  // once instead of waiting out its time limit. Any thread.
  virtual void close_main_calls() {}
};
