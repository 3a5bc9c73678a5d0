// Window listing and activation over X11. XCB rather than Xlib: its errors come back with each
// reply, so a window that vanishes mid-listing needs no process-wide error handler (which would
// fight GDK's own).
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/linux/xcb_connect.h"
#include "platform/top_windows.h"

namespace platform {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Takes over a reply or error that XCB allocated with malloc, so every return path frees it. Null
// stays null and tests false.
template <typename T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

// One connection for each public call below, closed when that call returns. ok() must hold before
// the other methods are used: root() reads the connection's setup data, and the rest send requests
// and wait for their replies.
class Connection {
 public:
  Connection() : conn_(connect_one_at_a_time(&screen_)) {}
  ~Connection() { xcb_disconnect(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }
  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_ && it.rem; ++i) xcb_screen_next(&it);
    return it.data->root;
  }

  // Asks only for an atom that already exists (the 1), so a lookup creates nothing on the server.
  // A name nobody has interned gives XCB_ATOM_NONE, which property() treats as an absent property.
  xcb_atom_t atom(std::string_view name) const {
    auto reply = own(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // The property's raw bytes and type; nullopt when absent or on error.
  struct Property {
    xcb_atom_t type;
    uint8_t format;
    std::string bytes;
  };
  std::optional<Property> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type = XCB_ATOM_ANY) const {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    // The length limit counts 4-byte units, so up to 4 MiB is read and anything longer is cut
    // there. With a type given, a property of another type comes back with its real type but no
    // bytes.
    auto reply = own(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, 1u << 20), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int len = xcb_get_property_value_length(reply.get());
    return Property{reply->type, reply->format, std::string(data, static_cast<size_t>(std::max(len, 0)))};
  }

  std::vector<uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop) const {
    std::vector<uint32_t> out;
    auto p = property(w, prop);
    // XCB packs 32-bit items into 4 bytes each, unlike Xlib's longs: 12 bytes give 3 values.
    // Another format, or no property, gives an empty list, so callers test for empty before
    // front().
    if (!p || p->format != 32) return out;
    out.resize(p->bytes.size() / 4);
    std::copy_n(p->bytes.data(), out.size() * 4, reinterpret_cast<char*>(out.data()));
    return out;
  }

 private:
  // Declared before conn_ because members are initialised in this order: conn_'s initialiser
  // writes the screen number here, and a later initialisation to 0 would overwrite it.
  int screen_ = 0;
  xcb_connection_t* conn_;
};

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal Unicode code points, so two bytes are enough. For 0xE9, the top two
      // bits give 0xC3 and the low six give 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string window_title(const Connection& c, xcb_window_t w, xcb_atom_t net_wm_name, xcb_atom_t utf8) {
  // An empty _NET_WM_NAME counts as missing, so the older WM_NAME gets its turn. That one may be
  // UTF-8 as well, which its type tells; any other type is read as Latin-1.
  if (auto p = c.property(w, net_wm_name, utf8); p && !p->bytes.empty()) return p->bytes;
  auto p = c.property(w, XCB_ATOM_WM_NAME);
  if (!p) return {};
  return p->type == utf8 ? p->bytes : latin1_to_utf8(p->bytes);
}

// Top-level windows, topmost first: the window manager's stacking list when it keeps one, its
// plain client list otherwise, and without a window manager the root's mapped children.
std::vector<WindowFacts> candidate_windows(const Connection& c) {
  const xcb_window_t root = c.root();
  std::vector<uint32_t> list = c.cardinals(root, c.atom("_NET_CLIENT_LIST_STACKING"));
  bool managed = !list.empty();
  if (managed) {
    // The stacking list runs from bottom to top, and so do the children in the tree reply below;
    // both are reversed to put the topmost first. The plain client list has no stacking order and
    // is left as it is.
    std::reverse(list.begin(), list.end());
  } else {
    list = c.cardinals(root, c.atom("_NET_CLIENT_LIST"));
    managed = !list.empty();
  }
  if (!managed) {
    auto tree = own(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    list.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    std::reverse(list.begin(), list.end());
  }

  const xcb_atom_t net_wm_pid = c.atom("_NET_WM_PID");
  const xcb_atom_t net_wm_name = c.atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = c.atom("UTF8_STRING");
  std::vector<WindowFacts> facts;
  for (xcb_window_t w : list) {
    WindowFacts f;
    f.handle = w;
    if (managed) {
      // A managed window counts as visible even while minimised, since being in the manager's list
      // is enough.
      f.visible = true;
    } else {
      auto attrs = own(xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), w), nullptr));
      // Override-redirect windows, such as menus and tooltips, are left out. A window that has
      // vanished since the listing gives no reply and is skipped too.
      f.visible = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && !attrs->override_redirect;
    }
    if (!f.visible) continue;
    // Only the presence of WM_TRANSIENT_FOR matters here, not which window it names.
    f.has_owner = c.property(w, XCB_ATOM_WM_TRANSIENT_FOR).has_value();
    if (auto pid = c.cardinals(w, net_wm_pid); !pid.empty()) f.pid = pid.front();
    f.title = window_title(c, w, net_wm_name, utf8);
    facts.push_back(std::move(f));
  }
  return facts;
}

