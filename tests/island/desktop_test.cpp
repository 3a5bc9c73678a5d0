// The desktop pet's state, window operations, geometry and flights over a fake window host, with
// real flight threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "app/foundation/paths.h"
#include "app/foundation/settings_live.h"
#include "app/island/desktop.h"
#include "app/island/desktop_flights.h"
#include "app/island/desktop_geometry.h"
#include "tests/island/pet_rig.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using test::LockedHost;
using test::PetRig;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ---- the state applied to the window

TEST(DesktopPet, ApplyMochiModeFollowsTheFiveSituations) {
  // The first four fields are the situation put into the state. The rest is what must follow:
  // whether the pointer is tracked, whether it passes through the window, and the level asked for
  // in window mode.
  struct Row {
    const char* name;
    bool shown, settled, asleep;
    std::optional<bool> grab;
    bool track;
    std::optional<bool> pass;  // none: kept (and click_through cleared)
    int level;
  };
  // An empty grab means nobody holds the pet, false that it was picked up from the island, true
  // that it was grabbed on the desktop. Only the last makes the held window take the pointer, and
  // it goes with level 2 rather than 0.
  const Row rows[] = {
      {"home", false, false, false, std::nullopt, false, true, 0},
      {"flying", true, false, false, std::nullopt, false, true, 0},
      {"asleep on the desktop", true, true, true, std::nullopt, false, false, 2},
      {"awake on the desktop", true, true, false, std::nullopt, true, std::nullopt, 2},
      {"held from the island", true, false, false, false, true, true, 0},
      {"held on the desktop", true, false, false, true, true, false, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PetRig poll;
    // The flag starts as the opposite of what the row expects, so a call that never reaches the
    // window shows up. In the row without an expected value it starts true and has to stay true.
    poll.host->windows["mochi"].ignore_pointer = r.pass ? !*r.pass : true;  // a value to change or keep
    poll.pet->state = DesktopState{.grab = r.grab, .shown = r.shown, .settled = r.settled, .asleep = r.asleep,
                                   .click_through = true};
    apply_mochi_mode(*poll.pet);
    EXPECT_EQ(poll.pet->tracking.pointer_tracking_on(), r.track);
    EXPECT_EQ(poll.pet->state.click_through, r.pass);
    if (r.pass) EXPECT_EQ(poll.host->pet_ignores_pointer(), *r.pass);
    else EXPECT_TRUE(poll.host->pet_ignores_pointer());  // untouched: the pet thread sets it next

    PetRig window(DesktopPetMode::window);
    // Window mode gets the same situation, but there the result is exactly one level request and
    // no change to pointer tracking, even in the rows where poll mode turns it on.
    window.pet->state = poll.pet->state;
    window.pet->state.enlarged = false;
    apply_mochi_mode(*window.pet);
    ASSERT_EQ(window.levels.size(), 1u);
    EXPECT_EQ(window.levels[0], r.level);
    EXPECT_FALSE(window.pet->tracking.pointer_tracking_on());  // not this mode's business
  }
  // Enlarging changes the level: this held pet in layer mode asks for 1, while the table's pet
  // held on the desktop, not enlarged, asks for 2 in window mode.
  PetRig layer(DesktopPetMode::layer);
  layer.pet->state = DesktopState{.grab = true, .shown = true, .enlarged = true};
  apply_mochi_mode(*layer.pet);
  EXPECT_EQ(layer.levels, std::vector<int>{1});
}

TEST(DesktopPet, SetAsleepTouchesTheWindowOnlyOnAChange) {
  PetRig rig;
  // The state is written directly, without applying it, so the request count still stands at 0
  // when the first call is made.
  rig.pet->state = DesktopState{.shown = true, .settled = true};
  desktop_mochi_set_asleep(*rig.pet, false);
  EXPECT_EQ(rig.host->ignore_requests, 0);
  desktop_mochi_set_asleep(*rig.pet, true);
  EXPECT_EQ(rig.host->ignore_requests, 1);
  EXPECT_FALSE(rig.host->pet_ignores_pointer());  // asleep: the whole window takes the pointer
  desktop_mochi_set_asleep(*rig.pet, true);
  EXPECT_EQ(rig.host->ignore_requests, 1);
}

TEST(DesktopPet, InfoReportsTheSavedPreferenceButNeverInModeOff) {
  PetRig rig;
  EXPECT_EQ(desktop_mochi_info(DesktopPetMode::poll), (Json{{"mode", "poll"}, {"onDesktop", false}}));
  rig.save_spot(10, 20, "screen");
  EXPECT_EQ(desktop_mochi_info(DesktopPetMode::poll), (Json{{"mode", "poll"}, {"onDesktop", true}}));
  EXPECT_EQ(desktop_mochi_info(DesktopPetMode::layer)["mode"], "layer");
  // The saved preference is still true here from the spot stored above; mode off overrides it in
  // the answer.
  EXPECT_EQ(desktop_mochi_info(DesktopPetMode::off).dump(), R"({"mode":"off","onDesktop":false})");
}

TEST(DesktopPet, ARecordOnItsWayIsWaitedForAndANoneIsAnsweredAtOnce) {
  // Collects the answers in the order they arrive, so its size tells whether a callback ran at
  // once or was kept for later.
  std::vector<std::shared_ptr<Desktop>> seen;
  auto ask = [&] { when_desktop_pet_known([&](std::shared_ptr<Desktop> pet) { seen.push_back(std::move(pet)); }); };
  // The record is process-wide. Registering none first gives a known start whatever ran before,
  // and the same call at the end keeps this rig's pet from reaching later tests.
  register_desktop_pet(nullptr);
  ask();  // nothing on its way: answered with no record
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], nullptr);

  // From here until the next registration a question is queued. The two asked below leave the
  // count at 1, and registering the pet answers both, which makes it 3.
  expect_desktop_pet();
  ask();
  ask();
  EXPECT_EQ(seen.size(), 1u) << "the answers wait for the record";
  PetRig rig;
  register_desktop_pet(rig.pet);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], rig.pet);
  EXPECT_EQ(seen[2], rig.pet);
  ask();  // registered: at once
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], rig.pet);
  register_desktop_pet(nullptr);
}

