#include "platform/key_hook.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/synthetic_keys.h"

namespace platform {

uint32_t vk_from_keysym(uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return 'A' + (keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return 'A' + (keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return '0' + (keysym - XK_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return 112 + (keysym - XK_F1);
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return 96 + (keysym - XK_KP_0);
  switch (keysym) {
    case XK_BackSpace: return 8;
    case XK_Tab: case XK_ISO_Left_Tab: return 9;
    case XK_Return: case XK_KP_Enter: return 13;
    case XK_Pause: return 19;
    case XK_Caps_Lock: return 20;
    case XK_Escape: return 27;
    case XK_space: return 32;
    case XK_Prior: return 33;
    case XK_Next: return 34;
    case XK_End: return 35;
    case XK_Home: return 36;
    case XK_Left: return 37;
    case XK_Up: return 38;
    case XK_Right: return 39;
    case XK_Down: return 40;
    case XK_Print: return 44;
    case XK_Insert: return 45;
    case XK_Delete: return 46;
    case XK_Super_L: return 91;
    case XK_Super_R: return 92;
    case XK_Menu: return 93;
    case XK_KP_Multiply: return 106;
    case XK_KP_Add: return 107;
    case XK_KP_Subtract: return 109;
    case XK_KP_Decimal: return 110;
    case XK_KP_Divide: return 111;
    case XK_Num_Lock: return 144;
    case XK_Scroll_Lock: return 145;
    case XK_Shift_L: return 160;
    case XK_Shift_R: return 161;
    case XK_Control_L: return 162;
    case XK_Control_R: return 163;
    case XK_Alt_L: case XK_Meta_L: return 164;
    // Right Alt is AltGr on most layouts other than US.
    case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: case XK_Mode_switch: return 165;
    case XK_semicolon: return 186;
    case XK_equal: return 187;
    case XK_comma: return 188;
    case XK_minus: return 189;
    case XK_period: return 190;
    case XK_slash: return 191;
    case XK_grave: return 192;
    case XK_bracketleft: return 219;
    case XK_backslash: return 220;
    case XK_bracketright: return 221;
    case XK_apostrophe: return 222;
    case XK_less: return 226;
    default: return 0;
  }
}

bool vk_matches(uint32_t code, uint32_t pressed) {
  if (code == pressed) return true;
  switch (code) {
    case 16: return pressed == 160 || pressed == 161;
    case 17: return pressed == 162 || pressed == 163;
    case 18: return pressed == 164 || pressed == 165;
    default: return false;
  }
}

std::chrono::steady_clock::time_point key_instant(std::chrono::steady_clock::time_point now, uint32_t server_now_ms,
                                                  uint32_t event_ms) {
  const uint32_t age = server_now_ms - event_ms;  // wraps like GetTickCount after 49.7 days
  if (age > 5000) return now;
  return now - std::chrono::milliseconds(age);
}

uint32_t server_clock_ms(std::chrono::steady_clock::time_point now) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

namespace {

constexpr auto kTick = std::chrono::milliseconds(200);

using KeyTable = std::array<uint8_t, 256>;  // X key code -> virtual-key code (all fit in a byte)

KeyTable key_table(Display* d) {
  KeyTable table{};
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  for (int kc = std::max(min, 8); kc <= std::min(max, 255); ++kc)
    table[kc] = static_cast<uint8_t>(vk_from_keysym(static_cast<uint32_t>(XkbKeycodeToKeysym(d, kc, 0, 0))));
  return table;
}

// One display connection per thread for keys_down_mask, closed when the thread ends.
struct KeymapReader {
  Display* display = nullptr;
  KeyTable table{};
  bool tried = false;
  ~KeymapReader() {
    if (display) XCloseDisplay(display);
  }
};

// The state the hook thread shares with the starter; the starter may give up waiting first.
struct HookShared {
  KeyHookCallbacks callbacks;
  std::string thread_name;
  int wake_fd = -1;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<void, std::string>> ready;
  ~HookShared() {
    if (wake_fd >= 0) close(wake_fd);
  }
  void say_ready(std::expected<void, std::string> r) {
    std::lock_guard lock(mutex);
    ready = std::move(r);
    cv.notify_all();
  }
};

// The record side: a control connection for requests and a data connection that streams the
// recorded key events.
class Recorder {
 public:
  explicit Recorder(HookShared& shared) : shared_(shared) {}
  ~Recorder() { uninstall(); }

  std::expected<void, std::string> install() {
    uninstall();
    control_ = XOpenDisplay(nullptr);
    if (!control_) return std::unexpected("no X display");
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control_, &major, &minor)) {
      uninstall();
      return std::unexpected("the X server has no RECORD extension");
    }
    table_ = key_table(control_);
    data_ = XOpenDisplay(nullptr);
    if (!data_) {
      uninstall();
      return std::unexpected("no X display");
    }
    XRecordRange* range = XRecordAllocRange();
    if (!range) {
      uninstall();
      return std::unexpected("out of memory");
    }
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context_) {
      uninstall();
      return std::unexpected("the X server refused the record context");
    }
    XSync(control_, False);
    if (!XRecordEnableContextAsync(data_, context_, &Recorder::intercept, reinterpret_cast<XPointer>(this))) {
      uninstall();
      return std::unexpected("the X server refused to record keys");
    }
    return {};
  }

  void uninstall() {
    if (control_ && context_) {
      XRecordDisableContext(control_, context_);
      XRecordFreeContext(control_, context_);
      XSync(control_, False);
    }
    context_ = 0;
    // Closing the data connection ends its recording without draining what is left.
    if (data_) XCloseDisplay(data_);
    data_ = nullptr;
    if (control_) XCloseDisplay(control_);
    control_ = nullptr;
  }

  // The data connection's socket; -1 without a hook.
  int fd() const { return data_ ? ConnectionNumber(data_) : -1; }
  void process() {
    if (data_) XRecordProcessReplies(data_);
  }

 private:
  static void intercept(XPointer closure, XRecordInterceptData* d) {
    auto* self = reinterpret_cast<Recorder*>(closure);
    if (d->category == XRecordFromServer && d->data_len >= 8) {
      const auto* ev = reinterpret_cast<const xEvent*>(d->data);
      const int type = ev->u.u.type & 0x7f;
      if (type == KeyPress || type == KeyRelease) {
        const auto now = std::chrono::steady_clock::now();
        const uint8_t keycode = ev->u.u.detail;
        const bool down = type == KeyPress;
        const bool injected = take_synthetic_key(keycode, down);
        const auto at = key_instant(now, server_clock_ms(now), static_cast<uint32_t>(ev->u.keyButtonPointer.time));
        if (self->shared_.callbacks.key) self->shared_.callbacks.key(self->table_[keycode], down, injected, at);
      }
    }
    XRecordFreeData(d);
  }

  HookShared& shared_;
  Display* control_ = nullptr;
  Display* data_ = nullptr;
  XRecordContext context_ = 0;
  KeyTable table_{};
};

void hook_thread(std::shared_ptr<HookShared> shared) {
  pthread_setname_np(pthread_self(), shared->thread_name.substr(0, 15).c_str());
  Recorder recorder(*shared);
  if (auto r = recorder.install(); !r) {
    shared->say_ready(std::unexpected(r.error()));
    return;
  }
  shared->say_ready({});
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + kTick;
      if (shared->callbacks.tick && shared->callbacks.tick()) {
        auto r = recorder.install();
        if (shared->callbacks.reinstalled) shared->callbacks.reinstalled(r);
      }
      continue;
    }
    const int wait_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_tick - now).count());
    pollfd fds[2] = {{shared->wake_fd, POLLIN, 0}, {recorder.fd(), POLLIN, 0}};
    const int n = poll(fds, recorder.fd() >= 0 ? 2 : 1, wait_ms);
    if (n < 0) continue;  // EINTR
    if (fds[0].revents) return;  // the owner asked the thread to end
    if (recorder.fd() >= 0 && fds[1].revents) {
      if (fds[1].revents & (POLLHUP | POLLERR)) {
        // The server went away: the next repair asks for a new hook.
        recorder.uninstall();
        continue;
      }
      recorder.process();
    }
  }
}

