#pragma once
// The pointer as the display server has it, read without the GTK main loop: the probe holds its own
// connection to the display, so a thread that looks at the pointer many times a second wakes no
// other thread. (Windows answered GetCursorPos from any thread.)
#include <chrono>
#include <memory>
#include <optional>

namespace platform {

// Root-window pixels: physical pixels, the unit the window system itself counts in.
struct PointerState {
  int x = 0, y = 0;
  bool left_down = false;
};

// Any thread.
class PointerProbe {
 public:
  virtual ~PointerProbe() = default;
  // Asks the display server. None once the connection has failed (the display went away).
  virtual std::optional<PointerState> read() = 0;
  // Whether the server tells of every pointing device's input (XInput 2.1), so that the calls below
  // can say anything.
  virtual bool hears_input() const = 0;
  // Whether a pointing device has moved, pressed or let go since the last read, so that a read
  // would tell something new: asking costs no round trip to the server. Always true before the
  // first read, after a failure, and where the server does not tell. A pointer that a program put
  // elsewhere (a warp) is no device's input: only a read sees it.
  virtual bool input_since_read() = 0;
  // Waits up to `limit` for input_since_read() to become true, or for wake(); what it then is. At
  // once where the server does not tell.
  virtual bool wait_for_input(std::chrono::milliseconds limit) = 0;
  // Ends a wait at once (from another thread).
  virtual void wake() = 0;
};

// Null without a display.
std::unique_ptr<PointerProbe> open_pointer_probe();

}  // namespace platform
