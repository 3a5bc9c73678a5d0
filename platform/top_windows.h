#pragma once
// The desktop's visible top-level windows, and bringing one to the front. On Windows this was the
// top-level window enumeration and SetForegroundWindow; here it is X11 with the window manager's
// EWMH lists (_NET_CLIENT_LIST_STACKING, _NET_WM_PID, _NET_ACTIVE_WINDOW). Every call opens its
// own connection to the display, so any thread may call. Without a display both answer "nothing".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using WindowHandle = uint32_t;  // an X11 window id

struct TopWindow {
  WindowHandle handle = 0;
  uint32_t pid = 0;   // _NET_WM_PID; 0 when the window does not say
  std::string title;  // UTF-8, never empty, at most 511 UTF-16 units
};

// Visible top-level windows without an owner and with a title, topmost first.
std::vector<TopWindow> list_top_windows();

// Restores the window when minimised and asks the window manager to activate it; true when it
// became the active window (the answer waits up to about one second for the window manager).
bool bring_window_to_front(WindowHandle handle);

// The window in front (GetForegroundWindow): the window manager's _NET_ACTIVE_WINDOW, else the
// top-level window that holds the keyboard focus. None without a display or a focused window.
std::optional<WindowHandle> foreground_window();

// The id of the process that made the window (GetWindowThreadProcessId): _NET_WM_PID, else the pid
// the X server knows for the window's client (X-Resource extension, local clients only). 0 when
// neither tells.
uint32_t window_process_id(WindowHandle window);

// A window's rectangle on the screen (physical pixels, right and bottom exclusive), whether it is
// minimised and whether it is the desktop itself (_NET_WM_WINDOW_TYPE_DESKTOP). None when the
// window cannot be read.
struct WindowBox {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool minimized = false;
  bool desktop = false;
};
std::optional<WindowBox> window_box(WindowHandle window);

// Keeps a window on top of the plain ones: walks the window manager's stacking order upwards from
// it, passing windows that are themselves kept above (_NET_WM_STATE_ABOVE) or minimised; at the
// first other one it asks again for "above" and a raise. put_back when it asked, clear when nothing
// covers the window (or no window manager keeps a stacking list); the error when the X server
// refused.
enum class Restacked { clear, put_back };
std::expected<Restacked, std::string> keep_window_on_top(WindowHandle window);

// What the X11 side reads about one candidate window; the choice itself is plain code.
struct WindowFacts {
  WindowHandle handle = 0;
  bool visible = false;    // managed by the window manager (minimised included), or mapped without one
  bool has_owner = false;  // WM_TRANSIENT_FOR is set
  uint32_t pid = 0;
  std::string title;       // raw bytes as read
};

// Keeps the visible, unowned windows with a non-empty title, in the given order; titles are
// decoded (invalid UTF-8 replaced) and cut to 511 UTF-16 units.
std::vector<TopWindow> select_top_windows(const std::vector<WindowFacts>& facts);

inline constexpr size_t kTitleUnits = 511;

}  // namespace platform