// Either sign is enough: the _NET_WM_STATE_HIDDEN state, or a WM_STATE whose first word is iconic.
// A window with neither property counts as not minimised.
bool is_minimised(const Connection& c, xcb_window_t w) {
  const xcb_atom_t hidden = c.atom("_NET_WM_STATE_HIDDEN");
  for (uint32_t s : c.cardinals(w, c.atom("_NET_WM_STATE")))
    if (s == hidden) return true;
  auto wm_state = c.cardinals(w, c.atom("WM_STATE"));
  return !wm_state.empty() && wm_state.front() == 3;  // IconicState
}

// A value of XCB_NONE is passed on as it is: it means that the manager reports no active window,
// while nullopt means that the property could not be read or is empty.
std::optional<xcb_window_t> active_window(const Connection& c, xcb_atom_t net_active) {
  auto v = c.cardinals(c.root(), net_active);
  if (v.empty()) return std::nullopt;
  return v.front();
}

// The client behind a window of the focus chain: the nearest ancestor (itself included) that the
// window manager manages (it carries WM_STATE), else the top-level window itself (no manager).
std::optional<xcb_window_t> top_level_of(const Connection& c, xcb_window_t w) {
  const xcb_atom_t wm_state = c.atom("WM_STATE");
  const xcb_window_t root = c.root();
  xcb_window_t top = w;
  // Climbs one parent for each round trip, with top trailing one step behind. For a focus window
  // inside a frame under the root, with no WM_STATE on either, top ends as the frame. Starting at
  // the root leaves top at the root, which is no client window.
  for (xcb_window_t at = w; at != XCB_NONE && at != root;) {
    if (c.property(at, wm_state).has_value()) return at;
    auto tree = own(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), at), nullptr));
    if (!tree) return std::nullopt;
    top = at;
    at = tree->parent;
  }
  if (top == root) return std::nullopt;
  return top;
}

// The pid the X server knows for the connection that made the window (X-Resource extension).
uint32_t client_pid(const Connection& c, xcb_window_t w) {
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto reply = own(xcb_res_query_client_ids_reply(c.get(), xcb_res_query_client_ids(c.get(), 1, &spec), nullptr));
  if (!reply) return 0;
  // The reply may hold ids of other kinds or entries without a value; the first local pid that has
  // one is the answer. 0 stands for unknown.
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    return *xcb_res_client_id_value_value(it.data);
  }
  return 0;
}

}  // namespace

