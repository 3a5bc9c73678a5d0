// The settings hub in the real nubix under Xvfb: `nubix --page general` as a second start shows
// the hub on its General page (read from a screenshot: the black sidebar, the panel, the General
// page's grey hero with its white title), and an auto-close entry typed with the keyboard reaches
// settings.json clamped to 5 seconds.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using test::capture, test::Running, test::spawn, test::wait_exit;
constexpr auto& eventually = test::eventually_slowly;

constexpr auto kHubSize = "1100x720";

// The id of the visible window titled "Nubix" with the hub's size.
std::optional<std::string> find_hub() {
  std::istringstream ids(capture("xdotool search --onlyvisible --name '^Nubix$' 2>/dev/null"));
  for (std::string id; ids >> id;) {
    const std::string geo = capture("xdotool getwindowgeometry " + id + " 2>/dev/null");
    if (geo.find(std::string("Geometry: ") + kHubSize) != std::string::npos) return id;
  }
  return std::nullopt;
}

// Average colour (0…255 per channel) and the brightest grey (0…255) of a rectangle of a screenshot.
struct Patch {
  std::array<double, 3> mean{-1, -1, -1};
  double brightest = -1;
};

Patch patch(const std::filesystem::path& shot, int x, int y, int w, int h) {
  const std::string crop = "'" + shot.string() + "' -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                           std::to_string(x) + "+" + std::to_string(y) + " +repage ";
  Patch p;
  std::istringstream(capture("convert " + crop + "-resize 1x1! -format '%[fx:255*r] %[fx:255*g] %[fx:255*b]' info:")) >>
      p.mean[0] >> p.mean[1] >> p.mean[2];
  std::istringstream(capture("convert " + crop + "-colorspace gray -format '%[fx:255*maxima]' info:")) >> p.brightest;
  return p;
}

TEST(HubPage, ASecondStartWithPageGeneralShowsTheHubAndAnAutoCloseChangeIsSaved) {
  test::TempEnv env;
  const auto settings = env.roaming() / "Nubix" / "settings.json";
  // Started at login, so the hub does not open at launch.
  Running primary{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(primary.pid, 0);
  ASSERT_TRUE(eventually([] { return capture("xdotool search --onlyvisible --name '^Nubix$' 2>/dev/null").size() > 0; }, 30s))
      << "nubix shows no window";
  ASSERT_FALSE(find_hub().has_value()) << "the hub opened at a start at login";

  const pid_t second = spawn({test::nubix_program(), "--page", "general"});
  EXPECT_EQ(wait_exit(second, 15s), 0);
  std::string hub;
  ASSERT_TRUE(eventually(
      [&] {
        auto id = find_hub();
        if (id) hub = *id;
        return id.has_value();
      },
      15s))
      << "the hub was not shown";

  // What the user sees: a black sidebar, the panel, and the General page's grey hero with its
  // white title (the dictation page, shown by default, has an orange one).
  const auto shot = std::filesystem::path(std::getenv("NUBIX_BINARY_DIR")) / "tests" / "hub_page" / "general.png";
  std::filesystem::create_directories(shot.parent_path());
  Patch sidebar, panel, hero;
  const bool drawn = eventually(
      [&] {
        capture("import -window " + hub + " '" + shot.string() + "' 2>/dev/null");
        sidebar = patch(shot, 2, 300, 8, 100);
        panel = patch(shot, 244, 300, 14, 200);
        hero = patch(shot, 262, 30, 420, 90);
        return hero.brightest > 200 && hero.mean[0] > panel.mean[0] + 2;
      },
      30s);
  EXPECT_TRUE(drawn) << "the General page's hero is not drawn; see " << shot;
  for (double c : sidebar.mean) EXPECT_LT(c, 6) << "the sidebar is not black; see " << shot;
  EXPECT_NEAR(panel.mean[0], 0x0e, 6) << shot;
  EXPECT_NEAR(panel.mean[2], 0x11, 6) << shot;
  EXPECT_LT(std::abs(hero.mean[0] - hero.mean[2]), 12) << "the hero is tinted like another page's; see " << shot;

  // Keyboard: the sixteen pages of the sidebar, then Sound, its volume, the two sound buttons,
  // Open on hover and Show clock come before the auto-close field. 3 is below the least: 5 is saved.
  capture("xdotool windowfocus --sync " + hub + " 2>/dev/null");
  capture("xdotool key --window " + hub + " --delay 40 " + [] {
    std::string tabs;
    for (int i = 0; i < 23; ++i) tabs += "Tab ";
    return tabs;
  }() + "ctrl+a 3 Tab");
  EXPECT_TRUE(eventually([&] { return test::read_file(settings).find("\"autoCloseInterval\": 5") != std::string::npos ||
                                      test::read_file(settings).find("\"autoCloseInterval\":5") != std::string::npos; },
                         15s))
      << test::read_file(settings);
}

}  // namespace
