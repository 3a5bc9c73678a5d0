// The island window of the real program under Xvfb (1280x800): where the set-up places it for the
// "right" side and at a doubled scale, clicks below the drawn bar reaching the desktop (seen by
// `xev` on the root window) while a click on the bar stays with the island, and the reload after
// its web process is killed, and the desktop showing around the drawn bar with a compositor and
// without one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/island_page/x11_probe.h"
#include "tests/support/proc.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using namespace island_probe;

// Which window takes the pointer along a row, for failure messages.
std::string row_under_pointer(int y) {
  std::string row;
  for (int x = 0; x < 1280; x += 80) row += std::to_string(x) + ":" + window_under_nudged_pointer(x, y) + " ";
  return row;
}

class IslandWindow : public ::testing::Test {
 protected:
  void SetUp() override { move_pointer(100, 700); }  // away from the island

  // Starts nubix as at login (no hub over the island) and waits for its island window.
  std::string start(const std::string& settings_json, const std::vector<std::string>& env_vars = {},
                    const std::vector<std::string>& island_sizes = {"720x520", "240x6"}) {
    if (!settings_json.empty()) test::write_file(env.roaming() / "Nubix" / "settings.json", settings_json);
    std::vector<std::string> args{"/usr/bin/env"};
    args.insert(args.end(), env_vars.begin(), env_vars.end());
    args.insert(args.end(), {test::nubix_program(), "--autostart"});
    nubix.pid = spawn(args);
    return await_island(island_sizes, 30s);
  }

  std::string log_text() const { return test::read_file(env.local() / "Nubix" / "nubix.log"); }

  test::TempEnv env;
  test::Running nubix;
};

TEST_F(IslandWindow, RightSideLetsClicksBelowTheBarThroughToTheDesktop) {
  RootClicks root(env.root() / "xev.txt");
  const std::string island = start(R"({"side": "right"})");
  ASSERT_FALSE(island.empty()) << "no island window";
  EXPECT_TRUE(eventually([&] { return geometry(island) == "720x520+560+0"; }, 30s)) << geometry(island);

  // xev listens once a click on the bare desktop shows up.
  move_pointer(100, 780);
  ASSERT_TRUE(root.listening()) << "xev saw no click on the bare desktop";
  const size_t before = root.presses().size();

  // Inside the window but below the drawn bar: the island thread has made that part click-through.
  ASSERT_TRUE(eventually([&] { return window_under_nudged_pointer(640, 450) != island; }, 30s))
      << "the island window takes the pointer below its bar";
  click();
  EXPECT_TRUE(eventually([&] { return root.presses().size() > before; }, 30s)) << "the click did not reach the desktop";
  if (root.presses().size() > before) {
    EXPECT_EQ(root.presses().back(), "640,450");
  }

  // On the drawn bar (at the window's right end, 12 px in) the island keeps the click.
  ASSERT_TRUE(eventually([&] { return window_under_nudged_pointer(1124, 16) == island; }, 30s))
      << "the bar lets the pointer through; island " << island << ", row: " << row_under_pointer(16);
  const size_t after = root.presses().size();
  click();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(root.presses().size(), after) << "a click on the bar reached the desktop";
}

TEST_F(IslandWindow, DoubleScaleDoublesThePanelAroundTheCentre) {
  const std::string island = start("", {"GDK_SCALE=2"}, {"1440x1040", "480x12"});
  ASSERT_FALSE(island.empty()) << "no island window";
  EXPECT_TRUE(eventually([&] { return geometry(island) == "1440x1040+-80+0"; }, 30s)) << geometry(island);
}

// The island page is up while its greeting is drawn: the greeting (640 x 150 at the top centre)
// takes the pointer at (640,100), the bar that follows it does not.
bool greeting_drawn(const std::string& island) { return window_under_nudged_pointer(640, 100) == island; }

TEST_F(IslandWindow, KilledWebProcessIsReplacedAndTheIslandPageComesBack) {
  const std::string island = start("");
  ASSERT_FALSE(island.empty()) << "no island window";
  ASSERT_TRUE(eventually([&] { return geometry(island) == "720x520+280+0"; }, 30s)) << geometry(island);
  // A web process killed while WebKit is still launching it takes the whole program down inside
  // WebKit, so the page must be up (its greeting seen) before the kill.
  ASSERT_TRUE(eventually([&] { return greeting_drawn(island); }, 30s)) << "the island page never greeted";
  ASSERT_TRUE(eventually([&] { return !greeting_drawn(island); }, 30s)) << "the greeting never ended";

  std::vector<pid_t> first = web_processes(nubix.pid);
  ASSERT_FALSE(first.empty()) << "no web process";
  for (pid_t p : first) kill(p, SIGKILL);
  EXPECT_TRUE(eventually(
      [&] { return log_text().find("webview island: page process ended; reloading the page") != std::string::npos; },
      10s))
      << log_text();
  // A fresh web process serves the reloaded page, which greets again where the island was.
  EXPECT_TRUE(eventually(
      [&] {
        for (pid_t p : web_processes(nubix.pid))
          if (std::find(first.begin(), first.end(), p) == first.end()) return true;
        return false;
      },
      30s))
      << "no new web process";
  EXPECT_TRUE(eventually([&] { return greeting_drawn(island); }, 30s)) << "the reloaded page never greeted";
  EXPECT_EQ(geometry(island), "720x520+280+0");

  // A second end within the minute leaves the page blank rather than reloading in a loop, and the
  // program goes on.
  for (pid_t p : web_processes(nubix.pid)) kill(p, SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        return log_text().find("webview island: page process ended again within a minute; left blank") !=
               std::string::npos;
      },
      10s))
      << log_text();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(test::process_ended(nubix.pid, 0ms)) << "nubix ended with its web process";
  EXPECT_EQ(geometry(island), "720x520+280+0");
}

