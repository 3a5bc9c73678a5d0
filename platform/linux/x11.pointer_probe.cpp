// The pointer over XCB: a query on the probe's own connection, whose errors come back with the
// reply (no process-wide Xlib error handler to share with GDK's).
#include <cstdlib>

#include "platform/linux/xcb_connect.h"
#include "platform/pointer_probe.h"

namespace platform {
namespace {

class XcbPointerProbe final : public PointerProbe {
 public:
  XcbPointerProbe(xcb_connection_t* conn, xcb_window_t root) : conn_(conn), root_(root) {}
  ~XcbPointerProbe() override { xcb_disconnect(conn_); }
  XcbPointerProbe(const XcbPointerProbe&) = delete;
  XcbPointerProbe& operator=(const XcbPointerProbe&) = delete;

  std::optional<PointerState> read() override {
    if (xcb_connection_has_error(conn_)) return std::nullopt;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    if (!reply) return std::nullopt;
    const PointerState state{reply->root_x, reply->root_y, (reply->mask & XCB_BUTTON_MASK_1) != 0};
    std::free(reply);
    return state;
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
};

}  // namespace

std::unique_ptr<PointerProbe> open_pointer_probe() {
  int screen = 0;
  xcb_connection_t* conn = connect_one_at_a_time(&screen);
  if (!conn) return nullptr;
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(conn);
    return nullptr;
  }
  return std::make_unique<XcbPointerProbe>(conn, it.data->root);
}

}  // namespace platform
