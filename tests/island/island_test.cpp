/*
 * Checks where the island window is placed, how its ticker reacts to the pointer, the pill and the
 * displays, and how zoom, monitor listing and focus are worked out. The tests work on a fake host:
 * they set its monitors, windows and pointer, run one step, then read back window state, recorded
 * events and the log. Ticker tests call start_polling first, then tick by hand, and one test runs
 * the real thread. The island zoom and the drag clock live in process-wide state, so tests that
 * change them put them back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/foundation/paths.h"
#include "app/island/island.h"
#include "tests/island/fake_island_host.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using test::FakeIslandHost;

// A host with a single monitor at the origin and an island window of the same scale. The window
// starts at 720x520 physical pixels whatever the scale, so placing it has to set its size. It is
// returned by value, and each test changes its own.
FakeIslandHost one_monitor(double scale = 1, uint32_t w = 1920, uint32_t h = 1080) {
  FakeIslandHost host;
  host.monitor_list = {{std::string("Display"), w, h, 0, 0, scale}};
  host.windows["island"] = {.pos = {0, 0}, .size = {720, 520}, .scale = scale};
  return host;
}

std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

// Expanded, the window is 720x520 and the page is told the offset. Collapsed, it shrinks to a thin
// strip against the monitor's edge and no offset is sent.
TEST(RepositionIsland, ExpandedCollapsedAndFree) {
  test::TempEnv env;
  {
    auto host = one_monitor();
    IslandPlacement placement;
    placement.update("center", 0, 200);
    reposition_island(host, placement, "primary", false);
    // Centred: (1920 - 720) / 2 = 600.
    EXPECT_EQ(host.windows["island"].pos.x, 600);
    EXPECT_EQ(host.windows["island"].size.width, 720u);
    ASSERT_EQ(host.named("island-offset").size(), 1u);
    EXPECT_EQ(host.named("island-offset")[0].payload, (Json{{"x", 360.0}, {"y", 0.0}}));
    EXPECT_EQ(host.named("island-offset")[0].label, "island");

    host.events.clear();
    reposition_island(host, placement, "primary", true);
    // The collapsed strip is 240 px wide and centred by its own width: (1920 - 240) / 2 = 840.
    EXPECT_EQ(host.windows["island"].pos.x, 840);
    EXPECT_EQ(host.windows["island"].size.width, 240u);
    EXPECT_EQ(host.windows["island"].size.height, 6u);
    EXPECT_TRUE(host.named("island-offset").empty());
  }
  {
    auto host = one_monitor(1.5, 2560, 1440);
    IslandPlacement placement;
    placement.update("edge-left", 0, 200);
    reposition_island(host, placement, "primary", true);
    // On a side edge the strip stands upright, 6 by 240, and is scaled by 1.5 to 9 by 360. The
    // stored position is scaled too: 200 becomes 300.
    EXPECT_EQ(host.windows["island"].size.width, 9u);
    EXPECT_EQ(host.windows["island"].size.height, 360u);
    EXPECT_EQ(host.windows["island"].pos.y, 300);
  }
  {
    auto host = one_monitor();
    IslandPlacement placement;
    placement.update("free", 1500, 400);  // nearer the right edge: the strip goes there
    reposition_island(host, placement, "primary", true);
    // 1920 - 6 = 1914, so the strip lies flush with the right edge.
    EXPECT_EQ(host.windows["island"].pos.x, 1914);
    placement.update("free", 100, 400);
    reposition_island(host, placement, "primary", true);
    EXPECT_EQ(host.windows["island"].pos.x, 0);
  }
}

TEST(RepositionIsland, MissingWindowOrMonitorDoesNothingAndSizeMismatchIsRepaired) {
  test::TempEnv env;
  IslandPlacement placement;
  FakeIslandHost empty;
  reposition_island(empty, placement, "primary", false);  // no window
  EXPECT_TRUE(empty.events.empty());
  auto no_monitor = one_monitor();
  no_monitor.monitor_list.clear();
  reposition_island(no_monitor, placement, "primary", false);
  // Without a monitor there is nothing to place against, so the window must not even be asked for
  // a size.
  EXPECT_EQ(no_monitor.windows["island"].size_sets, 0);

  auto stuck = one_monitor();
  stuck.windows["island"].stuck_size = true;
  stuck.windows["island"].size = {700, 500};
  reposition_island(stuck, placement, "primary", false);
  // The fake counts a request even when it refuses it. One reposition asks three times in all,
  // then logs the mismatch and returns, so a stubborn window cannot hold it in a loop.
  EXPECT_EQ(stuck.windows["island"].size_sets, 3);
  EXPECT_NE(log_text().find("window size mismatch: wanted 720x520, got 700x500 (scale 1, monitor 1920x1080)"),
            std::string::npos);
}

// The ticker keeps references to the members above it, and its two functions capture the rig, so a
// rig must not be copied or moved. Screen and pill are read through those functions at each call,
// which lets a test set the pill after the ticker exists.
struct TickerRig {
  FakeIslandHost host = one_monitor();
  IslandShared shared;
  std::string screen = "primary";
  std::shared_ptr<PillRuntime> pill;
  IslandTicker ticker{host, shared, [this] { return screen; }, [this] { return pill; }};
  void ticks(int n) {
    for (int i = 0; i < n; ++i) ticker.tick();
  }
};

// The content covers x 268 to 452 and y 0 to 40. A pointer up to 14 px outside still counts as on
// it, and from 15 px on clicks pass through: 54 is held and 55 is not, and 253 is 15 px left of
// 268.
TEST(IslandTicker, ClickThroughFollowsTheDrawnRectWithTolerance) {
  test::TempEnv env;
  TickerRig rig;
  rig.shared.store_rect({268, 0, 184, 40});
  rig.ticker.start_polling();
  struct Case {
    int x, y;
    bool click_through;
  };
  for (const Case c : {Case{452 + 10, 20, false}, Case{452 + 15, 20, true}, Case{300, 54, false},
                       Case{300, 55, true}, Case{253, 0, true}}) {
    rig.host.pointer_at = PhysPoint{c.x, c.y};
    rig.ticks(1);
    EXPECT_EQ(rig.shared.click_through.load(), c.click_through) << c.x << "," << c.y;
    // The shared flag and the window's own setting have to agree, or the page and the system would
    // disagree about who gets the click.
    EXPECT_EQ(rig.host.windows["island"].ignore_pointer, c.click_through) << c.x << "," << c.y;
  }
}

TEST(IslandTicker, PressBandAndUnreportedRect) {
  test::TempEnv env;
  TickerRig rig;
  rig.ticker.start_polling();
  rig.host.pointer_at = PhysPoint{100, 300};
  rig.ticks(1);
  EXPECT_TRUE(rig.shared.click_through.load());  // nothing drawn yet: everything passes

  rig.shared.store_rect({268, 0, 184, 32});
  // While the button is held, a much larger area keeps the pointer. At x 700, far right of the
  // content's edge at 452, y 320 is still held and y 330 passes through.
  rig.host.button_down = true;
  for (const auto& [y, through] : std::vector<std::pair<int, bool>>{{310, false}, {320, false}, {330, true}}) {
    rig.host.pointer_at = PhysPoint{700, y};
    rig.ticks(1);
    EXPECT_EQ(rig.shared.click_through.load(), through) << y;
  }
}

TEST(IslandTicker, StillPointerSendsNothingAfterTheFirstTick) {
  test::TempEnv env;
  TickerRig rig;
  rig.shared.store_rect({268, 0, 184, 40});
  rig.ticker.start_polling();
  rig.host.pointer_at = PhysPoint{900, 900};
  rig.ticks(5);
  EXPECT_EQ(rig.host.named("cursor").size(), 1u);
  // The window is asked to change only when the answer changes, so five ticks at one spot make a
  // single request.
  EXPECT_EQ(rig.host.ignore_requests, 1);
  EXPECT_EQ(rig.host.named("cursor")[0].label, "*");  // to every window
  rig.host.pointer_at = PhysPoint{901, 900};
  rig.ticks(1);
  EXPECT_EQ(rig.host.named("cursor").size(), 2u);
  rig.ticker.start_polling();  // re-expanded: the first tick counts as a move again
  rig.ticks(1);
  EXPECT_EQ(rig.host.named("cursor").size(), 3u);
}

TEST(IslandTicker, APillTheWindowManagerKeepsPartlyOnScreenIsNotReportedAgainAndAgain) {
  test::TempEnv env;
  TickerRig rig;
  rig.pill = std::make_shared<PillRuntime>();
  rig.pill->pill_window_created = true;
  // With this size, a window put at (-468,-153) still shows a corner of 52 by 17 px, since 520 -
  // 468 = 52 and 170 - 153 = 17.
  rig.host.windows["pill"] = {.pos = {100, 800}, .size = {520, 170}};
  rig.ticker.start_polling();
  // Like openbox: every window keeps a corner on screen, so a parked pill lands at -468,-153.
  for (int check = 0; check < 10; ++check) {
    // The pill is checked once in 30 ticks, so each round makes one check. Moving the pill
    // afterwards undoes the parking before the next one.
    rig.ticks(30);
    rig.host.windows["pill"].pos = {-468, -153};
  }
  const std::string log = log_text();
  size_t lines = 0;
  for (size_t at = log.find("was pulled on screen"); at != std::string::npos; at = log.find("was pulled on screen", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;  // the real pull, then where the window manager keeps it once
  // A new pull elsewhere is reported again.
  rig.host.windows["pill"].pos = {300, 300};
  rig.ticks(30);
  EXPECT_NE(log_text().find("was pulled on screen at 300,300"), std::string::npos);
}

TEST(IslandTicker, ParksThePillAndReportsDisplayChangesOnce) {
  test::TempEnv env;
  TickerRig rig;
  rig.pill = std::make_shared<PillRuntime>();
  rig.pill->pill_window_created = true;
  // A remembered placement, there to show that a display change discards it.
  rig.pill->pill_placement_memo = PillPlacement{1, 2, "bottom"};
  rig.host.windows["pill"] = {.pos = {100, 800}, .size = {300, 80}};
  rig.ticker.start_polling();
  rig.ticks(30);
  EXPECT_EQ(rig.host.windows["pill"].pos.x, -32000);
  EXPECT_EQ(rig.host.windows["pill"].pos.y, -32000);
  EXPECT_NE(log_text().find("flow pill: was pulled on screen at 100,800; parked again"), std::string::npos);
  EXPECT_TRUE(rig.host.named("screen-changed").empty());  // the first check only takes a baseline

  rig.pill->pill_showing = true;
  rig.host.windows["pill"].pos = {5, 5};
  rig.host.monitor_list[0].scale = 1.5;
  // One tick short of the next check: a changed scale is noticed at the check, not at once.
  rig.ticks(29);
  EXPECT_TRUE(rig.host.named("screen-changed").empty());
  rig.ticks(1);
  ASSERT_EQ(rig.host.named("screen-changed").size(), 1u);
  EXPECT_EQ(rig.host.named("screen-changed")[0].payload, nullptr);
  EXPECT_EQ(rig.host.windows["pill"].pos.x, 5);  // a showing pill is left alone
  EXPECT_FALSE(rig.pill->pill_placement_memo.has_value());
  EXPECT_NE(log_text().find("display layout changed — repositioning"), std::string::npos);
  // Two more checks with the layout unchanged must not report it again, so the new layout has
  // become the baseline.
  rig.ticks(60);
  EXPECT_EQ(rig.host.named("screen-changed").size(), 1u);
}

// A pointer at rest is waited for, not looked at every 16 ms; the pill's and the display's checks
// come when the 16 ms pace would have brought them, and a move, a drag, a glide or a landing
// brings the 16 ms pace back.
TEST(IslandTicker, WaitsForAPointerAtRestAndKeepsItsChecksOnTime) {
  test::TempEnv env;
  TickerRig rig;
  IslandDrag& drag = island_state().drag;
  IslandClock::time_point clock{};
  drag.now = [&] { return clock; };
  // Restores the real clock on every way out, including a failed ASSERT. It is declared after the
  // hand clock and so is destroyed before it, and the shared drag state never keeps a function
  // that refers to a dead local.
  struct RealClockAgain {
    IslandDrag& drag;
    ~RealClockAgain() { drag.now = [] { return IslandClock::now(); }; }
  } real_clock_again{drag};
  // Nothing moves: every wait lasts its whole limit.
  rig.host.on_pointer_wait = [&](std::chrono::milliseconds limit) { clock += limit; };
  rig.pill = std::make_shared<PillRuntime>();
  rig.pill->pill_window_created = true;
  rig.host.windows["pill"] = {.pos = {100, 800}, .size = {520, 170}};
  rig.shared.store_rect({268, 0, 184, 40});
  rig.host.pointer_at = PhysPoint{900, 900};
  std::vector<IslandClock::time_point> parked;  // when the pill was parked again
  int pulls = 0;
  // One round of pausing, then ticking. Finding the pill at -32000 means that this tick made its
  // check and parked it.
  const auto cycle = [&] {
    rig.ticker.pause();
    rig.ticker.tick();
    if (rig.host.windows["pill"].pos.x == -32000) {
      parked.push_back(clock);
      rig.host.windows["pill"].pos = {100 + ++pulls, 800};  // pulled on screen again, elsewhere
    }
  };
  rig.ticker.start_polling();
  // The first tick counts as a move and the next 30 as rest, so a wait can come at the 32nd pause
  // at the earliest.
  for (int i = 0; i < 31; ++i) cycle();
  EXPECT_TRUE(rig.host.pointer_waits.empty()) << "waited before the pointer had rested for 30 ticks";

  parked.clear();
  for (int i = 0; i < 60; ++i) cycle();
  ASSERT_FALSE(rig.host.pointer_waits.empty());
  // A wait is at most six 16 ms steps long, so a check due after 480 ms is never overslept by a
  // long one.
  for (const auto limit : rig.host.pointer_waits) EXPECT_LE(limit.count(), 96);
  ASSERT_GE(parked.size(), 3u);
  for (size_t i = 1; i < parked.size(); ++i)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(parked[i] - parked[i - 1]).count(), 30 * 16)
        << "check " << i;

  // A move: the next 30 pauses are the plain 16 ms ones.
  rig.host.pointer_at = PhysPoint{950, 900};
  cycle();
  // Counted after that round, because its pause came before the tick that saw the new position and
  // could still be a wait.
  const size_t waits = rig.host.pointer_waits.size();
  for (int i = 0; i < 30; ++i) cycle();
  EXPECT_EQ(rig.host.pointer_waits.size(), waits) << "waited while the pointer moved";
  cycle();
  EXPECT_EQ(rig.host.pointer_waits.size(), waits + 1) << "no wait once the pointer rested again";

  // At rest again, but a drag, a glide or a landing under way keeps the 16 ms pace.
  drag.state.dragging = true;
  // Each of the three states is set alone and cleared before the next, so each must keep the short
  // pace by itself. No tick runs in between, so the pointer still counts as rested, and the pause
  // after the last one waits again.
  rig.ticker.pause();
  drag.state.dragging = false;
  drag.put_glide({});
  rig.ticker.pause();
  (void)drag.take_glide();
  drag.put_landing({{}, clock});
  rig.ticker.pause();
  (void)drag.take_landing();
  EXPECT_EQ(rig.host.pointer_waits.size(), waits + 1);
  rig.ticker.pause();
  EXPECT_EQ(rig.host.pointer_waits.size(), waits + 2);
}

TEST(IslandThread, SleepsWhileCollapsedAndStopsOnRequest) {
  test::TempEnv env;
  TickerRig rig;
  rig.host.pointer_at = PhysPoint{10, 10};
  // Declared after the rig, so the thread is joined before the ticker and shared state it uses are
  // destroyed, even when a check ends the test early.
  std::jthread thread([&](std::stop_token st) { island_thread(st, rig.ticker, rig.shared); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(rig.host.events.empty());  // tracking off: no tick ran
  rig.shared.set_pointer_tracking(true);
  test::eventually([&] { return !rig.host.named("cursor").empty(); }, std::chrono::seconds(30));
  // Tracking goes off before the stop request, so the request may find the thread asleep. It has
  // to wake it, or the join would hang.
  rig.shared.set_pointer_tracking(false);
  thread.request_stop();
  thread.join();
  EXPECT_FALSE(rig.host.named("cursor").empty());
}

TEST(FitZoom, CorrectsOnlyRealDifferencesWithinBounds) {
  test::TempEnv env;
  struct Case {
    double scale, dpr;
    bool changed;
    double zoom;
  };
  for (const Case c : {Case{1.5, 1.5, false, 1.0}, Case{1.5, 1.0, true, 1.5}, Case{1.5, 1.52, false, 1.0},
                       Case{1.5, 0, false, 1.0}, Case{1, 100, true, 0.25}, Case{1, 0.01, true, 4.0},
                       Case{1, std::nan(""), false, 1.0}}) {
    // The zoom outlasts a call, so each row has to start from 1 to be independent of the row
    // before.
    island_state().island_zoom = 1.0;
    auto host = one_monitor(c.scale);
    EXPECT_EQ(fit_island_zoom(host, c.dpr), c.changed) << c.scale << " " << c.dpr;
    EXPECT_DOUBLE_EQ(island_state().island_zoom, c.zoom) << c.scale << " " << c.dpr;
    if (c.changed) {
      EXPECT_DOUBLE_EQ(host.windows["island"].zoom, c.zoom);
    }
  }
  EXPECT_NE(log_text().find("webview dpr 1 != window scale 1.5 — setting zoom 1.500"), std::string::npos);
  FakeIslandHost none;
  EXPECT_FALSE(fit_island_zoom(none, 1.0));
  island_state().island_zoom = 1.0;
}

TEST(IslandCommands, MonitorsBootScreenAndFocus) {
  auto host = one_monitor(1.25);
  const Json rows = list_island_monitors(host);
  ASSERT_EQ(rows.size(), 1u);
  // The size in the key is divided by the scale: 1920 / 1.25 = 1536 and 1080 / 1.25 = 864. It
  // therefore changes when the scale does.
  EXPECT_EQ(rows[0]["key"], "at:0,0|Display|1536x864");
  EXPECT_EQ(rows[0]["label"], "Display — 1536×864 at 0,0");

  EXPECT_EQ(island_boot_screen(host, "primary"),
            (Json{{"x", 0.0}, {"y", 0.0}, {"width", 1536.0}, {"height", 864.0}, {"scale", 1.25}}));
  FakeIslandHost none;
  // With no monitor at all, a default width is given instead of an empty answer.
  EXPECT_EQ(island_boot_screen(none, "primary")["width"], 1920);

  focus_island_window(host, true);
  EXPECT_TRUE(host.windows["island"].focusable);
  EXPECT_TRUE(host.windows["island"].focused);
  // Only the ability to take focus is checked here, since the fake never clears its focused flag.
  focus_island_window(host, false);
  EXPECT_FALSE(host.windows["island"].focusable);
}

}  // namespace
