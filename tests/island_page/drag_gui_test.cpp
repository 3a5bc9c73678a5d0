// Drags on the real program under Xvfb (1280x800): the compact island pulled from the top centre to
// the left edge glides there and lands for good, and the mascot pulled out of the island becomes
// the desktop pet where it is let go. xdotool moves the real pointer with the button held.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/foundation/json.h"
#include "tests/island_page/x11_probe.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using namespace island_probe;

// Moves the pointer from (x0,y0) to (x1,y1) in a few steps, as a hand does.
void glide_pointer(int x0, int y0, int x1, int y1) {
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) move_pointer(x0 + (x1 - x0) * i / kSteps, y0 + (y1 - y0) * i / kSteps);
}

class Drags : public ::testing::Test {
 protected:
  void SetUp() override { move_pointer(100, 700); }

  // Starts nubix as at login and waits until its greeting (640 x 150 at the top centre, taking the
  // pointer at (640,100)) came and gave way to the compact bar (288 x 32 at the top centre): once
  // (470,16), left of the bar, passes through, the shrink is over and the mascot sits at its place
  // in the bar. Pressed any earlier, a slow machine may find the mascot still on its way there.
  std::string start_compact(const std::string& settings_json) {
    test::write_file(settings_path(), settings_json);
    nubix.pid = spawn({test::nubix_program(), "--autostart"});
    std::string island = await_island();
    if (island.empty()) return island;
    const bool greeted = eventually([&] { return window_under_nudged_pointer(640, 100) == island; }, 40s) &&
                         eventually([&] { return window_under_nudged_pointer(640, 100) != island; }, 40s) &&
                         eventually([&] { return window_under_nudged_pointer(470, 16) != island; }, 40s);
    return greeted ? island : std::string();
  }

  std::filesystem::path settings_path() const { return env.roaming() / "Nubix" / "settings.json"; }
  Json saved() const {
    const Json all = Json::parse(test::read_file(settings_path()), nullptr, false);
    return all.is_object() ? all : Json::object();
  }
  std::string log_text() const { return test::read_file(env.local() / "Nubix" / "nubix.log"); }

  test::TempEnv env;
  test::Running nubix;
};

TEST_F(Drags, TheIslandDraggedToTheLeftEdgeLandsThere) {
  const std::string island = start_compact("{}");
  ASSERT_FALSE(island.empty()) << "no compact island; log:\n" << log_text();
  ASSERT_EQ(geometry(island), "720x520+280+0");
  // Pressed on the bar and pulled: once the page asked for the drag the window follows the pointer.
  ASSERT_TRUE(eventually([&] { return window_under_nudged_pointer(650, 16) == island; }, 30s));
  press();
  move_pointer(654, 16);
  int nudge = 0;
  ASSERT_TRUE(eventually(
      [&] {
        move_pointer(700 + (++nudge % 2), 16);
        return !geometry(island).starts_with("720x520+280+");
      },
      10s))
      << geometry(island);
  glide_pointer(700, 16, 40, 400);
  // The grab point stays under the pointer: the window's top is 16 px above it.
  ASSERT_TRUE(eventually([&] { return geometry(island).ends_with("+384"); }, 30s)) << geometry(island);
  release();
  EXPECT_TRUE(eventually([&] { return log_text().find("island dragged to edge-left (top 384)\n") != std::string::npos; },
                         10s))
      << log_text();
  EXPECT_TRUE(eventually([&] { return saved().value("side", "") == "edge-left"; }, 30s)) << saved().dump();
  EXPECT_EQ(saved().value("sideY", 0.0), 384.0) << saved().dump();
  EXPECT_TRUE(eventually([&] { return geometry(island) == "720x520+0+280"; }, 30s)) << geometry(island);
}

TEST_F(Drags, TheMascotPulledOutOfTheIslandIsDroppedOnTheDesktop) {
  const std::string island = start_compact("{}");
  ASSERT_FALSE(island.empty()) << "no compact island; log:\n" << log_text();
  std::string pet = await_island({"120x120"}, 10s);
  ASSERT_FALSE(pet.empty());
  // Pressed on the mascot (the window takes the pointer there once the island thread saw it) and
  // pulled: the pet shows up centred under the pointer and follows it.
  ASSERT_TRUE(eventually([&] { return window_under_nudged_pointer(536, 16) == island; }, 30s));
  press();
  move_pointer(540, 16);
  move_pointer(546, 90);
  ASSERT_TRUE(eventually([&] { return geometry(pet) == "120x120+486+30"; }, 30s)) << geometry(pet) << log_text();
  glide_pointer(546, 90, 600, 400);
  ASSERT_TRUE(eventually([&] { return geometry(pet) == "120x120+540+340"; }, 30s)) << geometry(pet);
  release();
  EXPECT_TRUE(eventually(
      [&] {
        const Json pet_pref = saved().value("desktopMochi", Json::object());
        return pet_pref.value("onDesktop", false) && pet_pref.contains("spot") && pet_pref["spot"].is_object() &&
               pet_pref["spot"].value("x", 0.0) == 540.0 && pet_pref["spot"].value("y", 0.0) == 340.0;
      },
      10s))
      << saved().dump() << "\n" << log_text();
  EXPECT_EQ(geometry(pet), "120x120+540+340");
}

}  // namespace