// Window coordinates are 32-bit integers, and converting a double that is NaN or out of range to
// one is undefined in C++, so such values must be handled before the cast.
TEST(DesktopPet, MovesRoundAndSaturateAndNaNGoesToZero) {
  PetRig rig;
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double x, y;
    int32_t wx, wy;
  };
  for (const Row& r : {Row{10.4, 10.6, 10, 11}, Row{std::nan(""), -5, 0, -5}, Row{1e12, -1e12, INT32_MAX, INT32_MIN},
                       Row{inf, -inf, INT32_MAX, INT32_MIN}}) {
    move_mochi_window(*rig.pet, r.x, r.y);
    EXPECT_EQ(rig.host->pet().x, r.wx) << r.x;
    EXPECT_EQ(rig.host->pet().y, r.wy) << r.y;
  }
  EXPECT_EQ(rig.pet->state.x, inf);  // the state keeps what it was given
}

TEST(DesktopPet, ShowAndHideMoveTheWindowAndTellThePage) {
  PetRig rig;
  show_mochi(*rig.pet, 300, 200);
  EXPECT_EQ(rig.host->pet().x, 300);
  EXPECT_TRUE(rig.pet->state.shown);
  EXPECT_TRUE(rig.host->pet_ignores_pointer());  // not settled yet: the pointer passes
  // Set by hand so that hiding has all three flags to clear, not just the one that showing has
  // set.
  rig.pet->state.settled = true;
  rig.pet->state.asleep = true;
  const uint64_t before = rig.pet->flight_counter.load();
  hide_mochi(*rig.pet);
  // The raised counter is what tells a flight in progress that it has been overtaken; without it
  // the next step would pull the window back from its parking place.
  EXPECT_EQ(rig.pet->flight_counter.load(), before + 1);
  EXPECT_EQ(rig.host->pet().x, kMochiParked);
  EXPECT_EQ(rig.host->pet().y, kMochiParked);
  EXPECT_FALSE(rig.pet->state.shown || rig.pet->state.settled || rig.pet->state.asleep);
  // Showing asks for normal memory use and hiding for low, one request each and in that order.
  EXPECT_EQ(rig.memory_low, (std::vector<bool>{false, true}));
  auto visible = rig.host->events_named("desktop-visible");
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].label, "mochi");
  EXPECT_EQ(visible[0].payload, true);
  EXPECT_EQ(visible[1].payload, false);
}

