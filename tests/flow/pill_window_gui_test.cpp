// The pill window's click-through under Xvfb (1280x800, no window manager): the real window of the
// program (pill_window_probe) at the bottom of the screen, 520x170 at (380, 626), with a stand-in
// page whose one drawn box is at (160, 100, 200, 50) in the window. The keeper lets the pointer
// through everywhere else: a click there reaches the desktop (seen by `xev` on the root window),
// a click on the box stays with the pill, and the page hears "pill-pointer" once at the start and
// then once per crossing. Under a compositor (xcompmgr) with the real pill page, after a dictation
// only the resting dash shows where the capsule sprang back from its open size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/island_page/x11_probe.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using namespace island_probe;

size_t count_lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

TEST(PillWindow, ClicksOutsideTheDrawnBoxReachTheWindowBelow) {
  test::TempEnv env;
  RootClicks root(env.root() / "xev.txt");
  const auto report = env.root() / "probe.txt";
  move_pointer(100, 100);  // away from the pill
  // xev listens once a click on the bare desktop shows up.
  ASSERT_TRUE(root.listening()) << "xev saw no click on the bare desktop";

  const char* probe = std::getenv("PILL_WINDOW_PROBE");
  ASSERT_NE(probe, nullptr);
  test::Running pill{spawn({probe, report.string()})};
  ASSERT_TRUE(eventually([&] { return count_lines(test::read_file(report), "shown") == 1; }, 60s))
      << test::read_file(report);
  // The keeper's first pass tells the page where the pointer is: away from the box.
  ASSERT_TRUE(eventually([&] { return count_lines(test::read_file(report), "pointer false") == 1; }, 30s))
      << test::read_file(report);

  // On the drawn box the pill takes the pointer.
  move_pointer(640, 750);
  ASSERT_TRUE(eventually([&] { return count_lines(test::read_file(report), "pointer true") == 1; }, 30s))
      << test::read_file(report);
  const std::string pill_window = window_under_pointer();
  EXPECT_NE(pill_window, "0");
  size_t before = root.presses().size();
  click();

  // Inside the window, away from the box: the click goes through to the desktop.
  move_pointer(400, 640);
  ASSERT_TRUE(eventually([&] { return count_lines(test::read_file(report), "pointer false") == 2; }, 30s))
      << test::read_file(report);
  EXPECT_TRUE(eventually([&] { return window_under_pointer() != pill_window; }, 30s));
  click();
  EXPECT_TRUE(eventually([&] { return root.presses().size() > before; }, 30s)) << "the click did not go through";
  if (!root.presses().empty()) EXPECT_EQ(root.presses().back(), "400,640");
  // The click on the box did not: the only new press is the one outside it.
  EXPECT_EQ(root.presses().size(), before + 1);

  // Back on the box: the pill takes the pointer again, told once.
  move_pointer(600, 740);
  EXPECT_TRUE(eventually([&] { return count_lines(test::read_file(report), "pointer true") == 2; }, 30s))
      << test::read_file(report);
  EXPECT_TRUE(eventually([&] { return window_under_pointer() == pill_window; }, 30s));
  EXPECT_EQ(count_lines(test::read_file(report), "pointer false"), 2u);
}

// The pill's place on the screen: the resting capsule (46 x 10) at the bottom centre of the window,
// inside its resting hot rectangle of 96 x 26 (the window's cut before it followed the capsule).
constexpr int kHotX = 380 + 212, kHotY = 626 + 144, kHotW = 96, kHotH = 26;
constexpr unsigned long kDesktop = 0x1E90FF;

// What shows in the hot rectangle besides the desktop: the box around it and its pixel count.
struct Drawn {
  int left = kHotW, top = kHotH, right = -1, bottom = -1, count = 0;
  std::string text() const {
    return std::to_string(count) + " px in x " + std::to_string(kHotX + left) + "…" + std::to_string(kHotX + right) + ", y " +
           std::to_string(kHotY + top) + "…" + std::to_string(kHotY + bottom);
  }
};

Drawn drawn_in_hot_rect() {
  Drawn d;
  const auto pixels = screen_pixels(kHotX, kHotY, kHotW, kHotH);
  if (pixels.size() != std::size_t(kHotW) * kHotH) return {0, 0, kHotW - 1, kHotH - 1, kHotW * kHotH};
  for (int y = 0; y < kHotH; ++y)
    for (int x = 0; x < kHotW; ++x) {
      const unsigned long c = pixels[std::size_t(y) * kHotW + x];
      const int dr = int((c >> 16) & 255) - 0x1E, dg = int((c >> 8) & 255) - 0x90, db = int(c & 255) - 0xFF;
      if (std::abs(dr) + std::abs(dg) + std::abs(db) < 12) continue;
      d.left = std::min(d.left, x), d.right = std::max(d.right, x), d.top = std::min(d.top, y), d.bottom = std::max(d.bottom, y);
      ++d.count;
    }
  return d;
}

TEST(PillWindow, AfterADictationUnderACompositorOnlyTheRestingDashShows) {
  ASSERT_TRUE(paint_root(kDesktop));
  test::Running compositor{spawn({"/usr/bin/env", "xcompmgr"})};
  ASSERT_TRUE(eventually(compositor_running, 10s)) << "xcompmgr did not take the screen";
  test::TempEnv env;
  const auto report = env.root() / "probe.txt";
  move_pointer(100, 100);  // away from the pill
  const char* probe = std::getenv("PILL_WINDOW_PROBE");
  ASSERT_NE(probe, nullptr);
  test::Running pill{spawn({probe, report.string(), "dictate"})};
  ASSERT_TRUE(eventually([&] { return count_lines(test::read_file(report), "dictated") == 1; }, 60s))
      << test::read_file(report);
  // The capsule's earlier sizes stayed around it in the window's picture (nested outlines filling
  // the hot rectangle, for good); only the dash itself may show once it rests, a 46 x 10 capsule.
  Drawn d;
  const bool dash_only = eventually(
      [&] {
        d = drawn_in_hot_rect();
        return d.count > 0 && d.right - d.left + 1 <= 47 && d.bottom - d.top + 1 <= 11;
      },
      30s);
  EXPECT_TRUE(dash_only) << "around the resting dash: " << d.text() << "\n" << test::read_file(report);
  EXPECT_GE(d.count, 46 * 10 / 2) << "the dash does not show: " << d.text();

  // The resting hot rectangle still catches the pointer beside the dash: the toolbar opens.
  move_pointer(kHotX + 8, kHotY + kHotH - 6);
  EXPECT_TRUE(eventually([&] { return count_lines(test::read_file(report), "hover true") == 1; }, 30s))
      << test::read_file(report);
}

}  // namespace
