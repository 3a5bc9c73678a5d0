/*
 * Probes and drives an X display from outside the program under test, by two routes: command-line
 * tools whose text output is parsed, and direct Xlib calls. Each Xlib function opens its own
 * connection and closes it before returning, so nothing is shared between calls and a second
 * thread can sample pixels while the first waits for a window. Finding the island is a chain:
 * await_island polls find_island, which asks geometry about each window with the right title.
 * RootClicks alone keeps state, a running xev and the file it writes, which is parsed afresh on
 * each query.
 */
#include "tests/island_page/x11_probe.h"

#include <chrono>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/proc.h"
#include "tests/support/temp_env.h"

namespace island_probe {

namespace {
// The label goes into the pattern as it is, so it must hold no regex special characters. The first
// match wins, and a minus sign is kept for windows that start left of the screen.
std::optional<long> field(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))"))) return std::nullopt;
  return std::stol(m[1]);
}
}  // namespace

std::string geometry(const std::string& window_id) {
  const std::string info = capture("xwininfo -id " + window_id + " 2>/dev/null");
  auto x = field(info, "Absolute upper-left X"), y = field(info, "Absolute upper-left Y");
  auto w = field(info, "Width"), h = field(info, "Height");
  if (!x || !y || !w || !h) return "";
  // The plus signs are fixed and a negative offset follows its own: x = -80 and y = 0 give
  // "1440x1040+-80+0".
  return std::to_string(*w) + "x" + std::to_string(*h) + "+" + std::to_string(*x) + "+" + std::to_string(*y);
}

std::optional<std::string> find_island(const std::vector<std::string>& sizes) {
  std::istringstream ids(capture("xdotool search --name '^Nubix$' 2>/dev/null"));
  for (std::string id; ids >> id;) {
    const std::string g = geometry(id);
    // The added "+" ends the height, so "240x6" does not match "240x60+0+0". A window that went
    // away since the search has geometry "" and matches nothing.
    for (const auto& size : sizes)
      if (g.starts_with(size + "+")) return id;
  }
  return std::nullopt;
}

std::string await_island(const std::vector<std::string>& sizes, std::chrono::milliseconds limit) {
  std::string found;
  test::eventually_slowly(
      [&] {
        if (auto id = find_island(sizes)) found = *id;
        return !found.empty();
      },
      limit);
  return found;
}

std::string window_under_nudged_pointer(int x, int y) {
  // The island thread looks only when the pointer moved since its last look: each position gets its
  // turn, or a busy machine shows it (x,y) twice and the answer never changes.
  move_pointer(x + 1, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  move_pointer(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return window_under_pointer();
}

std::string window_under_pointer() {
  // The server's own answer, which honours input shapes: a click-through window is not "under".
  // Under a window manager the root's child is the manager's frame: the client window, the one
  // with WM_STATE, is found below it the same way.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "";
  // True means the atom is looked up, not created. If it does not exist, no child counts as a
  // client and the walk runs down to the deepest window under the pointer.
  const Atom wm_state = XInternAtom(display, "WM_STATE", True);
  ::Window at = DefaultRootWindow(display), found = 0;
  while (at) {
    ::Window root_return = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, at, &root_return, &child, &rx, &ry, &wx, &wy, &mask)) break;
    if (!child) break;
    found = child;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    // A read of length 0 fetches no content, only the property's type, which stays None when the
    // window lacks the property.
    const bool client = wm_state != None &&
                        XGetWindowProperty(display, child, wm_state, 0, 0, False, AnyPropertyType, &type, &format,
                                           &items, &left, &data) == Success &&
                        type != None;
    if (data) XFree(data);
    if (client) break;
    at = child;
  }
  XCloseDisplay(display);
  // Decimal like the ids xdotool prints, so callers can compare the two as strings. No window
  // gives "0", no display "".
  return std::to_string(found);
}

bool paint_root(unsigned long rgb) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const int screen = DefaultScreen(display);
  ::Window root = RootWindow(display, screen);
  // The pixmap outlives this connection: compositors read it through _XROOTPMAP_ID.
  XSetCloseDownMode(display, RetainPermanent);
  Pixmap pixmap = XCreatePixmap(display, root, 8, 8, static_cast<unsigned>(DefaultDepth(display, screen)));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  // The colour serves directly as the pixel value, which needs a TrueColor root laid out as
  // 0xRRGGBB.
  XSetForeground(display, gc, rgb);
  XFillRectangle(display, pixmap, gc, 0, 0, 8, 8);
  XFreeGC(display, gc);
  XSetWindowBackgroundPixmap(display, root, pixmap);
  // A new background shows only once the window is repainted; the 8 x 8 pixmap is tiled over it.
  XClearWindow(display, root);
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    Atom atom = XInternAtom(display, name, False);
    XChangeProperty(display, root, atom, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pixmap), 1);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

std::optional<unsigned long> screen_pixel(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<unsigned long> out;
  // The point must be on the screen: outside it the server reports BadMatch, and Xlib's default
  // handler ends the process.
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap)) {
    out = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return out;
}

std::vector<unsigned long> screen_pixels(int x, int y, int w, int h) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {};
  std::vector<unsigned long> out;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap)) {
    // Pixel (i, j) lands at index j * w + i: with w = 4, (1, 2) is element 9.
    out.reserve(std::size_t(w) * h);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) out.push_back(XGetPixel(image, i, j) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return out;
}

bool compositor_running() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // A compositing manager owns this selection while it runs, one per screen: _NET_WM_CM_S0 for
  // screen 0.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const bool owned = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
  XCloseDisplay(display);
  return owned;
}

void move_pointer(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  // Waits until the server has handled the motion, so a click or query that follows sees the new
  // position.
  XSync(display, False);
  XCloseDisplay(display);
}

void click() { capture("xdotool click 1"); }
void press() { capture("xdotool mousedown 1"); }
void release() { capture("xdotool mouseup 1"); }

RootClicks::RootClicks(const std::filesystem::path& file) : file_(file) {
  // With exec, xev takes over the shell's process, so xev_ is the pid of xev itself and stop
  // reaches it. The path stands in single quotes and must contain none.
  xev_ = spawn({"/bin/sh", "-c", "exec xev -root -event button > '" + file_.string() + "'"});
}
RootClicks::~RootClicks() { stop(xev_); }

std::vector<std::string> RootClicks::presses() const {
  const std::string text = test::read_file(file_);
  // The root position is on the line after the event's name; matching exactly these two lines
  // keeps releases out. "root:(640,450)" yields "640,450".
  static const std::regex press(R"(ButtonPress event,[^\n]*\n[^\n]*root:\((-?\d+,-?\d+)\))");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), press), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

bool RootClicks::listening() const {
  return test::eventually(
      [&] {
        // Each try clicks again, so several presses may be recorded by the end: callers should
        // count from presses().size(), not from zero.
        click();
        return !presses().empty();
      },
      std::chrono::seconds(10));
}

std::vector<pid_t> web_processes(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t child : test::children_of(parent)) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    // A child that ended after the listing has no readable comm and is skipped.
    if (std::getline(comm, name) && name == "WebKitWebProces") out.push_back(child);  // comm is cut to 15
  }
  return out;
}

double cpu_seconds(pid_t pid) { return test::cpu_seconds(test::proc_stat_rest(pid)); }

}  // namespace island_probe