TEST(DesktopPet, WithoutTheWindowOnlyTheStateChanges) {
  PetRig rig;
  // Stands for a pet window that does not exist. Showing still records the position and the shown
  // flag, whereas a flight out reports failure.
  rig.host->windows.erase("mochi");
  show_mochi(*rig.pet, 5, 6);
  EXPECT_TRUE(rig.pet->state.shown);
  EXPECT_EQ(rig.pet->state.x, 5);
  EXPECT_FALSE(desktop_mochi_fly_out(rig.pet, true));
}

// A spot carries the space it was measured in: window mode stores "screen", layer mode "layer".
// Going home only clears the preference, so the coordinates of the last save remain.
TEST(DesktopPet, SavingTheSpotUsesTheModesSpaceAndBroadcastsNothing) {
  PetRig rig;
  save_desktop_pref(DesktopPetMode::window, 12, 34);
  EXPECT_EQ(rig.saved()["onDesktop"], true);
  EXPECT_EQ(rig.saved()["spot"]["x"], 12.0);
  EXPECT_EQ(rig.saved()["spot"]["space"], "screen");
  save_desktop_pref(DesktopPetMode::layer, 1, 2);
  EXPECT_EQ(settings_snapshot().desktopMochi.spot->space, "layer");
  save_desktop_home();
  EXPECT_FALSE(settings_snapshot().desktopMochi.onDesktop);
  EXPECT_EQ(settings_snapshot().desktopMochi.spot->x, 1);  // the spot is kept
}

// ---- geometry

TEST(DesktopGeometry, DisplayForPointTakesHoldersThenTheNearestCentre) {
  // Each area lists the full display first, then its work area, then the scale. The first display
  // here has a work area 40 pixels shorter than itself, which plays no part in picking a display.
  const std::vector<DisplayArea> two = {{0, 0, 1920, 1080, 0, 0, 1920, 1040, 1}, {1920, 0, 1280, 1024, 1920, 0, 1280, 1024, 1}};
  const std::vector<DisplayArea> apart = {{0, 0, 100, 100, 0, 0, 100, 100, 1}, {300, 0, 100, 100, 300, 0, 100, 100, 1}};
  struct Row {
    const char* name;
    // A reference, so the lists have to outlive the rows; that is why the empty one is a named
    // variable declared before the table.
    const std::vector<DisplayArea>& areas;
    double x, y;
    std::optional<double> want_x;
  };
  const std::vector<DisplayArea> none;
  const Row rows[] = {
      {"inside the first", two, 10, 10, 0},
      {"the right edge belongs to the neighbour", two, 1920, 10, 1920},
      {"the bottom edge is outside", two, 100, 1080, 0},
      {"left of everything: the nearest centre", two, -500, 500, 0},
      {"below the second: the nearest centre", two, 2600, 3000, 1920},
      {"between two at equal distance: the first", apart, 200, 50, 0},
      {"nothing listed", none, 0, 0, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A display owns its left and top edges but not its right and bottom ones, so x 1920 goes to
    // the second. For (2600, 3000) the first centre is nearer in height by 28 pixels, but the
    // second is 1600 nearer across and wins.
    auto got = display_for_point(r.x, r.y, r.areas);
    ASSERT_EQ(got.has_value(), r.want_x.has_value());
    if (got) {
      EXPECT_EQ(got->x, *r.want_x);
    }
  }
}

TEST(DesktopGeometry, ClampKeepsTheMarginInScaledPixels) {
  // The work area spans x 100 to 2100 and y 50 to 1050. With the margin and the pet taken off, the
  // top-left corner may range from (136, 86) to (1884, 834); NaN ends up at the lower limit.
  const DisplayArea hi{0, 0, 3000, 2000, 100, 50, 2000, 1000, 1.5};
  struct Row {
    double x, y, wx, wy;
  };
  // 36 px margin and a 180 px pet at scale 1.5.
  for (const Row& r : {Row{0, 0, 136, 86}, Row{5000, 5000, 100 + 2000 - 180 - 36, 50 + 1000 - 180 - 36},
                       Row{500, 400, 500, 400}, Row{std::nan(""), std::nan(""), 136, 86}}) {
    auto [x, y] = clamp_to_work_area(r.x, r.y, hi);
    EXPECT_EQ(x, r.wx);
    EXPECT_EQ(y, r.wy);
  }
  const DisplayArea narrow{0, 0, 100, 100, 0, 0, 100, 100, 1};  // narrower than the pet and margins
  // The limits cross here: the near one would be 24 and the far one 100 - 144 = -44. The far one
  // wins, so the pet sticks out at the left and top.
  EXPECT_EQ(clamp_to_work_area(0, 0, narrow), (std::pair<double, double>{100 - 144, 100 - 144}));
}

TEST(DesktopGeometry, LayerWithoutASizeHasOneDefaultAreaAndNoAnchor) {
  PetRig rig(DesktopPetMode::layer);
  auto areas = desktop_displays(*rig.pet);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].width, 1920);
  EXPECT_EQ(areas[0].work_height, 1080);
  EXPECT_FALSE(island_anchor(*rig.pet));
  EXPECT_EQ(mochi_size_px(*rig.pet), 120);
  // Once the layer's size is known the anchor appears, at half the width. Until then there is a
  // default area to work with but no anchor.
  rig.pet->state.layer_size = std::pair{2560.0, 1440.0};
  auto anchor = island_anchor(*rig.pet);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->x, 1280);
  // The island (720 px wide) sits centred at the top of the layer.
  auto at = island_point_to_screen(*rig.pet, 10, 20);
  ASSERT_TRUE(at);
  // The island's left edge is at 920, so a point 10 inside it is at 930.
  EXPECT_EQ(at->first, 10 + (2560 - 720) / 2.0);
}

