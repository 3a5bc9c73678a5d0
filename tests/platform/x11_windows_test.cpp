// Runs on a private Xvfb display with openbox (tests/support/run-with-window-manager).
#include <gtest/gtest.h>

#include "tests/support/x11_props.h"
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/top_windows.h"

namespace {

// A small X client that makes plain top-level windows the way toolkits do.
class TestClient {
 public:
  // Null arguments take the display from DISPLAY; a fresh iterator points at the first screen.
  TestClient() : conn_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~TestClient() { xcb_disconnect(conn_); }
  bool ok() const { return !xcb_connection_has_error(conn_); }

  // Waits for the server's reply. The 0 asks for the atom to be created if the name is new; a
  // failed request gives XCB_ATOM_NONE. The reply is the caller's to free.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }

  // Sets the title, pid and owner before mapping, so they are already there when the window
  // manager first handles the window. An empty title sets no _NET_WM_NAME, and an owner is
  // recorded as WM_TRANSIENT_FOR.
  xcb_window_t make(const std::string& title, bool map = true, xcb_window_t owner = XCB_NONE) {
    const xcb_window_t w = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    if (!title.empty()) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                          title.size(), title.data());
    }
    const uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    if (owner != XCB_NONE)
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
    if (map) xcb_map_window(conn_, w);
    // Requests wait in xcb's buffer until flushed; without this the window might not reach the
    // server while the test polls for it.
    xcb_flush(conn_);
    return w;
  }

  // Asks the window manager to minimise the window (ICCCM WM_CHANGE_STATE, IconicState).
  void minimise(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("WM_CHANGE_STATE");
    ev.data.data32[0] = 3;
    // The message goes to the root window with the masks a window manager listens on; ev.window
    // tells it which window is meant.
    xcb_send_event(conn_, 0, screen_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
  }

  // Accepting any type lets this one reader serve window lists and WM_STATE as well as cardinals.
  std::vector<uint32_t> cardinals(xcb_window_t w, const char* prop) {
    return test::x11_property32(conn_, w, atom(prop), XCB_ATOM_ANY, 1024);
  }
  // The first value of WM_STATE is the state, and 3 is iconic. A window without the property
  // counts as not minimised.
  bool minimised(xcb_window_t w) {
    auto s = cardinals(w, "WM_STATE");
    return !s.empty() && s[0] == 3;
  }
  xcb_window_t root() const { return screen_->root; }
  xcb_window_t active() {
    auto v = cardinals(screen_->root, "_NET_ACTIVE_WINDOW");
    return v.empty() ? XCB_NONE : v[0];
  }

 private:
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

// Tries up to 1000 times with 10 ms between, so about 10 s plus the time the condition itself
// takes. A timeout returns false and leaves the failure to the caller.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The pointer leads into the caller's list and lives no longer than it. Calls on a temporary list
// may therefore only compare the result with nullptr.
const platform::TopWindow* find(const std::vector<platform::TopWindow>& list, uint32_t handle) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.handle == handle; });
  return it == list.end() ? nullptr : &*it;
}

TEST(X11Windows, ListsVisibleUnownedTitledWindowsWithTheirPid) {
  TestClient x;
  ASSERT_TRUE(x.ok());
  const auto main = x.make("Nubix test \xC3\xA9 main");
  const auto hidden = x.make("never mapped", false);
  const auto owned = x.make("a dialog", true, main);
  const auto untitled = x.make("");
  const auto long_title = x.make(std::string(600, 'L'));
  // Waits for the window made last, giving the earlier ones their turn with the window manager.
  // Checked sooner, the owned and untitled windows could be absent merely because they had not
  // been handled yet.
  ASSERT_TRUE(eventually([&] { return find(platform::list_top_windows(), long_title) != nullptr; }))
      << platform::list_top_windows().size() << " windows listed; client list "
      << x.cardinals(x.root(), "_NET_CLIENT_LIST").size() << ", stacking "
      << x.cardinals(x.root(), "_NET_CLIENT_LIST_STACKING").size() << ", wm check "
      << x.cardinals(x.root(), "_NET_SUPPORTING_WM_CHECK").size();

  // One snapshot serves all the checks below, which keeps m valid and the positions comparable.
  const auto list = platform::list_top_windows();
  const auto* m = find(list, main);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(m->title, "Nubix test \xC3\xA9 main");
  EXPECT_EQ(find(list, long_title)->title, std::string(511, 'L'));
  EXPECT_EQ(find(list, hidden), nullptr);
  EXPECT_EQ(find(list, owned), nullptr);
  EXPECT_EQ(find(list, untitled), nullptr);
  // Topmost first: the window mapped last sits above the first.
  auto pos = [&](uint32_t h) { return std::find_if(list.begin(), list.end(), [&](auto& w) { return w.handle == h; }); };
  // The iterators point into the same list, so a smaller one means nearer the top.
  EXPECT_LT(pos(long_title), pos(main));
}

TEST(X11Windows, BringsWindowsToTheFrontAndRestoresMinimisedOnes) {
  TestClient x;
  ASSERT_TRUE(x.ok());
  const auto a = x.make("front A");
  const auto b = x.make("front B");
  ASSERT_TRUE(eventually([&] { return find(platform::list_top_windows(), b) != nullptr; }));

  // The return value is checked apart from the effect, because the window manager changes
  // _NET_ACTIVE_WINDOW later. Going to A and then B makes each call change the active window,
  // whichever was active at the start.
  EXPECT_TRUE(platform::bring_window_to_front(a));
  EXPECT_TRUE(eventually([&] { return x.active() == a; })) << x.active();  // the window manager answers in its own time
  EXPECT_TRUE(platform::bring_window_to_front(b));
  EXPECT_TRUE(eventually([&] { return x.active() == b; })) << x.active();

  x.minimise(a);
  // The minimised state must be seen first, or the restore below would have nothing to undo.
  ASSERT_TRUE(eventually([&] { return x.minimised(a); }));
  EXPECT_NE(find(platform::list_top_windows(), a), nullptr);  // a minimised window is still listed
  EXPECT_TRUE(platform::bring_window_to_front(a));
  EXPECT_TRUE(eventually([&] { return x.active() == a; })) << x.active();
  EXPECT_TRUE(eventually([&] { return !x.minimised(a); }));

  EXPECT_FALSE(platform::bring_window_to_front(0x7ffffff));  // no such window
}

TEST(X11Windows, WithoutADisplayNothingIsListed) {
  const char* display = std::getenv("DISPLAY");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":9999", 1);
  // A display that cannot be opened is an ordinary outcome for both calls: an empty list, and
  // false.
  EXPECT_TRUE(platform::list_top_windows().empty());
  EXPECT_FALSE(platform::bring_window_to_front(1));
  ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