// The island's transparent parts show the desktop: the window is cut to the drawn island by a
// bounding shape, with a compositor or without one. Either way the drawn bar itself shows.
class IslandOverTheDesktop : public IslandWindow, public ::testing::WithParamInterface<bool> {};

constexpr unsigned long kRootColour = 0x1E90FF;

std::string colour_text(std::optional<unsigned long> c) {
  if (!c) return "none";
  char text[16];
  std::snprintf(text, sizeof text, "#%06lX", *c);
  return text;
}

bool dark(std::optional<unsigned long> c) {
  return c && ((*c >> 16) & 0xFF) < 90 && ((*c >> 8) & 0xFF) < 90 && (*c & 0xFF) < 90;
}

// The extents of the window's bounding shape as xwininfo gives them ("WxH+X+Y").
std::string shape_extents(const std::string& window) {
  const std::string info = capture("xwininfo -shape -id " + window + " 2>/dev/null");
  const auto at = info.find("Window shape extents:");
  if (at == std::string::npos) return "";
  std::istringstream rest(info.substr(at + 21));
  std::string extents;
  rest >> extents;
  return extents;
}

TEST_P(IslandOverTheDesktop, ShowsTheDesktopOutsideTheDrawnIsland) {
  const bool composited = GetParam();
  ASSERT_TRUE(paint_root(kRootColour));
  ASSERT_EQ(screen_pixel(5, 700), kRootColour) << colour_text(screen_pixel(5, 700));
  test::Running compositor;
  if (composited) {
    compositor.pid = spawn({"/usr/bin/env", "xcompmgr"});
    ASSERT_TRUE(eventually(compositor_running, 10s)) << "xcompmgr did not take the screen";
  }
  // From the start until the greeting shows, a point of the window far below the drawn island never
  // shows the window's undrawn dark box (which stayed until the page drew, about a second). A dark
  // point that is gone within 250 ms is a frame or two of the compositor's, not that box: one start
  // in ten or so shows one, whatever the renderer, and on a busy machine it lasts longer than 50 ms.
  std::atomic<bool> watching{true}, box_seen{false};
  std::thread watcher([&] {
    constexpr auto kNotDark = std::chrono::steady_clock::time_point::max();
    auto dark_since = kNotDark;
    while (watching && !box_seen) {
      const auto now = std::chrono::steady_clock::now();
      if (!dark(screen_pixel(640, 300))) dark_since = kNotDark;
      else if (dark_since == kNotDark) dark_since = now;
      else if (now - dark_since >= 250ms) box_seen = true;
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::string island = start("");
  const bool greeted = !island.empty() && eventually([&] { return geometry(island) == "720x520+280+0"; }, 30s) &&
                       eventually([&] { return greeting_drawn(island); }, 30s);
  watching = false;
  watcher.join();
  ASSERT_FALSE(island.empty()) << "no island window";
  ASSERT_TRUE(greeted) << "the island page never greeted: " << geometry(island);
  EXPECT_FALSE(box_seen) << "the window showed dark far outside the drawn island";
  ASSERT_TRUE(eventually([&] { return !greeting_drawn(island); }, 30s)) << "the greeting never ended";

  // Cut to the compact bar, drawn at 216,0, 288 x 32 in the window, with a compositor too (what the
  // page drew before stays in the window's transparent parts).
  EXPECT_TRUE(eventually([&] { return shape_extents(island) == "288x32+216+0"; }, 30s)) << shape_extents(island);
  // Inside the window but far from the bar: the desktop; also right below the bar and where the
  // greeting was drawn before, which the cut must have left.
  const std::vector<std::pair<int, int>> desktop{{640, 300}, {300, 480}, {640, 100}, {640, 40}, {500, 33}};
  for (const auto& [x, y] : desktop)
    EXPECT_TRUE(eventually([&] { return screen_pixel(x, y) == kRootColour; }, 30s))
        << "at " << x << "," << y << ": " << colour_text(screen_pixel(x, y));
  // The bar itself, near its top edge and in its middle: drawn dark, not the desktop.
  for (const auto& [x, y] : {std::pair{520, 3}, std::pair{560, 16}, std::pair{760, 24}})
    EXPECT_TRUE(eventually([&] { return dark(screen_pixel(x, y)); }, 30s))
        << "at " << x << "," << y << ": " << colour_text(screen_pixel(x, y));
  // The start's size was confirmed by the window's configure event, which the main loop handled
  // long before the page's greeting, drawn since, ended: a mismatch would be logged by now.
  EXPECT_EQ(log_text().find("window size mismatch"), std::string::npos) << log_text();
  if (const char* dir = std::getenv("NUBIX_SCREENSHOT_DIR"))
    capture(std::string("import -window root '") + dir + "/island-" + (composited ? "composited" : "shaped") + ".png'");
}

INSTANTIATE_TEST_SUITE_P(Compositor, IslandOverTheDesktop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithXcompmgr" : "Without"; });

}  // namespace