TEST(DesktopGeometry, AnchorUsesTheDrawnIslandUnlessCollapsed) {
  PetRig rig;
  rig.host->windows["island"].scale = 2;
  rig.host->windows["mochi"].scale = 2;
  rig.island->store_rect({100, 10, 200, 40});
  rig.island->collapsed = false;
  auto open = island_anchor(*rig.pet);
  ASSERT_TRUE(open);
  // The drawn rectangle is in unscaled units relative to the window: its middle is 100 + 200 / 2 =
  // 200, doubled by the scale and added to the window's x of 600. The top edge gives 10 * 2 = 20.
  EXPECT_EQ(open->x, 600 + 200 * 2);
  EXPECT_EQ(open->y, 20);
  EXPECT_EQ(open->scale, 2);
  rig.island->collapsed = true;
  auto shut = island_anchor(*rig.pet);
  // Collapsed, the stored rectangle is ignored and the middle of the window counts. The window's
  // 720 is already in physical pixels, so half of it is added without the scale.
  EXPECT_EQ(shut->x, 600 + 360);
  EXPECT_EQ(shut->y, 0);
  EXPECT_EQ(mochi_size_px(*rig.pet), 240);
  EXPECT_FALSE(island_point_to_screen(*rig.pet, 1, 1));  // poll reads the pointer itself
  rig.host->windows.erase("island");
  EXPECT_FALSE(island_anchor(*rig.pet));
}

TEST(DesktopGeometry, DisplaysCarryTheWorkArea) {
  PetRig rig;
  // A 32-pixel strip at the top is reserved: 32 + 1048 gives the full 1080. The display's own
  // height must not shrink with the work area.
  rig.host->monitor_list[0].work = WorkArea{0, 32, 1920, 1048};
  auto areas = desktop_displays(*rig.pet);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].work_y, 32);
  EXPECT_EQ(areas[0].height, 1080);
}

// ---- flights

TEST(DesktopFlights, CurvesStartAtZeroAndEndAtOne) {
  EXPECT_EQ(ease_in_out_cubic(0), 0);
  // The first half of the curve is 4t³, so a quarter of the time gives 4 / 64 = 0.0625, which a
  // double holds exactly.
  EXPECT_EQ(ease_in_out_cubic(0.25), 0.0625);
  EXPECT_EQ(ease_in_out_cubic(1), 1);
  EXPECT_EQ(ease_out_back(1), 1);
  EXPECT_GT(ease_out_back(0.8), 1);  // overshoots, then settles
}

