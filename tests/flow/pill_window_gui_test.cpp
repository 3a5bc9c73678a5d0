// The pill window's click-through under Xvfb (1280x800, no window manager): the real window of the
// program (pill_window_probe) at the bottom of the screen, 520x170 at (380, 626), with a stand-in
// page whose one drawn box is at (160, 100, 200, 50) in the window. The keeper lets the pointer
// through everywhere else: a click there reaches the desktop (seen by `xev` on the root window),
// a click on the box stays with the pill, and the page hears "pill-pointer" once at the start and
// then once per crossing.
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

}  // namespace
