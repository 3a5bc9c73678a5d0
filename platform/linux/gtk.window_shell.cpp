// The GTK half of the window shell: windows by label, their window-manager hints, window events
// and the main loop. The web views come from webkit.web_view.cpp.
#include <gtk/gtk.h>

// From gdk/gdkx.h, which would bring Xlib's macros (None, Bool, Window...) into this file.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/linux/webkit_view.h"
#include "platform/window_shape.h"
#include "platform/tray.h"

namespace platform {
namespace {

using webkit::post_to_main;

// Holds a window at exactly width x height for GTK and for any window manager.
void fix_size(GtkWindow* win, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool resizable = true;
  bool shaped = false;  // cut to a bounding shape (no compositor)
  bool cloaked = false;  // bounding shape emptied: nothing of the window shows
  cairo_rectangle_int_t cut{};  // the shape while shaped
  int cut_radius = 0;           // its bottom corners' radius
  int cut_top_radius = 0;       // its top corners' radius
  int width = 0, height = 0, x = 0, y = 0;
  // Where the last configure event put the window: a move is reported against it, so a move that
  // set_position asked for (x, y already hold its target) is reported once it has happened too.
  std::optional<std::pair<int, int>> configured_at;
  bool covered = false;  // other windows hide all of it
  bool page_loaded = false;
  std::vector<WindowListener> listeners;
  webkit::ViewHooks hooks;
  std::function<void()> forget;  // a close that nobody prevented
  // The file list of the drag in progress (the web view asks for the data while the pointer moves)
  // and a drop that came before its data.
  GdkDragContext* drag = nullptr;
  std::vector<std::string> drag_paths;
  GdkDragContext* drop_waiting = nullptr;

  void report(WindowEventKind kind, std::vector<std::string> paths = {}) {
    WindowEvent e{kind};
    e.paths = std::move(paths);
    for (auto& l : listeners) l(e);
  }
};

// The window's cut as a region (the caller destroys it).
cairo_region_t* cut_region(const Window& w) {
  cairo_region_t* region = cairo_region_create();
  for (const Rect& s : rounded_strips({w.cut.x, w.cut.y, w.cut.width, w.cut.height}, w.cut_top_radius, w.cut_radius)) {
    const cairo_rectangle_int_t strip{s.x, s.y, s.width, s.height};
    cairo_region_union_rectangle(region, &strip);
  }
  return region;
}

// Local paths of a text/uri-list; other kinds of data and non-file URIs give nothing.
std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return out;
}

class GtkShell final : public WindowShell {
 public:
  explicit GtkShell(ShellOptions options) : engine_(webkit::make_engine(std::move(options))) {}

  ~GtkShell() override {
    for (auto& [label, w] : windows_) {
      g_signal_handlers_disconnect_matched(w->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w.get());
      g_signal_handlers_disconnect_matched(w->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w.get());
      gtk_widget_destroy(w->window);
    }
    windows_.clear();
  }