TEST(DesktopFlights, AShortFlightMakesOneStepStraightToTheTarget) {
  PetRig rig;
  move_mochi_window(*rig.pet, 0, 0);
  const int before = rig.host->moves;
  EXPECT_TRUE(start_flight({rig.pet, ease_in_out_cubic, 333, 444, 10}));
  EXPECT_EQ(rig.host->moves, before + 1);
  EXPECT_EQ(rig.host->pet().x, 333);
  EXPECT_EQ(rig.host->pet().y, 444);
  EXPECT_TRUE(start_flight({rig.pet, ease_out_back, 10, 20, 48}));  // three steps, the last exact
  // One step from the first flight and three from the second. Even the curve that overshoots has
  // to end on the exact target.
  EXPECT_EQ(rig.host->moves, before + 4);
  EXPECT_EQ(rig.host->pet().x, 10);
}

TEST(DesktopFlights, HidingMidFlightParksTheWindowForGood) {
  PetRig rig;
  show_mochi(*rig.pet, 0, 0);
  // Written by the flight's thread and read only after the join, so it needs no lock.
  std::optional<bool> result;
  std::thread flight([&] { result = start_flight({rig.pet, ease_in_out_cubic, 1000, 1000, 5000}); });
  // Waits for a real step, so the hide lands in the middle of the flight; at five seconds the
  // flight cannot end first.
  ASSERT_TRUE(test::eventually([&] { return rig.host->pet().x > 0; }));
  hide_mochi(*rig.pet);
  flight.join();
  EXPECT_EQ(result, false);
  // Checked after the join: no late step may have moved the window away from the parking place.
  EXPECT_EQ(rig.host->pet().x, kMochiParked);
  EXPECT_EQ(rig.host->pet().y, kMochiParked);
}

TEST(DesktopFlights, FlyOutLandsOnTheSavedSpotAndSavesIt) {
  PetRig rig;
  rig.pet->flight_ms = 32;
  // The preference is saved as false beforehand, so finding it true after the landing proves that
  // the flight out wrote it.
  rig.save_spot(400, 300, "screen", false);
  EXPECT_TRUE(desktop_mochi_fly_out(rig.pet, false));
  EXPECT_EQ(rig.host->pet().x, 400);
  EXPECT_EQ(rig.host->pet().y, 300);
  EXPECT_TRUE(rig.pet->state.settled);
  EXPECT_TRUE(rig.pet->tracking.pointer_tracking_on());  // awake on the desktop: the pet thread watches
  EXPECT_EQ(rig.saved()["onDesktop"], true);
  EXPECT_EQ(rig.saved()["spot"]["y"], 300.0);
  EXPECT_EQ(rig.saved()["spot"]["space"], "screen");
  auto flight = rig.host->events_named("desktop-flight");
  ASSERT_EQ(flight.size(), 1u);
  EXPECT_EQ(flight[0].payload, "out");
  EXPECT_EQ(rig.pet->outings, 1u);

  // A spot too near the edge comes back inside the work area.
  rig.save_spot(1850, 1000, "screen");  // its centre still on the display
  hide_mochi(*rig.pet);
  EXPECT_TRUE(desktop_mochi_fly_out(rig.pet, false));
  // The 144 is the pet's 120 plus the margin of 24, so the spot (1850, 1000) becomes (1776, 936).
  EXPECT_EQ(rig.host->pet().x, 1920 - 144);
  EXPECT_EQ(rig.host->pet().y, 1080 - 144);
}

