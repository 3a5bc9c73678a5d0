#pragma once
// Drives and watches the real nubix program on the test's X display: starts and stops it, finds
// its island window and reads the window's geometry, moves and clicks the pointer, and reads the
// processor time of its web processes. Built on xdotool, xwininfo, Xlib and XTest.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace island_probe {

using test::capture;
using test::spawn;
using test::stop;

// "WxH+X+Y" of an X window, or "" when it is gone.
std::string geometry(const std::string& window_id);
// The island: the window titled "Nubix" with one of the sizes ("WxH") the island can have at the
// display's scale (the other windows have other sizes).
std::optional<std::string> find_island(const std::vector<std::string>& sizes = {"720x520", "240x6"});
// Waits for that window to show (at a 100 ms pace, up to limit); "" when none did.
std::string await_island(const std::vector<std::string>& sizes = {"720x520", "240x6"},
                         std::chrono::milliseconds limit = std::chrono::seconds(30));
// The top-level X window that takes the pointer where it is (0 for none), as a decimal id.
std::string window_under_pointer();
// As a mouse moves it: an input device's motion (XTest), not a warp, which no device reports.
void move_pointer(int x, int y);
// The window that takes the pointer at (x,y), after a nudge: the island thread decides only when
// the pointer moves, and the drawn island changes size under a still pointer.
std::string window_under_nudged_pointer(int x, int y);
void click();
// The left button held down and let go, as a drag needs.
void press();
void release();

// Button presses the root window received (clicks that no window took), as `xev -root -event
// button` prints them, from construction on.
class RootClicks {
 public:
  explicit RootClicks(const std::filesystem::path& file);
  ~RootClicks();
  RootClicks(const RootClicks&) = delete;
  RootClicks& operator=(const RootClicks&) = delete;
  // The positions "x,y" of every press so far.
  std::vector<std::string> presses() const;
  // Clicks where the pointer is until xev reports one: xev listens from then on. The pointer must be
  // over the bare desktop.
  bool listening() const;

 private:
  std::filesystem::path file_;
  pid_t xev_ = -1;
};

// Gives the root window a plain background of this colour (0xRRGGBB), also as the root pixmap that
// compositing managers paint below the windows.
bool paint_root(unsigned long rgb);
// The colour (0xRRGGBB) shown on the screen at (x,y), or none.
std::optional<unsigned long> screen_pixel(int x, int y);
// The colours of a w x h rectangle of the screen, row by row; empty when it cannot be read.
std::vector<unsigned long> screen_pixels(int x, int y, int w, int h);
// Whether a compositing manager runs on the display's first screen.
bool compositor_running();

// Direct children of a process whose command name is "WebKitWebProcess".
std::vector<pid_t> web_processes(pid_t parent);
// User plus system processor time of a process so far, in seconds (0 when it is gone).
double cpu_seconds(pid_t pid);

// Each check starts X programs: a 100 ms pace.
inline constexpr auto& eventually = test::eventually_slowly;

}  // namespace island_probe
