// The key hook on a private X display (tests/support/xvfb-run-test): keys sent by XTest from this
// test arrive as the user's, this program's own paste keys arrive marked, the key state answers,
// and a hook set again keeps seeing keys.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/flow/flow_keys.h"
#include "app/flow/key_watch.h"
#include "app/foundation/paths.h"
#include "platform/key_hook.h"
#include "platform/synthetic_keys.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Seen {
  uint32_t vk;
  bool down;
  bool injected;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "{" << s.vk << (s.down ? " down" : " up") << (s.injected ? " injected" : "") << "}";
}

class Keys {
 public:
  Keys() : d_(XOpenDisplay(nullptr)) {}
  ~Keys() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void send(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Seen> seen;
  std::vector<Clock::duration> ages;
  int ticks = 0;
  bool reinstall_next = false;
  std::vector<std::string> reinstalled;

  platform::KeyHookCallbacks callbacks(std::function<void(uint32_t, bool, bool, Clock::time_point)> also = {}) {
    platform::KeyHookCallbacks c;
    c.key = [this, also](uint32_t vk, bool down, bool injected, Clock::time_point at) {
      {
        std::lock_guard lock(mutex);
        seen.push_back({vk, down, injected});
        ages.push_back(Clock::now() - at);
      }
      if (also) also(vk, down, injected, at);
    };
    c.tick = [this] {
      std::lock_guard lock(mutex);
      ++ticks;
      return std::exchange(reinstall_next, false);
    };
    c.reinstalled = [this](const std::expected<void, std::string>& r) {
      std::lock_guard lock(mutex);
      reinstalled.push_back(r ? "ok" : r.error());
    };
    return c;
  }
  std::vector<Seen> copy() {
    std::lock_guard lock(mutex);
    return seen;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

}  // namespace

TEST(KeyHookX11, SeesTheUsersKeysAndMarksOurOwn) {
  Keys keys;
  ASSERT_TRUE(keys.ok());
  Recorder rec;
  auto hook = platform::start_key_hook("bravik-flow-key", rec.callbacks(), 3s);
  ASSERT_TRUE(hook) << hook.error();

  keys.send(XK_Control_R, true);
  ASSERT_TRUE(test::eventually([&] { return rec.count() == 1; }));
  const uint32_t right_ctrl[] = {163, 65, 17};
  EXPECT_EQ(platform::keys_down_mask(right_ctrl), 0b101u);  // right Ctrl, and Ctrl of either side
  keys.send(XK_a, true);
  keys.send(XK_a, false);
  keys.send(XK_Control_R, false);
  ASSERT_TRUE(test::eventually([&] { return rec.count() == 4; }));
  EXPECT_EQ(platform::keys_down_mask(right_ctrl), 0u);

  ASSERT_TRUE(platform::send_paste_keys());
  ASSERT_TRUE(test::eventually([&] { return rec.count() == 8; }));
  EXPECT_EQ(rec.copy(), (std::vector<Seen>{{163, true, false},
                                           {65, true, false},
                                           {65, false, false},
                                           {163, false, false},
                                           {160, true, true},
                                           {45, true, true},
                                           {45, false, true},
                                           {160, false, true}}));
  // The server's stamps date each key close to when it was sent.
  std::lock_guard lock(rec.mutex);
  for (auto age : rec.ages) EXPECT_LT(age, 2s);
}

TEST(KeyHookX11, TicksAndAHookSetAgainKeepsSeeingKeys) {
  Keys keys;
  ASSERT_TRUE(keys.ok());
  Recorder rec;
  auto hook = platform::start_key_hook("bravik-flow-key", rec.callbacks(), 3s);
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(rec.mutex);
    return rec.ticks >= 2;
  }));
  {
    std::lock_guard lock(rec.mutex);
    rec.reinstall_next = true;
  }
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(rec.mutex);
    return !rec.reinstalled.empty();
  }));
  EXPECT_EQ(rec.reinstalled, (std::vector<std::string>{"ok"}));
  keys.send(XK_Escape, true);
  keys.send(XK_Escape, false);
  ASSERT_TRUE(test::eventually([&] { return rec.count() == 2; }));
  EXPECT_EQ(rec.copy(), (std::vector<Seen>{{27, true, false}, {27, false, false}}));
  hook->reset();  // stops and waits for the thread
}

TEST(KeyHookX11, OurOwnPasteSendsNoEventWhileTheUsersKeysDo) {
  Keys keys;
  ASSERT_TRUE(keys.ok());
  KeyWatch watch;
  std::mutex mutex;
  std::vector<FlowKeyKind> sent;
  watch.set_combinations({161}, {}, 0, 0);
  watch.set_sender([&](const FlowKeyEvent& e) {
    std::lock_guard lock(mutex);
    sent.push_back(e.kind);
    return true;
  });
  Recorder rec;
  auto hook = platform::start_key_hook("bravik-flow-key", rec.callbacks([&](uint32_t vk, bool down, bool injected,
                                                                            Clock::time_point at) {
    watch.key(vk, down, injected, at, Clock::now());
  }), 3s);
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_TRUE(platform::send_paste_keys());
  keys.send(XK_Shift_R, true);
  keys.send(XK_Shift_R, false);
  keys.send(XK_b, true);
  keys.send(XK_b, false);
  ASSERT_TRUE(test::eventually([&] { return rec.count() == 8; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(sent, (std::vector<FlowKeyKind>{FlowKeyKind::Press, FlowKeyKind::Release, FlowKeyKind::OtherKey}));
}

TEST(KeyHookX11, WithoutADisplayTheHookSaysWhy) {
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  Recorder rec;
  auto hook = platform::start_key_hook("bravik-flow-key", rec.callbacks(), 3s);
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error(), "no X display");
}

TEST(KeyHookX11, AMissedReleaseIsRepairedAndTheHookSetAgain) {
  test::TempEnv env;
  auto flow = read_flow_state(env.root() / "Flow", 0);
  watch_flow_keys(flow);
  const auto log = [] { return test::read_file(local_data_dir() / "nubix.log"); };
  ASSERT_NE(log().find("flow dictation on (right_ctrl)"), std::string::npos) << log();
  ASSERT_EQ(log().find("can't be watched"), std::string::npos) << log();
  // The hook saw right Ctrl go down but never up (a lock screen took the release): the key is up.
  key_watch().key(163, true, false, Clock::now(), Clock::now());
  ASSERT_TRUE(key_watch().held());
  ASSERT_TRUE(test::eventually([&] {
    return log().find("flow: the dictation keys differed from what the key hook saw (it misses keys when Nubix "
                      "answers too slowly, or across a lock screen); set again") != std::string::npos;
  })) << log();
  EXPECT_FALSE(key_watch().held());
  EXPECT_EQ(key_watch().dictation_mask(), 0u);
  // The new hook sees keys.
  Keys keys;
  keys.send(XK_Control_R, true);
  ASSERT_TRUE(test::eventually([&] { return key_watch().held(); }));
  keys.send(XK_Control_R, false);
  ASSERT_TRUE(test::eventually([&] { return !key_watch().held(); }));
  stop_flow_keys(*flow);
}
