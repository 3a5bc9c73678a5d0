// The pointer over XCB: a query on the probe's own connection, whose errors come back with the
// reply (no process-wide Xlib error handler to share with GDK's). XInput 2 tells the same
// connection of every pointing device's raw input on the root window, whichever window has the
// pointer or holds a grab, so a pointer nobody touches needs no query.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/linux/xcb_connect.h"
#include "platform/pointer_probe.h"

namespace platform {
namespace {

// The first XInput 2 version whose raw events reach the root window during a grab as well (a press
// on a window grabs the pointer until the release, so a drag would go unseen with 2.0).
constexpr uint32_t kMinorWithRawEventsInGrabs = 1;
constexpr uint32_t kMinorWithTouch = 2;

// The XInput extension's opcode once raw input is selected on the root window; 0 when it could not be.
uint8_t watch_raw_input(xcb_connection_t* conn, xcb_window_t root) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_input_id);
  if (!ext || !ext->present) return 0;
  auto* version = xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, kMinorWithTouch), nullptr);
  if (!version) return 0;
  const bool raw_in_grabs = version->major_version > 2 ||
                            (version->major_version == 2 && version->minor_version >= kMinorWithRawEventsInGrabs);
  const bool touch = version->major_version > 2 || (version->major_version == 2 && version->minor_version >= kMinorWithTouch);
  std::free(version);
  if (!raw_in_grabs) return 0;
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{};
  mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  mask.head.mask_len = 1;
  mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
              XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
  // A touch that drives the pointer reports raw touches only.
  if (touch)
    mask.bits |= XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_BEGIN | XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_UPDATE |
                 XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_END;
  if (xcb_generic_error_t* error = xcb_request_check(conn, xcb_input_xi_select_events_checked(conn, root, 1, &mask.head))) {
    std::free(error);
    return 0;
  }
  return ext->major_opcode;
}

class XcbPointerProbe final : public PointerProbe {
 public:
  XcbPointerProbe(xcb_connection_t* conn, xcb_window_t root)
      : conn_(conn), root_(root), input_opcode_(watch_raw_input(conn, root)),
        wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~XcbPointerProbe() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    xcb_disconnect(conn_);
  }
  XcbPointerProbe(const XcbPointerProbe&) = delete;
  XcbPointerProbe& operator=(const XcbPointerProbe&) = delete;

  std::optional<PointerState> read() override {
    std::lock_guard lock(mutex_);
    if (xcb_connection_has_error(conn_)) return std::nullopt;
    const xcb_query_pointer_cookie_t query = xcb_query_pointer(conn_, root_);
    // An event carries the number of the last request the server had done when it made it: input
    // made before the query is in its answer, only input after it is news.
    asked_ = query.sequence;
    input_ = false;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(conn_, query, nullptr);
    // Waiting for the reply may have read events off the connection, where a waiter's poll no
    // longer sees them.
    take_events();
    if (!reply) {
      input_ = true;
      return std::nullopt;
    }
    const PointerState state{reply->root_x, reply->root_y, (reply->mask & XCB_BUTTON_MASK_1) != 0};
    std::free(reply);
    return state;
  }

  bool hears_input() const override { return input_opcode_ != 0 && wake_fd_ >= 0; }

  bool input_since_read() override {
    if (!hears_input()) return true;
    std::lock_guard lock(mutex_);
    take_events();
    return input_ || xcb_connection_has_error(conn_);
  }

  bool wait_for_input(std::chrono::milliseconds limit) override {
    if (!hears_input()) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto heard = [this] {
      std::lock_guard lock(mutex_);
      take_events();
      return input_ || xcb_connection_has_error(conn_);
    };
    {
      std::lock_guard lock(mutex_);
      ++waiters_;
    }
    bool input = false;
    while (!(input = heard())) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        input = true;
        break;
      }
      if (fds[1].revents & POLLIN) {
        drain_wakes();
        input = heard();
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      --waiters_;
    }
    // The input may have woken this very wait; a later one should not end for it.
    if (input) drain_wakes();
    return input;
  }

  // A wake with no wait running ends the next one at once.
  void wake() override {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  // Reads what the server sent without waiting; an XInput event made after the last query is input.
  // Any XInput event ends a wait: one taken by another thread's read is in what that read found,
  // which the waiter should look at too. The lock is held.
  void take_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
      if ((event->response_type & 0x7f) == XCB_GE_GENERIC &&
          reinterpret_cast<xcb_ge_generic_event_t*>(event)->extension == input_opcode_) {
        if (static_cast<int32_t>(event->full_sequence - asked_) >= 0) input_ = true;
        if (waiters_) wake();
      }
      std::free(event);
    }
  }

  void drain_wakes() {
    uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  const uint8_t input_opcode_;
  const int wake_fd_;
  std::mutex mutex_;  // what follows, and the connection's event queue; never held while waiting
  bool input_ = true;
  uint32_t asked_ = 0;  // the last query's request number
  int waiters_ = 0;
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
