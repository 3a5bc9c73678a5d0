// Real global shortcuts on a virtual X display: keybinder grabs, XTest presses, and another X
// client holding a combination first.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "app/foundation/settings_live.h"
#include "app/shell/shortcuts.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

// Key grabs are delivered through the GTK main loop, which nothing else runs here, so any wait for
// a press has to pump it. The short sleep keeps the wait from spinning.
void pump_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Keys go down in the order given and up in reverse, so modifiers must be listed first to be held
// around the letter. Names are X keysym names such as Control_L.
void press(Display* d, std::initializer_list<const char*> keys) {
  std::vector<KeyCode> codes;
  for (const char* k : keys) codes.push_back(XKeysymToKeycode(d, XStringToKeysym(k)));
  for (auto c : codes) XTestFakeKeyEvent(d, c, True, 0);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, 0);
  // Xlib buffers requests; without the flush the events could stay in this client.
  XFlush(d);
}

TEST(X11Shortcuts, PressRunsTheActionAndAHeldCombinationIsInUse) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
  test::TempEnv env;
  auto emitter = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(emitter);

  // Another client holds Ctrl+Alt+G (wardrobeToggle's default) before we register.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode g = XKeysymToKeycode(other, XStringToKeysym("g"));
  XGrabKey(other, g, ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  // Waits until the server has handled the grab. Requests on separate connections have no fixed
  // order, so our registration could otherwise come first.
  XSync(other, False);

  std::shared_ptr<platform::GlobalShortcutFacility> facility = platform::make_x11_shortcut_facility();
  ASSERT_TRUE(facility);
  std::vector<std::string> ran;
  install_shortcut_facility(facility, [&](const std::string& a) { ran.push_back(a); });
  register_shortcuts({});

  std::map<std::string, std::string> st;
  for (const auto& s : shortcut_registry().statuses()) st[s.id] = s.status;
  EXPECT_EQ(st["goToAlert"], "active");
  EXPECT_EQ(st["wardrobeToggle"], "inUse");
  EXPECT_EQ(st["toggleIsland"], "off");

  Display* keyboard = XOpenDisplay(nullptr);
  press(keyboard, {"Control_L", "Alt_L", "a"});
  // Polls for at most 100 × 20 ms and stops at the first action.
  for (int i = 0; i < 100 && ran.empty(); ++i) pump_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran, std::vector<std::string>{"goToAlert"});

  // Suspended: the press reaches nobody.
  install_live_settings(Settings{});
  shortcuts_suspend(true);
  press(keyboard, {"Control_L", "Alt_L", "a"});
  // An absent event cannot be polled for, so this waits a fixed time.
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ran.size(), 1u);

  // Ctrl+Alt with a letter types nothing on the US layout, so it is registered.
  EXPECT_FALSE(facility->typed_character(*platform::parse_accelerator("Ctrl+Alt+Q")));

  // Uninstalled first, because the runner refers to the local `ran`.
  install_shortcut_facility(nullptr, {});
  facility.reset();
  XCloseDisplay(keyboard);
  XCloseDisplay(other);
  set_event_emitter(nullptr);
}

}  // namespace
