#pragma once
// The window shell: top-level windows by label, each holding one web view that shows a page of
// the application's own origin app://local/. It gives the pages two roads to the native side and
// knows nothing of what travels on them:
//  - commands: the page calls invoke(cmd, args); the shell hands a CommandCall (with the calling
//    window's label, bound natively and never taken from the page) to the CommandHandler and
//    sends the one reply back (a JSON value, an error text, or bytes);
//  - events: emit() calls window.__nubixEvent(name, payload) in the page, name and payload passed
//    as arguments, never pasted into script text.
// Pages can only ever be app://local/ pages: other navigations and new windows are refused, so no
// foreign page can reach the command road.
//
// Threads: GTK is single-threaded. Every member must be called on the main thread except post(),
// emit(), emit_all(), quit() and the ReplyFn, which may be called from any thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct CommandCall {
  std::string label;      // the calling window
  std::string command;    // the command name the page gave
  std::string args_json;  // the page's arguments as JSON text; "null" when it sent none
};

struct CommandReply {
  enum class Kind { value, error, binary };
  Kind kind = Kind::value;
  std::string data;  // JSON text (value), message (error) or raw bytes (binary, an ArrayBuffer in the page)

  static CommandReply value(std::string json) { return {Kind::value, std::move(json)}; }
  static CommandReply error(std::string message) { return {Kind::error, std::move(message)}; }
  static CommandReply binary(std::string bytes) { return {Kind::binary, std::move(bytes)}; }
};

// Answers one command. Call it once, from any thread; a ReplyFn dropped without being called
// answers the page with the error "no reply".
using ReplyFn = std::function<void(CommandReply)>;
using CommandHandler = std::function<void(CommandCall, ReplyFn)>;

// One answer of the app:// scheme.
struct ServedAsset {
  std::string bytes;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
};
// Path ("/index.html") -> the answer; nullopt is answered 404.
using AssetServer = std::function<std::optional<ServedAsset>(std::string_view path)>;

struct WindowSpec {
  std::string label;
  std::string page;  // path under app://local/, e.g. "settings.html"
  std::string title;
  int width = 800, height = 600;            // logical pixels
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<int, int>> position;
  bool centered = false;
  bool visible = true;
  bool resizable = true;
  bool closable = true;  // also stands for minimizable and maximizable
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus_on_create = true;
  bool focusable = true;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool tool_window = false;  // utility type hint: no activation on click, no taskbar entry
  // 0xRRGGBB the window and its web view show until the page paints (the theme's white otherwise).
  std::optional<unsigned> background;
};

// files_dropped: files were dragged from another program and dropped on the window's page (the
// page gets its own drop event as well). covered: other windows hide all of the window; uncovered:
// some of it shows again (a window system with a compositing manager never reports a window covered).
enum class WindowEventKind {
  resized, moved, focus_gained, focus_lost, close_requested, page_loaded, web_process_gone, files_dropped,
  covered, uncovered
};

struct WindowEvent {
  WindowEventKind kind;
  bool prevent_close = false;      // set by a close_requested listener to keep the window
  std::vector<std::string> paths;  // files_dropped: the local paths, in the order the source gave
};
using WindowListener = std::function<void(WindowEvent&)>;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels
  double scale = 1.0;
  bool primary = false;
  std::optional<Rect> work_area;  // logical pixels; the part panels and docks leave free
};

struct Point {
  int x = 0, y = 0;
};

struct ShellOptions {
  AssetServer assets;
  CommandHandler on_command;
  std::filesystem::path data_dir;                    // WebKit cache and page storage go below it
  std::function<void(std::string_view)> log;         // the shell's own failures (emit, load)
  std::vector<std::string> icons;                    // PNG files of the application icon in several sizes:
                                                     // every window carries them (none: no icon)
};

