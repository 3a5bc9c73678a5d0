// Holding and dropping the desktop pet, and the pet thread, over a fake window host with real flight
// threads; the pet thread's tick is driven by hand, then once for real.
#include <gtest/gtest.h>

#include <thread>

#include "app/island/desktop_flights.h"
#include "app/island/desktop_hold.h"
#include "app/island/desktop_thread.h"
#include "tests/island/pet_rig.h"

namespace {

using test::PetRig;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A work area that leaves a 40-pixel panel at the bottom; the island's home zone is x 600..1320,
// y 0..320 (the collapsed island's window at (600, 0), 720 wide).
void with_panel(PetRig& rig) { rig.host->monitor_list[0].work = WorkArea{0, 0, 1920, 1040}; }

// Drops the pet thread hands over run on threads the test joins.
struct Tasks {
  std::vector<std::thread> running;
  DesktopTaskRunner runner() {
    return [this](std::function<void()> task) { running.emplace_back(std::move(task)); };
  }
  void join() {
    for (auto& t : running) t.join();
    running.clear();
  }
  ~Tasks() { join(); }
};

void settle_at(PetRig& rig, double x, double y) {
  show_mochi(*rig.pet, x, y);
  {
    std::lock_guard lock(rig.pet->state_mutex);
    rig.pet->state.settled = true;
  }
  apply_mochi_mode(*rig.pet);
}

TEST(DesktopHold, PickUpOnlyFromHomeAndCentredOnThePointer) {
  PetRig rig;
  rig.host->point({900, 100}, true);
  EXPECT_TRUE(desktop_mochi_pick_up(*rig.pet, 0, 0));
  EXPECT_EQ(rig.host->pet().x, 840);
  EXPECT_EQ(rig.host->pet().y, 40);
  const DesktopState s = rig.pet->read_state();
  EXPECT_EQ(s.grab, std::optional<bool>(false));
  EXPECT_EQ(s.grab_x, 60);
  EXPECT_TRUE(rig.host->pet_ignores_pointer());
  EXPECT_TRUE(rig.pet->tracking.pointer_tracking_on());
  // Already out: no second pick-up.
  EXPECT_FALSE(desktop_mochi_pick_up(*rig.pet, 0, 0));

  PetRig off(DesktopPetMode::off);
  EXPECT_FALSE(desktop_mochi_pick_up(*off.pet, 0, 0));
  PetRig no_pointer;
  EXPECT_FALSE(desktop_mochi_pick_up(*no_pointer.pet, 0, 0));
  EXPECT_FALSE(no_pointer.pet->read_state().shown);
}

TEST(DesktopHold, DragBeginOnlyOnASettledPetThatNobodyHolds) {
  PetRig rig;
  rig.host->point({1530, 830}, true);
  show_mochi(*rig.pet, 1500, 800);  // flying: shown but not settled
  EXPECT_EQ(desktop_mochi_drag_begin(*rig.pet), Json(nullptr));
  settle_at(rig, 1500, 800);
  const uint64_t flights = rig.pet->flight_counter.load();
  EXPECT_EQ(desktop_mochi_drag_begin(*rig.pet).dump(), "[1500.0,800.0]");
  EXPECT_GT(rig.pet->flight_counter.load(), flights);
  const DesktopState s = rig.pet->read_state();
  EXPECT_EQ(s.grab, std::optional<bool>(true));
  EXPECT_EQ(s.grab_x, 30);
  EXPECT_EQ(s.grab_y, 30);
  EXPECT_FALSE(rig.host->pet_ignores_pointer());  // held: the whole window takes the pointer
  EXPECT_EQ(desktop_mochi_drag_begin(*rig.pet), Json(nullptr));  // another hold
}

TEST(DesktopHold, ADropPastTheWorkAreaSnapsInsideAndSavesAfterTheSnap) {
  PetRig rig;
  with_panel(rig);
  rig.host->point({1870, 500}, true);
  ASSERT_TRUE(desktop_mochi_pick_up(*rig.pet, 0, 0));
  const size_t before = rig.host->path.size();
  drop_mochi(rig.pet, 1810, 440, false);  // 10 pixels past the right edge of the work area
  EXPECT_EQ(rig.host->pet().x, 1776);      // 24 inside
  EXPECT_EQ(rig.host->pet().y, 440);
  int least = INT32_MAX;
  for (size_t i = before; i < rig.host->path.size(); ++i) least = std::min(least, rig.host->path[i].x);
  EXPECT_LT(least, 1776);  // the overshooting curve went past the spot and came back
  EXPECT_EQ(rig.saved()["spot"], (Json{{"x", 1776.0}, {"y", 440.0}, {"space", "screen"}}));
  EXPECT_EQ(rig.saved()["onDesktop"], true);
  const auto dropped = rig.host->events_named("desktop-mochi-dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].label, "island");
  EXPECT_EQ(dropped[0].payload.dump(), R"({"from":"island","home":false})");
  const DesktopState s = rig.pet->read_state();
  EXPECT_TRUE(s.settled);
  EXPECT_FALSE(s.grab);

  // Well inside: saved at once, no flight.
  const size_t moves = rig.host->path.size();
  drop_mochi(rig.pet, 700, 600, true);
  EXPECT_EQ(rig.host->path.size(), moves);
  EXPECT_EQ(rig.saved()["spot"]["x"], 700.0);
}

TEST(DesktopHold, DropsInTheHomeZone) {
  PetRig rig;
  rig.host->point({900, 100}, true);
  ASSERT_TRUE(desktop_mochi_pick_up(*rig.pet, 0, 0));
  drop_mochi(rig.pet, 840, 150, false);
  EXPECT_EQ(rig.host->pet().x, kMochiParked);  // home at once
  EXPECT_FALSE(rig.pet->read_state().shown);
  EXPECT_EQ(rig.host->events_named("desktop-mochi-dropped").back().payload.dump(), R"({"from":"island","home":true})");

  settle_at(rig, 1500, 800);
  rig.host->point({1530, 830}, true);
  ASSERT_TRUE(desktop_mochi_drag_begin(*rig.pet).is_array());
  move_mochi_window(*rig.pet, 1200, 199);  // where the hold brought it
  drop_mochi(rig.pet, 1200, 199, true);     // centre (1260, 259): the zone's bottom-right corner
  EXPECT_EQ(rig.host->pet().x, 1200);  // stays visible until the island page flies it home
  const DesktopState s = rig.pet->read_state();
  EXPECT_TRUE(s.shown);
  EXPECT_FALSE(s.settled);
  EXPECT_FALSE(s.grab);
  EXPECT_EQ(rig.host->events_named("desktop-mochi-dropped").back().payload.dump(), R"({"from":"desktop","home":true})");
  EXPECT_TRUE(desktop_mochi_fly_home(rig.pet, true));
  EXPECT_EQ(rig.host->pet().x, kMochiParked);

  // Just outside the zone (centre x 1320) it stays on the desktop.
  settle_at(rig, 1500, 800);
  ASSERT_TRUE(desktop_mochi_drag_begin(*rig.pet).is_array());
  drop_mochi(rig.pet, 1260, 199, true);
  EXPECT_EQ(rig.host->events_named("desktop-mochi-dropped").back().payload.dump(), R"({"from":"desktop","home":false})");
}

TEST(DesktopHold, ADragDuringTheSnapCutsItAndKeepsOnlyTheSpot) {
  PetRig rig;
  with_panel(rig);
  rig.pet->flight_ms = 450;
  settle_at(rig, 1500, 800);
  rig.host->point({1530, 830}, true);
  ASSERT_TRUE(desktop_mochi_drag_begin(*rig.pet).is_array());
  move_mochi_window(*rig.pet, 1850, 990);  // where the hold let go, past the work area
  std::thread drop([&] { drop_mochi(rig.pet, 1850, 990, true); });
  // The snap runs for 250 ms; the new drag starts as soon as its first step moved the pet.
  ASSERT_TRUE(test::eventually([&] { return rig.host->pet().x != 1500 && rig.host->pet().x != 1850; }));
  rig.host->point({1800, 950}, true);
  const Json begun = desktop_mochi_drag_begin(*rig.pet);
  drop.join();
  ASSERT_TRUE(begun.is_array());
  EXPECT_TRUE(contains(rig.log(), "desktop Nubix: the snap after a drop was cut by another move — spot kept, "
                                  "home/desktop left to it"));
  EXPECT_EQ(rig.saved()["spot"], (Json{{"x", 1776.0}, {"y", 896.0}, {"space", "screen"}}));
  EXPECT_EQ(rig.saved()["onDesktop"], false);  // untouched
  // The new drag goes on from where the snap stopped.
  EXPECT_LT(rig.host->pet().x, 1850);
  EXPECT_GT(rig.host->pet().x, 1776 - 10);
  EXPECT_EQ(rig.pet->read_state().grab, std::optional<bool>(true));
}

TEST(DesktopHold, ThePageDrivenFormsDoNothingInModePoll) {
  PetRig rig;
  settle_at(rig, 1500, 800);
  const size_t moves = rig.host->path.size();
  desktop_mochi_drag_move(*rig.pet, 10, 10);
  desktop_mochi_drag_end(rig.pet, 10, 10);
  desktop_mochi_carry(*rig.pet, 10, 10);
  desktop_mochi_carry_end(rig.pet, 10, 10);
  EXPECT_EQ(rig.host->path.size(), moves);
  EXPECT_TRUE(rig.host->events_named("desktop-mochi-dropped").empty());

  PetRig window(DesktopPetMode::window);
  settle_at(window, 1500, 800);
  ASSERT_TRUE(desktop_mochi_drag_begin(*window.pet).is_array());
  desktop_mochi_drag_move(*window.pet, 1000, 700);
  EXPECT_EQ(window.host->pet().x, 1000);
  desktop_mochi_drag_end(window.pet, 1010, 710);
  EXPECT_EQ(window.saved()["spot"]["x"], 1010.0);
  EXPECT_EQ(window.host->events_named("desktop-mochi-dropped").back().payload.dump(),
            R"({"from":"desktop","home":false})");
}

TEST(DesktopPetThread, TheHitCircleTakesThePointerAndMovesAreReportedFromOnePixel) {
  PetRig rig;
  Tasks tasks;
  DesktopPetTicker ticker(rig.pet, tasks.runner());
  settle_at(rig, 1000, 500);  // centre (1060, 560)
  struct Step {
    PhysPoint at;
    bool passes;
    bool reported;
  };
  const Step steps[] = {
      {{1080, 560}, false, true},  // 20 right of the centre: inside
      {{1090, 560}, true, true},   // 30 right: outside
      {{1090, 560}, true, false},  // still: nothing new
      {{1060, 588}, false, true},  // 28 down: inside the 28.8 radius
      {{1060, 589}, true, true},
  };
  int cursors = 0;
  for (const Step& s : steps) {
    rig.host->point(s.at, false);
    ticker.tick();
    SCOPED_TRACE(std::to_string(s.at.x) + "," + std::to_string(s.at.y));
    EXPECT_EQ(rig.host->pet_ignores_pointer(), s.passes);
    if (s.reported) ++cursors;
    EXPECT_EQ(rig.host->events_named("desktop-cursor").size(), size_t(cursors));
  }
  EXPECT_EQ(rig.host->events_named("desktop-cursor").back().payload.dump(), R"({"x":60.0,"y":89.0})");
  const int requests = rig.host->ignore_count();
  ticker.tick();
  EXPECT_EQ(rig.host->ignore_count(), requests);  // the flag is asked for only when it changes
}

TEST(DesktopPetThread, AHeldPetStopsAtTheDisplaysEdgeAndTheReleaseDropsIt) {
  PetRig rig;
  with_panel(rig);
  rig.host->monitor_list.push_back({std::string("Second"), 1280, 1024, 1920, 0, 1.0});
  Tasks tasks;
  DesktopPetTicker ticker(rig.pet, tasks.runner());
  rig.host->point({1000, 500}, true);
  ASSERT_TRUE(desktop_mochi_pick_up(*rig.pet, 0, 0));
  rig.host->point({1915, 1075}, true);
  ticker.tick();
  EXPECT_EQ(rig.host->pet().x, 1800);  // the display's full width minus the pet
  EXPECT_EQ(rig.host->pet().y, 960);
  // Onto the second display: it follows and is clamped there.
  rig.host->point({1925, 100}, true);
  ticker.tick();
  EXPECT_EQ(rig.host->pet().x, 1920);
  EXPECT_EQ(rig.host->pet().y, 40);
  rig.host->point({1915, 1075}, true);
  ticker.tick();
  // Let go (over any program): the hold ends and the drop snaps into the work area.
  rig.host->point({1915, 1075}, false);
  ticker.tick();
  EXPECT_FALSE(rig.pet->read_state().grab);
  tasks.join();
  EXPECT_EQ(rig.host->pet().x, 1776);
  EXPECT_EQ(rig.host->pet().y, 896);
  EXPECT_EQ(rig.saved()["spot"], (Json{{"x", 1776.0}, {"y", 896.0}, {"space", "screen"}}));
  EXPECT_EQ(rig.host->events_named("desktop-mochi-dropped").back().payload.dump(), R"({"from":"island","home":false})");
}

TEST(DesktopPetThread, TheThreadFollowsAHoldAndSleepsWhileNothingNeedsThePointer) {
  PetRig rig;
  std::vector<std::thread> drops;
  std::mutex drops_mutex;
  DesktopPetTicker ticker(rig.pet, [&](std::function<void()> task) {
    std::lock_guard lock(drops_mutex);
    drops.emplace_back(std::move(task));
  });
  std::jthread thread([&](std::stop_token stop) { desktop_pet_thread(stop, ticker, *rig.pet); });
  rig.host->point({1000, 500}, true);
  ASSERT_TRUE(desktop_mochi_pick_up(*rig.pet, 0, 0));
  rig.host->point({1300, 700}, true);
  EXPECT_TRUE(test::eventually([&] { return rig.host->pet().x == 1240 && rig.host->pet().y == 640; }));
  rig.host->point({1300, 700}, false);
  EXPECT_TRUE(test::eventually([&] { return !rig.host->events_named("desktop-mochi-dropped").empty(); }));
  EXPECT_EQ(rig.saved()["spot"], (Json{{"x", 1240.0}, {"y", 640.0}, {"space", "screen"}}));
  // Settled and awake it hovers; asleep the flag goes off and it waits; woken, it reports again.
  EXPECT_TRUE(test::eventually([&] { return !rig.host->events_named("desktop-cursor").empty(); }));
  desktop_mochi_set_asleep(*rig.pet, true);
  EXPECT_FALSE(rig.pet->tracking.pointer_tracking_on());
  rig.host->point({1250, 650}, false);
  desktop_mochi_set_asleep(*rig.pet, false);
  EXPECT_TRUE(test::eventually([&] {
    auto cursors = rig.host->events_named("desktop-cursor");
    return cursors.back().payload == Json{{"x", 10.0}, {"y", 10.0}};
  }));
  thread.request_stop();
  thread.join();
  std::lock_guard lock(drops_mutex);
  for (auto& t : drops) t.join();
}

}  // namespace
