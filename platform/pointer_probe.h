#pragma once
// The pointer as the display server has it, read without the GTK main loop: the probe holds its own
// connection to the display, so a thread that looks at the pointer many times a second wakes no
// other thread. (Windows answered GetCursorPos from any thread.)
#include <memory>
#include <optional>

namespace platform {

// Root-window pixels: physical pixels, the unit the window system itself counts in.
struct PointerState {
  int x = 0, y = 0;
  bool left_down = false;
};

class PointerProbe {
 public:
  virtual ~PointerProbe() = default;
  // One thread at a time. None once the connection has failed (the display went away).
  virtual std::optional<PointerState> read() = 0;
};

// Null without a display.
std::unique_ptr<PointerProbe> open_pointer_probe();

}  // namespace platform