  std::expected<void, std::string> create_window(const WindowSpec& spec) override {
    if (spec.label.empty()) return std::unexpected("a window needs a label");
    if (windows_.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->resizable = spec.resizable;
    w->width = spec.width;
    w->height = spec.height;
    w->hooks.label = spec.label;
    w->hooks.report = [raw = w.get()](WindowEventKind kind) {
      if (kind == WindowEventKind::page_loaded) raw->page_loaded = true;
      raw->report(kind);
    };

    w->forget = [this, label = spec.label] {
      post_to_main([this, label] {
        if (auto it = windows_.find(label); it != windows_.end()) drop(it);
      });
    };

    // The view first: asking for its page starts the web process, whose start-up then overlaps
    // the window's making (GTK loads its theme for the first window).
    w->view = webkit::make_view(*engine_, &w->hooks, spec);
    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(win);
    gtk_window_set_title(win, spec.title.c_str());
    // Type hints only take effect before the window is realised.
    if (spec.tool_window) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_deletable(win, spec.closable);
    // GTK sizes a non-resizable window to its child's natural size, which for a web view is its
    // page's, so it could grow but never shrink. A fixed size is kept as equal minimum and maximum
    // hints instead, which set_size moves along.
    gtk_window_set_resizable(win, TRUE);
    if (!spec.resizable) fix_size(win, spec.width, spec.height);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar || spec.tool_window);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar || spec.tool_window);
    gtk_window_set_accept_focus(win, spec.focusable);
    gtk_window_set_focus_on_map(win, spec.focus_on_create && spec.focusable);
    if (spec.all_workspaces) gtk_window_stick(win);
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w->window);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
      gtk_widget_set_app_paintable(w->window, TRUE);
    }
    if (spec.background && !spec.transparent) {
      // The window's own paint, seen before the web view draws: the page's colour, not the theme's.
      char css[64];
      std::snprintf(css, sizeof css, "window { background-color: #%06x; }", *spec.background & 0xFFFFFFu);
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider, css, -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(provider);
    }
    if (spec.min_size) {
      GdkGeometry hints{};
      hints.min_width = spec.min_size->first;
      hints.min_height = spec.min_size->second;
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_default_size(win, spec.width, spec.height);
    if (spec.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (spec.position) {
      w->x = spec.position->first;
      w->y = spec.position->second;
      gtk_window_move(win, w->x, w->y);
    }

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    gtk_widget_add_events(GTK_WIDGET(win), GDK_VISIBILITY_NOTIFY_MASK);
    g_signal_connect(win, "visibility-notify-event", G_CALLBACK(on_visibility), w.get());
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
    // Before the web view's own handlers, which take the drop to the page.
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());

    if (spec.visible) {
      gtk_widget_show(w->window);
      // The window manager may place a window where it likes on map; ours asked for a spot.
      if (spec.position) gtk_window_move(win, w->x, w->y);
    } else {
      gtk_widget_realize(w->window);
    }
    windows_.emplace(spec.label, std::move(w));
    return {};
  }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  std::expected<void, std::string> show(std::string_view label) override {
    return with(label, [](Window& w) {
      gtk_widget_show(w.window);
      if (!w.resizable) gtk_window_move(GTK_WINDOW(w.window), w.x, w.y);
    });
  }
  std::expected<void, std::string> hide(std::string_view label) override {
    return with(label, [](Window& w) { gtk_widget_hide(w.window); });
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    return with(label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  std::expected<void, std::string> minimize(std::string_view label) override {
    return with(label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
  }
  std::expected<void, std::string> unminimize(std::string_view label) override {
    return with(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override {
    return with(label, [t = std::string(title)](Window& w) { gtk_window_set_title(GTK_WINDOW(w.window), t.c_str()); });
  }
  std::expected<void, std::string> set_position(std::string_view label, int x, int y) override {
    return with(label, [x, y](Window& w) {
      w.x = x;
      w.y = y;
      gtk_window_move(GTK_WINDOW(w.window), x, y);
    });
  }
  std::expected<void, std::string> set_size(std::string_view label, int width, int height) override {
    return with(label, [width, height](Window& w) {
      if (!w.resizable) fix_size(GTK_WINDOW(w.window), width, height);
      gtk_window_resize(GTK_WINDOW(w.window), width, height);
    });
  }
  std::expected<bool, std::string> is_visible(std::string_view label) const override {
    const Window* w = find(label);
    if (!w) return std::unexpected(missing(label));
    return gtk_widget_get_visible(w->window) != FALSE;
  }
  std::expected<bool, std::string> is_minimized(std::string_view label) const override {
    const Window* w = find(label);
    if (!w) return std::unexpected(missing(label));
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  std::expected<void, std::string> reload(std::string_view label) override {
    return with(label, [](Window& w) { webkit_web_view_reload(w.view); });
  }
  std::expected<Point, std::string> outer_position(std::string_view label) const override {
    const Window* w = find(label);
    if (!w) return std::unexpected(missing(label));
    Point p;
    gtk_window_get_position(GTK_WINDOW(w->window), &p.x, &p.y);
    return p;
  }
  std::expected<Point, std::string> inner_size(std::string_view label) const override {
    const Window* w = find(label);
    if (!w) return std::unexpected(missing(label));
    Point p;
    gtk_window_get_size(GTK_WINDOW(w->window), &p.x, &p.y);
    return p;
  }
  std::expected<double, std::string> scale_factor(std::string_view label) const override {
    const Window* w = find(label);
    if (!w) return std::unexpected(missing(label));
    return static_cast<double>(gtk_widget_get_scale_factor(w->window));
  }
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) override {
    return with(label, [on](Window& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  std::expected<void, std::string> set_ignore_pointer(std::string_view label, bool ignore) override {
    Window* w = find(label);
    if (!w) return std::unexpected(missing(label));
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk) return std::unexpected("window " + std::string(label) + " is not realised");
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    return {};
  }
  std::optional<uint32_t> native_window(std::string_view label) const override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk || std::string_view(G_OBJECT_TYPE_NAME(gdk)) != "GdkX11Window") return std::nullopt;
    return static_cast<uint32_t>(gdk_x11_window_get_xid(gdk));
  }
  std::expected<bool, std::string> set_visible_rect(std::string_view label, std::optional<Rect> rect,
                                                    int bottom_radius, int top_radius) override {
    Window* w = find(label);
    if (!w) return std::unexpected(missing(label));
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk) return std::unexpected("window " + std::string(label) + " is not realised");
    // Cut with a compositor too: WebKit paints its transparent page over what it painted before,
    // so where the page stopped drawing (a panel folding, rings fading) the old frames stayed in the
    // window, and the compositor showed them as a dark box. Outside the cut nothing shows.
    if (!rect) {
      if (w->shaped) {
        if (!w->cloaked) gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
        w->shaped = false;
      }
      return false;
    }
    // A window cut to nothing is never drawn again, and its page then gets no more frames to grow
    // back with: an empty rectangle keeps the last cut, and as the first cut it keeps one row of
    // pixels (the whole window would show as a dark box until the page's next rectangle).
    if (rect->width <= 0 || rect->height <= 0) {
      if (w->shaped) return true;
      rect->width = std::max(rect->width, 1);
      rect->height = std::max(rect->height, 1);
    }
    const cairo_rectangle_int_t area{rect->x, rect->y, rect->width, rect->height};
    if (w->shaped && w->cut.x == area.x && w->cut.y == area.y && w->cut.width == area.width &&
        w->cut.height == area.height && w->cut_radius == bottom_radius && w->cut_top_radius == top_radius)
      return true;
    w->cut = area;
    w->cut_radius = bottom_radius;
    w->cut_top_radius = top_radius;
    w->shaped = true;
    if (w->cloaked) return true;  // applied by the uncloak
    cairo_region_t* region = cut_region(*w);
    gdk_window_shape_combine_region(gdk, region, 0, 0);
    cairo_region_destroy(region);
    // A new cut leaves what the X server showed through it unpainted, and the web view repaints
    // only what its page changed: every cut is followed by a full repaint.
    gdk_window_invalidate_rect(gdk, nullptr, TRUE);
    return true;
  }
  std::expected<void, std::string> set_cloaked(std::string_view label, bool cloaked) override {
    Window* w = find(label);
    if (!w) return std::unexpected(missing(label));
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk) return std::unexpected("window " + std::string(label) + " is not realised");
    if (w->cloaked == cloaked) return {};
    w->cloaked = cloaked;
    if (cloaked) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
      return {};
    }
    if (w->shaped) {
      cairo_region_t* region = cut_region(*w);
      gdk_window_shape_combine_region(gdk, region, 0, 0);
      cairo_region_destroy(region);
    } else {
      gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
    }
    // What the X server showed while the window was hidden is not repainted by the page by itself.
    gdk_window_invalidate_rect(gdk, nullptr, TRUE);
    return {};
  }
  void after_next_frame(std::string_view label, std::chrono::milliseconds limit,
                        std::function<void(std::expected<void, std::string>)> done) override {
    Window* w = find(label);
    if (!w) return done(std::unexpected(missing(label)));
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkFrameClock* clock = gdk ? gdk_window_get_frame_clock(gdk) : nullptr;
    if (!clock) return done(std::unexpected("window " + std::string(label) + " has no frame clock"));
    gdk_display_sync(gdk_window_get_display(gdk));
    // One of the two ends it: the painted frame or the time limit; the other is then removed.
    struct Wait {
      GdkFrameClock* clock;
      gulong painted = 0;
      guint timer = 0;
      std::function<void(std::expected<void, std::string>)> done;
      static void finish(Wait* wait, std::expected<void, std::string> result) {
        g_signal_handler_disconnect(wait->clock, wait->painted);
        if (wait->timer) g_source_remove(wait->timer);
        g_object_unref(wait->clock);
        auto done = std::move(wait->done);
        delete wait;
        done(std::move(result));
      }
    };
    auto* wait = new Wait{GDK_FRAME_CLOCK(g_object_ref(clock)), 0, 0, std::move(done)};
    wait->painted = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                       Wait::finish(static_cast<Wait*>(data), {});
                                     }),
                                     wait);
    const auto ms = limit.count();
    wait->timer = g_timeout_add(static_cast<guint>(ms), +[](gpointer data) -> gboolean {
      auto* wait = static_cast<Wait*>(data);
      wait->timer = 0;
      const std::string why = "no frame was painted in time";
      Wait::finish(wait, std::unexpected(why));
      return G_SOURCE_REMOVE;
    }, wait);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
  }
  void when_size_settles(std::string_view label, int width, int height, std::chrono::milliseconds limit,
                         std::function<void(std::optional<Point>)> done) override {
    Window* w = find(label);
    if (!w) return done(std::nullopt);
    struct Wait {
      GtkShell* shell;
      std::string label;
      int width, height;
      std::function<void(std::optional<Point>)> done;
      gulong handler = 0;
      guint timer = 0;
    };
    auto* wait = new Wait{this, std::string(label), width, height, std::move(done)};
    // Ends the wait once, from whichever of the two comes first.
    static constexpr auto finish = [](Wait* wait, std::optional<Point> got) {
      if (Window* w = wait->shell->find(wait->label); w && wait->handler) g_signal_handler_disconnect(w->window, wait->handler);
      if (wait->timer) g_source_remove(wait->timer);
      auto done = std::move(wait->done);
      delete wait;
      done(got);
    };
    // Before GtkWindow's own handler, which ends the emission.
    wait->handler = g_signal_connect(
        w->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) -> gboolean {
          auto* wait = static_cast<Wait*>(data);
          if (e->width == wait->width && e->height == wait->height) finish(wait, Point{e->width, e->height});
          return FALSE;
        }),
        wait);
    wait->timer = g_timeout_add(static_cast<guint>(limit.count()), +[](gpointer data) -> gboolean {
      auto* wait = static_cast<Wait*>(data);
      wait->timer = 0;
      std::optional<Point> got;
      if (auto size = wait->shell->inner_size(wait->label)) got = *size;
      finish(wait, got);
      return G_SOURCE_REMOVE;
    }, wait);
  }
  std::expected<void, std::string> set_zoom(std::string_view label, double zoom) override {
    if (!(zoom > 0)) return std::unexpected(std::string("zoom must be positive"));
    return with(label, [zoom](Window& w) { webkit_web_view_set_zoom_level(w.view, zoom); });
  }
  std::expected<void, std::string> set_focusable(std::string_view label, bool focusable) override {
    return with(label, [focusable](Window& w) { gtk_window_set_accept_focus(GTK_WINDOW(w.window), focusable); });
  }
  std::expected<void, std::string> make_tool_window(std::string_view label) override {
    return with(label, [](Window& w) {
      GtkWindow* win = GTK_WINDOW(w.window);
      // Focus stays possible (the island's chat types into it); it is only never given on map.
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_focus_on_map(win, FALSE);
      gtk_window_set_skip_taskbar_hint(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
    });
  }
  std::expected<void, std::string> destroy(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(missing(label));
    drop(it);
    return {};
  }
  std::expected<void, std::string> add_listener(std::string_view label, WindowListener listener) override {
    return with(label, [&](Window& w) { w.listeners.push_back(std::move(listener)); });
  }

  std::vector<Monitor> monitors() const override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      const char* model = gdk_monitor_get_model(m);
      GdkRectangle a;
      gdk_monitor_get_workarea(m, &a);
      out.push_back({model ? model : "", r.x, r.y, r.width, r.height,
                     static_cast<double>(gdk_monitor_get_scale_factor(m)), m == primary || (primary == nullptr && i == 0),
                     Rect{a.x, a.y, a.width, a.height}});
    }
    return out;
  }

  std::optional<Point> pointer() const override {
    GdkDevice* dev = pointer_device();
    if (!dev) return std::nullopt;
    Point p;
    gdk_device_get_position(dev, nullptr, &p.x, &p.y);
    return p;
  }
  bool left_button_down() const override {
    GdkDevice* dev = pointer_device();
    GdkWindow* root = gdk_get_default_root_window();
    if (!dev || !root) return false;
    GdkModifierType mask{};
    gdk_device_get_state(dev, root, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void emit(std::string_view label, std::string_view event, std::string payload_json) override {
    post_to_main([this, l = std::string(label), e = std::string(event), p = std::move(payload_json)] {
      if (Window* w = find(l); w && w->page_loaded) webkit::emit_event(*engine_, w->view, l, e, p);
    });
  }
  void emit_all(std::string_view event, std::string payload_json) override {
    post_to_main([this, e = std::string(event), p = std::move(payload_json)] {
      for (auto& [label, w] : windows_)
        if (w->page_loaded) webkit::emit_event(*engine_, w->view, label, e, p);
    });
  }
  void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }

  void release_start_pages() override {
    auto report = [log = engine_->log](const std::string& line) {
      if (log) log(line);
    };
    if (auto mine = release_file_pages(); mine) {
      report(webkit::describe_released("nubix", *mine));
    } else {
      report("memory: nubix kept its start-up pages: " + mine.error());
    }
    webkit::release_helper_pages(report);
    // Every view shares one web process: any view with a page reaches it.
    for (auto& [label, w] : windows_) {
      if (!w->page_loaded) continue;
      webkit::release_web_process_pages(*engine_, w->view, report);
      return;
    }
  }

  int run() override {
    gtk_main();
    std::lock_guard lock(exit_mutex_);
    return exit_code_;
  }
  void quit(int exit_code) override {
    {
      std::lock_guard lock(exit_mutex_);
      exit_code_ = exit_code;
    }
    post_to_main([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  static GdkDevice* pointer_device() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
  }

  static std::string missing(std::string_view label) { return "no window labelled " + std::string(label); }

  Window* find(std::string_view label) const {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  template <typename F>
  std::expected<void, std::string> with(std::string_view label, F&& f) {
    Window* w = find(label);
    if (!w) return std::unexpected(missing(label));
    f(*w);
    return {};
  }

  void drop(std::map<std::string, std::unique_ptr<Window>, std::less<>>::iterator it) {
    std::unique_ptr<Window> w = std::move(it->second);
    windows_.erase(it);
    g_signal_handlers_disconnect_matched(w->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w.get());
    g_signal_handlers_disconnect_matched(w->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w.get());
    if (engine_->first_view == w->view) engine_->first_view = nullptr;
    gtk_widget_destroy(w->window);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent e{WindowEventKind::close_requested};
    for (auto& l : w->listeners) l(e);
    if (e.prevent_close) return TRUE;
    // Not prevented: the window goes, outside this handler, once the shell has forgotten it.
    gtk_widget_hide(w->window);
    w->forget();
    return TRUE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (ev->width != w->width || ev->height != w->height) {
      w->width = ev->width;
      w->height = ev->height;
      w->report(WindowEventKind::resized);
    }
    const bool moved = w->configured_at != std::pair{ev->x, ev->y};
    w->configured_at = std::pair{ev->x, ev->y};
    w->x = ev->x;
    w->y = ev->y;
    if (moved) w->report(WindowEventKind::moved);
    return FALSE;
  }
  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
    auto* w = static_cast<Window*>(user);
    w->drag = context;
    w->drag_paths = dropped_paths(data);
    if (w->drop_waiting != context) return;
    w->drop_waiting = nullptr;
    if (!w->drag_paths.empty()) w->report(WindowEventKind::files_dropped, w->drag_paths);
  }
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
    auto* w = static_cast<Window*>(user);
    if (w->drag != context) {
      w->drop_waiting = context;
      return FALSE;
    }
    w->drag = nullptr;
    if (!w->drag_paths.empty()) w->report(WindowEventKind::files_dropped, std::move(w->drag_paths));
    w->drag_paths.clear();
    return FALSE;
  }
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const bool covered = ev->state == GDK_VISIBILITY_FULLY_OBSCURED;
    if (covered == std::exchange(w->covered, covered)) return FALSE;
    w->report(covered ? WindowEventKind::covered : WindowEventKind::uncovered);
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->report(WindowEventKind::focus_gained);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->report(WindowEventKind::focus_lost);
    return FALSE;
  }

 private:
  std::unique_ptr<webkit::Engine> engine_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::mutex exit_mutex_;
  int exit_code_ = 0;
  std::thread::id main_thread_ = std::this_thread::get_id();
};

// Every window created from here on carries the icon; the desktop picks the size it shows.
void set_default_icons(const ShellOptions& options) {
  GList* list = nullptr;
  for (const std::string& png : options.icons) {
    auto image = decode_png(png);
    if (!image) {
      if (options.log) options.log("window icon: " + image.error());
      continue;
    }
    GBytes* bytes = g_bytes_new(image->rgba.data(), image->rgba.size());
    list = g_list_append(list, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image->width,
                                                         image->height, image->width * 4));
    g_bytes_unref(bytes);
  }
  if (!list) return;
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace

std::expected<std::unique_ptr<WindowShell>, std::string> WindowShell::create(ShellOptions options) {
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (!opened) return std::unexpected(std::string("cannot open the display"));
  set_default_icons(options);
  return std::make_unique<GtkShell>(std::move(options));
}

}  // namespace platform