class WindowShell {
 public:
  // Opens the display. Fails without one.
  static std::expected<std::unique_ptr<WindowShell>, std::string> create(ShellOptions options);
  virtual ~WindowShell() = default;

  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;

  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> minimize(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_title(std::string_view label, std::string_view title) = 0;
  virtual std::expected<void, std::string> set_position(std::string_view label, int x, int y) = 0;
  virtual std::expected<void, std::string> set_size(std::string_view label, int width, int height) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) const = 0;
  virtual std::expected<bool, std::string> is_minimized(std::string_view label) const = 0;
  virtual std::expected<void, std::string> reload(std::string_view label) = 0;
  // No taskbar or pager entry, a utility window that is not focused when it appears.
  virtual std::expected<void, std::string> make_tool_window(std::string_view label) = 0;
  // Geometry in logical pixels; the scale turns them into physical ones.
  virtual std::expected<Point, std::string> outer_position(std::string_view label) const = 0;
  virtual std::expected<Point, std::string> inner_size(std::string_view label) const = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view label) const = 0;
  virtual std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) = 0;
  // Lets pointer events through to what lies below (true) or takes them again (false).
  virtual std::expected<void, std::string> set_ignore_pointer(std::string_view label, bool ignore) = 0;
  virtual std::expected<void, std::string> set_zoom(std::string_view label, double zoom) = 0;
  // Without a compositing manager a window's transparent parts show black, and with one they may
  // still hold frames the page drew before: this cuts what the window shows to the rectangle
  // (logical pixels; none: the whole window), its bottom corners rounded by bottom_radius and its
  // top ones by top_radius. An empty rectangle keeps the last cut (a window cut to nothing is never
  // drawn again). Answers whether the window is cut.
  virtual std::expected<bool, std::string> set_visible_rect(std::string_view label, std::optional<Rect> rect,
                                                            int bottom_radius = 0, int top_radius = 0) = 0;
  // Hides the mapped window from the screen while it keeps running (an empty bounding shape: its
  // page keeps its animation frames and moves still apply), or shows it again with the cut that
  // set_visible_rect last gave. A cut asked for while cloaked waits for the uncloak.
  virtual std::expected<void, std::string> set_cloaked(std::string_view label, bool cloaked) = 0;
  // Calls done, on the main thread, once the X server has handled every request made so far and the
  // window's frame clock has painted one more frame; with an error when no frame came within `limit`.
  virtual void after_next_frame(std::string_view label, std::chrono::milliseconds limit,
                                std::function<void(std::expected<void, std::string>)> done) = 0;
  // Calls done, on the main thread, once the window's size is confirmed: at the first configure event
  // that reports width x height, or after `limit` with the size the window then has (none when the
  // window went). The size is the X server's, so read back too early it is not yet the one asked for.
  virtual void when_size_settles(std::string_view label, int width, int height, std::chrono::milliseconds limit,
                                 std::function<void(std::optional<Point> got)> done) = 0;
  // The window's X11 id (the handle the desktop's window queries take); none without one.
  virtual std::optional<uint32_t> native_window(std::string_view) const { return std::nullopt; }
  // Whether the window may take the keyboard focus.
  virtual std::expected<void, std::string> set_focusable(std::string_view label, bool focusable) = 0;
  // Close without asking the listeners.
  virtual std::expected<void, std::string> destroy(std::string_view label) = 0;
  // Listeners run on the main thread in the order added.
  virtual std::expected<void, std::string> add_listener(std::string_view label, WindowListener listener) = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  // The pointer on the screen (logical pixels) and whether its left button is down.
  virtual std::optional<Point> pointer() const = 0;
  virtual bool left_button_down() const = 0;
  // True on the thread that runs the main loop.
  virtual bool on_main_thread() const = 0;

  // Main thread, once the start is over: this process and the pages' process hand back the file
  // pages they touched only while starting (platform/memory_trim.h); each logs its PSS before and
  // after.
  virtual void release_start_pages() {}

  // Any thread. A window that does not exist (or has no page yet) drops the event.
  virtual void emit(std::string_view label, std::string_view event, std::string payload_json) = 0;
  virtual void emit_all(std::string_view event, std::string payload_json) = 0;
  // Runs fn on the main thread, after the current main-loop iteration.
  virtual void post(std::function<void()> fn) = 0;
  // Runs the main loop until quit(); returns quit's code.
  virtual int run() = 0;
  virtual void quit(int exit_code) = 0;
};

}  // namespace platform