std::optional<WindowHandle> foreground_window() {
  Connection c;
  if (!c.ok()) return std::nullopt;
  // Without a usable answer from the window manager, the keyboard focus decides. It often sits on
  // an inner window, hence the climb in top_level_of.
  if (auto active = active_window(c, c.atom("_NET_ACTIVE_WINDOW")); active && *active != XCB_NONE) return *active;
  auto focus = own(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
  return top_level_of(c, focus->focus);
}

uint32_t window_process_id(WindowHandle window) {
  Connection c;
  if (!c.ok() || window == XCB_NONE) return 0;
  // The client sets this property itself, so it may be absent or 0; then the server's own record
  // of the connection is asked.
  if (auto pid = c.cardinals(window, c.atom("_NET_WM_PID")); !pid.empty() && pid.front() != 0) return pid.front();
  return client_pid(c, window);
}

std::vector<TopWindow> list_top_windows() {
  Connection c;
  if (!c.ok()) return {};
  return select_top_windows(candidate_windows(c));
}

bool bring_window_to_front(WindowHandle handle) {
  Connection c;
  if (!c.ok()) return false;
  xcb_connection_t* x = c.get();
  const xcb_window_t root = c.root();
  const bool has_wm = c.property(root, c.atom("_NET_SUPPORTING_WM_CHECK")).has_value();

  // Mapping an iconic window is the ICCCM way of restoring it.
  if (is_minimised(c, handle)) xcb_map_window(x, handle);

  if (!has_wm) {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x, handle, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    auto cookie = xcb_set_input_focus_checked(x, XCB_INPUT_FOCUS_PARENT, handle, XCB_CURRENT_TIME);
    if (auto err = own(xcb_request_check(x, cookie))) return false;
    // The focus is read back, so true means that the window really holds it and not just that the
    // request was accepted.
    auto focus = own(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    return focus && focus->focus == handle;
  }

  const xcb_atom_t net_active = c.atom("_NET_ACTIVE_WINDOW");
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = handle;
  ev.type = net_active;
  ev.data.data32[0] = 2;  // source indication: a pager, which window managers obey without focus-stealing checks
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // Sent to the root with the substructure masks, because that is where a window manager listens
  // for such requests.
  xcb_send_event(x, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(x);

  // The window manager acts asynchronously; its answer shows in _NET_ACTIVE_WINDOW.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    // Checked before the deadline, so the state is read at least once and once more after the last
    // sleep. An unreadable property is an empty optional, which equals no handle.
    if (active_window(c, net_active) == handle) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<WindowBox> window_box(WindowHandle window) {
  Connection c;
  if (!c.ok() || window == XCB_NONE) return std::nullopt;
  xcb_connection_t* x = c.get();
  auto geo = own(xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr));
  if (!geo) return std::nullopt;
  // The geometry's own x and y are relative to the parent, which may be the manager's frame, so
  // the window's origin is translated to root coordinates instead. With an origin of 100 and a
  // width of 800, right is 900, one past the last column.
  auto at = own(xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, window, c.root(), 0, 0), nullptr));
  if (!at) return std::nullopt;
  WindowBox box;
  box.left = at->dst_x;
  box.top = at->dst_y;
  box.right = box.left + geo->width;
  box.bottom = box.top + geo->height;
  box.minimized = is_minimised(c, window);
  const xcb_atom_t desktop = c.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  for (uint32_t t : c.cardinals(window, c.atom("_NET_WM_WINDOW_TYPE")))
    if (t == desktop) box.desktop = true;
  return box;
}

std::expected<Restacked, std::string> keep_window_on_top(WindowHandle window) {
  Connection c;
  if (!c.ok()) return std::unexpected("no display");
  xcb_connection_t* x = c.get();
  const xcb_window_t root = c.root();
  const std::vector<uint32_t> stack = c.cardinals(root, c.atom("_NET_CLIENT_LIST_STACKING"));  // bottom first
  const auto self = std::find(stack.begin(), stack.end(), window);
  // A window that is not in the list, or a list that is empty because no manager keeps one, leaves
  // nothing to restack.
  if (self == stack.end()) return Restacked::clear;

  const xcb_atom_t net_state = c.atom("_NET_WM_STATE");
  const xcb_atom_t above = c.atom("_NET_WM_STATE_ABOVE");
  const xcb_atom_t hidden = c.atom("_NET_WM_STATE_HIDDEN");
  bool covered = false;
  // Looks only at the windows stacked higher than ours. Those that are minimised or themselves
  // kept above do not count as cover. In the stack A, ours, B (above), C (plain), B is passed over
  // and C makes it covered.
  for (auto it = self + 1; it != stack.end() && !covered; ++it) {
    bool passed = false;
    for (uint32_t s : c.cardinals(*it, net_state))
      if (s == above || s == hidden) passed = true;
    covered = !passed;
  }
  if (!covered) return Restacked::clear;

  // Waits for the server's verdict on each message, so null means that the server took it. It does
  // not say that the window manager acted on it, and put_back promises no more than that.
  auto send = [&](xcb_atom_t type, uint32_t d0, uint32_t d1, uint32_t d2) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = type;
    ev.data.data32[0] = d0;
    ev.data.data32[1] = d1;
    ev.data.data32[2] = d2;
    ev.data.data32[3] = 2;  // source indication: a pager
    return own(xcb_request_check(
        x, xcb_send_event_checked(x, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                  reinterpret_cast<const char*>(&ev))));
  };
  // _NET_WM_STATE: add ABOVE; then _NET_RESTACK_WINDOW: above every sibling.
  if (auto err = send(net_state, 1, above, 0)) return std::unexpected("X error " + std::to_string(err->error_code));
  // In this message the first word is the source indication (2, a pager), followed by the sibling,
  // none here, and the stacking mode.
  if (auto err = send(c.atom("_NET_RESTACK_WINDOW"), 2, XCB_NONE, XCB_STACK_MODE_ABOVE))
    return std::unexpected("X error " + std::to_string(err->error_code));
  xcb_flush(x);
  return Restacked::put_back;
}

}  // namespace platform