TEST(DesktopFlights, FlyOutTargetsWhenTheSpotIsGoneOrInTheOtherSpace) {
  struct Row {
    const char* name;
    std::optional<DesktopSpot> spot;
    bool anywhere;
    bool lands;
  };
  const Row rows[] = {
      {"no spot: the corner under the island", std::nullopt, false, true},
      {"a layer spot in poll mode: the corner", DesktopSpot{10, 10, "layer"}, false, true},
      {"a spot on an unplugged display stays home", DesktopSpot{5000, 300, "screen"}, false, false},
      {"the same spot, anywhere: the corner", DesktopSpot{5000, 300, "screen"}, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PetRig rig;
    rig.pet->flight_ms = 16;
    ASSERT_TRUE(change_settings_quietly([&](Settings& s) {
      s.desktopMochi.onDesktop = true;
      s.desktopMochi.spot = r.spot;
    }));
    // The flag decides about a spot that no display holds: false keeps the pet home, true sends it
    // to the corner. The row with no spot and the one with a spot from the other space reach the
    // corner without it.
    EXPECT_EQ(desktop_mochi_fly_out(rig.pet, r.anywhere), r.lands);
    if (r.lands) {
      EXPECT_EQ(rig.host->pet().x, 1920 - 120 - 24);
      EXPECT_EQ(rig.host->pet().y, 1080 - 120 - 24);
      EXPECT_EQ(rig.saved()["spot"]["x"], 1920 - 144.0);
    } else {
      EXPECT_EQ(rig.host->pet().x, kMochiParked);
      EXPECT_FALSE(rig.pet->state.shown);
      // Staying home also turns the saved preference off, while the unreachable spot keeps its
      // coordinates.
      EXPECT_EQ(rig.saved()["onDesktop"], false);
      EXPECT_EQ(rig.saved()["spot"]["x"], 5000.0);
      EXPECT_TRUE(contains(rig.log(), "desktop Nubix: his spot is on a display that is gone — he stays home"));
    }
  }
}

TEST(DesktopFlights, FlyOutStartsCentredOnTheIsland) {
  PetRig rig;
  rig.pet->flight_ms = 5000;
  rig.save_spot(400, 300, "screen");
  std::optional<bool> landed;
  std::thread out([&] { landed = desktop_mochi_fly_out(rig.pet, false); });
  // The counter reaching 1 shows that the flight out has taken its ticket, so the hide that
  // follows outdates it.
  ASSERT_TRUE(test::eventually([&] { return rig.pet->flight_counter.load() == 1; }));
  hide_mochi(*rig.pet);
  out.join();
  EXPECT_EQ(landed, false);
  // The collapsed island (720 px at 600,0): the pet centred under its top edge, then on its way.
  EXPECT_EQ(rig.host->first_after(0).x, 600 + 360 - 60);
  EXPECT_EQ(rig.host->first_after(0).y, 0);
  EXPECT_EQ(rig.host->events_named("desktop-visible")[0].payload, true);
  EXPECT_FALSE(rig.pet->read_state().settled);
  EXPECT_EQ(rig.saved()["spot"]["x"], 400.0);
  EXPECT_EQ(rig.saved()["onDesktop"], true);  // a cut fly-out leaves the preference alone
}

TEST(DesktopFlights, AFlyOutDuringAFlightHomeSendsHimOut) {
  PetRig rig;
  rig.save_spot(400, 300, "screen");
  rig.pet->flight_ms = 16;
  ASSERT_TRUE(desktop_mochi_fly_out(rig.pet, false));
  rig.pet->flight_ms = 5000;
  const uint64_t flights = rig.pet->flight_counter.load();
  std::optional<bool> home;
  std::thread back([&] { home = desktop_mochi_fly_home(rig.pet, false); });
  // Starting the flight out earlier could let the flight home take the newer ticket and win, so
  // the test waits for the home ticket first.
  ASSERT_TRUE(test::eventually([&] { return rig.pet->flight_counter.load() == flights + 1; }));
  rig.pet->flight_ms = 16;
  EXPECT_TRUE(desktop_mochi_fly_out(rig.pet, false));
  back.join();
  EXPECT_EQ(home, false);
  EXPECT_TRUE(contains(rig.log(), "desktop Nubix: the flight home was cut by a flight out — he goes out"));
  // The flight home that was cut must not hide the pet on its way out of the function, since the
  // newer flight now owns it.
  EXPECT_TRUE(rig.pet->read_state().shown);
  EXPECT_TRUE(rig.pet->read_state().settled);
  EXPECT_EQ(rig.host->pet().x, 400);
}

TEST(DesktopFlights, AFlightHomeDuringAFlyOutWinsAndTheFlyOutSavesNothing) {
  PetRig rig;
  // Saved as false, and the flight home below is not told to forget, so the value stays false only
  // if the overtaken flight out saves nothing.
  rig.save_spot(400, 300, "screen", false);
  rig.pet->flight_ms = 5000;
  std::optional<bool> out;
  std::thread going([&] { out = desktop_mochi_fly_out(rig.pet, false); });
  ASSERT_TRUE(test::eventually([&] { return rig.pet->flight_counter.load() == 1; }));
  rig.pet->flight_ms = 16;
  EXPECT_TRUE(desktop_mochi_fly_home(rig.pet, false));
  going.join();
  EXPECT_EQ(out, false);
  EXPECT_EQ(rig.saved()["onDesktop"], false);
  EXPECT_FALSE(rig.pet->read_state().shown);
  EXPECT_EQ(rig.host->pet().x, kMochiParked);
  auto flight = rig.host->events_named("desktop-flight");
  ASSERT_EQ(flight.size(), 2u);
  EXPECT_EQ(flight[1].payload, "home");
}

TEST(DesktopFlights, ACutFlightHomeForGoodStillHidesAndForgets) {
  PetRig rig;
  rig.save_spot(400, 300, "screen");
  rig.pet->flight_ms = 16;
  ASSERT_TRUE(desktop_mochi_fly_out(rig.pet, false));
  rig.pet->flight_ms = 5000;
  for (bool forget : {true, false}) {
    SCOPED_TRACE(forget);
    // The first pass ends with the pet hidden, so the second has to bring it back before there is
    // anything to fly home.
    if (!rig.pet->read_state().shown) show_mochi(*rig.pet, 400, 300);
    const uint64_t flights = rig.pet->flight_counter.load();
    std::optional<bool> home;
    std::thread back([&] { home = desktop_mochi_fly_home(rig.pet, forget); });
    ASSERT_TRUE(test::eventually([&] { return rig.pet->flight_counter.load() == flights + 1; }));
    // A hand grabbing the pet: a new ticket, no fly-out.
    rig.pet->flight_counter.fetch_add(1);
    back.join();
    EXPECT_EQ(home, false);
    // Sent home for good, the pet is hidden even though the flight was cut; otherwise it stays
    // where the other move has it.
    EXPECT_EQ(rig.pet->read_state().shown, !forget);
  }
  EXPECT_TRUE(contains(rig.log(), "desktop Nubix: the flight home was cut — hidden anyway (sent home for good)"));
  EXPECT_TRUE(contains(rig.log(), "desktop Nubix: the flight home for an alert was cut by another move"));
  // The landing above had saved true; the forgetting pass turned it off.
  EXPECT_EQ(rig.saved()["onDesktop"], false);
  EXPECT_EQ(rig.saved()["spot"]["x"], 400.0);  // forgetting keeps the spot
}

TEST(DesktopFlights, FlyHomeWhenHomeOrWithoutTheIsland) {
  PetRig rig;
  rig.save_spot(400, 300, "screen");
  // Already home, the call succeeds without a flight. The preference changes only when told to
  // forget.
  EXPECT_TRUE(desktop_mochi_fly_home(rig.pet, false));
  EXPECT_EQ(rig.saved()["onDesktop"], true);
  EXPECT_TRUE(desktop_mochi_fly_home(rig.pet, true));
  EXPECT_EQ(rig.saved()["onDesktop"], false);

  show_mochi(*rig.pet, 400, 300);
  // Without the island there is no point to fly to, so going home is a single move.
  rig.host->windows.erase("island");
  const int before = rig.host->moves;
  EXPECT_TRUE(desktop_mochi_fly_home(rig.pet, false));
  EXPECT_EQ(rig.host->moves, before + 1);  // straight to the parking place, no animation
  EXPECT_EQ(rig.host->pet().x, kMochiParked);
}

TEST(DesktopFlights, ModeOffNeverFlies) {
  PetRig rig(DesktopPetMode::off);
  rig.save_spot(400, 300, "screen");
  EXPECT_FALSE(desktop_mochi_fly_out(rig.pet, true));
  EXPECT_EQ(rig.host->pet().x, kMochiParked);
  // The pet is already parked, so a request to go home counts as done, while going out is refused
  // even with the anywhere flag.
  EXPECT_TRUE(desktop_mochi_fly_home(rig.pet, false));
}

}  // namespace