class X11KeyHook final : public KeyHook {
 public:
  X11KeyHook(std::shared_ptr<HookShared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~X11KeyHook() override {
    const uint64_t one = 1;
    (void)!write(shared_->wake_fd, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<HookShared> shared_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<KeyHook>, std::string> start_key_hook(const std::string& thread_name,
                                                                    KeyHookCallbacks callbacks,
                                                                    std::chrono::milliseconds ready_limit) {
  auto shared = std::make_shared<HookShared>();
  shared->callbacks = std::move(callbacks);
  shared->thread_name = thread_name;
  shared->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) return std::unexpected("the keyboard hook did not start");
  std::thread thread;
  try {
    thread = std::thread(hook_thread, shared);
  } catch (const std::system_error& e) {
    return std::unexpected(e.what());
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->cv.wait_for(lock, ready_limit, [&] { return shared->ready.has_value(); })) {
    lock.unlock();
    // Ends by itself once it gets going: the wake signal is already there.
    const uint64_t one = 1;
    (void)!write(shared->wake_fd, &one, sizeof one);
    thread.detach();
    return std::unexpected("the keyboard hook did not start");
  }
  if (!*shared->ready) {
    std::string error = shared->ready->error();
    lock.unlock();
    thread.join();
    return std::unexpected(error);
  }
  lock.unlock();
  return std::make_unique<X11KeyHook>(std::move(shared), std::move(thread));
}

uint32_t keys_down_mask(std::span<const uint32_t> codes) {
  thread_local KeymapReader reader;
  if (!reader.tried) {
    reader.tried = true;
    reader.display = XOpenDisplay(nullptr);
    if (reader.display) reader.table = key_table(reader.display);
  }
  if (!reader.display || codes.empty()) return 0;
  char keys[32] = {};
  XQueryKeymap(reader.display, keys);
  uint32_t mask = 0;
  for (int kc = 8; kc < 256; ++kc) {
    if (!(keys[kc / 8] & (1 << (kc % 8))) || reader.table[kc] == 0) continue;
    for (size_t i = 0; i < codes.size() && i < 32; ++i)
      if (vk_matches(codes[i], reader.table[kc])) mask |= 1u << i;
  }
  return mask;
}

}  // namespace platform
