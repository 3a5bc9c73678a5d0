// The island's drag, glide and landing, ticked by hand over a fake window host and a fake clock.
#include <gtest/gtest.h>

#include "app/foundation/paths.h"
#include "app/foundation/settings_live.h"
#include "app/island/commands.h"
#include "app/island/island.h"
#include "tests/island/fake_island_host.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using test::FakeIslandHost;

// The log is read afresh on each call, so a test sees what has been written up to that moment.
std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

// Counts every place where the part begins: the search resumes one character after each hit, so
// overlapping matches count too.
size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The compact island drawn at the top centre of its 720x520 window, on a 1920x1080 monitor (and a
// second one to its right, 1280x1024), the island placed at its start-up side.
struct DragRig {
  // Declared first, so it is made before the other members and destroyed after them. The
  // destructor body, which installs settings again, still runs inside this environment.
  test::TempEnv env;
  std::shared_ptr<FakeIslandHost> host = std::make_shared<FakeIslandHost>();
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  // This is the instance the ticker reads. The island state gets a separate one in the
  // constructor, so a drawn rectangle meant for the ticker has to be stored here.
  IslandShared shared;
  // Stands still unless advance moves it, so a glide or a limit can be tested to the exact
  // millisecond.
  IslandClock::time_point clock = IslandClock::time_point{} + 1h;
  // Holds references to the host and the shared state, both declared above it. The screen choice
  // is looked up in the live settings at each call, so a landing that saves another monitor takes
  // effect in later ticks; there is no pill.
  IslandTicker ticker{*host, shared, [] { return settings_snapshot().screen; }, [] { return nullptr; }};
  // A reference into the process-wide island state, not a fresh object. Whatever one test leaves
  // in it would reach the next, hence the clearing in both the constructor and the destructor.
  IslandDrag& drag = island_state().drag;

  DragRig() {
    // Each entry gives name, width, height, x, y and scale. The first is the primary one by the
    // fake's default index, and the second starts at x 1920, where the first ends.
    host->monitor_list = {{std::string("Main"), 1920, 1080, 0, 0, 1.0},
                          {std::string("Side"), 1280, 1024, 1920, 0, 1.0}};
    host->windows["island"] = {.pos = {0, 0}, .size = {720, 520}};
    island_state().host = host;
    island_state().shared = std::make_shared<IslandShared>();
    install_live_settings(Settings{});
    set_event_emitter(emitter);
    // The function captures this rig, so the rig must stay where it was built, and the destructor
    // has to replace the function before the clock is gone.
    drag.now = [this] { return clock; };
    (void)drag.take_glide();
    (void)drag.take_landing();
    drag.state.dragging = false;
    place_island_at_start("primary", "center", 200, 0);
    // The content is 184 px wide and centred in the 720 px window: (720 - 184) / 2 = 268. Its
    // centre is therefore 360 px from the window's left edge.
    shared.store_rect({268, 0, 184, 40});
  }
  ~DragRig() {
    drag.state.dragging = false;
    (void)drag.take_glide();
    (void)drag.take_landing();
    // Gives the shared drag state a real clock again; the old function would read a member of a
    // destroyed rig.
    drag.now = [] { return IslandClock::now(); };
    island_state().host.reset();
    set_event_emitter(nullptr);
    install_live_settings(Settings{});
  }

  // Presses at `at`, as the page's begin_island_drag does (a glide stops where it is).
  void press(PhysPoint at) {
    (void)drag.take_glide();
    host->pointer_at = at;
    host->button_down = true;
    const PhysPoint w = host->windows["island"].pos;
    // The drag is given the grab point relative to the window's corner. Pressing at (650,16) on a
    // window at (600,0) gives (50,16), and later positions are the pointer minus that.
    drag.begin(at.x - w.x, at.y - w.y);
  }
  void move(PhysPoint at) {
    host->pointer_at = at;
    ticker.tick();
  }
  // Nothing is told of the release directly: the tick finds the button up while a drag is under
  // way. The pointer may jump in the same step, so a test can release far away without a move
  // first.
  void release_at(PhysPoint at) {
    host->pointer_at = at;
    host->button_down = false;
    ticker.tick();
  }
  void advance(std::chrono::milliseconds d) { clock += d; }
  std::vector<std::string> sides() const {
    std::vector<std::string> out;
    for (const auto& e : host->named("island-drag-side")) out.push_back(e.payload.get<std::string>());
    return out;
  }
  PhysPoint window() { return host->windows["island"].pos; }
};

// The inputs are the pointer's distance from the top, its distance from the nearer side edge, its
// place across the monitor as a fraction, and the side held before. The last one matters because a
// held side is given up later than it is taken.
TEST(IslandDragSide, BandsAndThirdsWithHysteresis) {
  struct Case {
    double d_top, d_side, rel_x;
    uint8_t last;
    IslandSide want;
  };
  // The numeric codes under which the previous side is passed in; kNoDragSide means there was
  // none, so the plain limits apply.
  const uint8_t none = kNoDragSide, center = 0, edge_left = 3, free = 5;
  // Within the top band the fraction picks the side: 300/1920 is about 0.16 and gives left,
  // 1000/1920 about 0.52 gives center, 1620/1920 about 0.84 gives right. For an edge it decides as
  // well, so at 0.95 the result is the right edge even when the left one was held.
  const Case cases[] = {
      // 1920x1080 at scale 1: (300,100), (1000,100), (50,500), (900,600).
      {100, 300, 300 / 1920.0, none, IslandSide::Left},
      {100, 920, 1000 / 1920.0, none, IslandSide::Center},
      {500, 50, 50 / 1920.0, none, IslandSide::EdgeLeft},
      {600, 900, 900 / 1920.0, none, IslandSide::Free},
      {100, 300, 1620 / 1920.0, none, IslandSide::Right},
      // A top side holds down to 164 px, a free island takes one only above 140.
      {163, 900, 0.5, center, IslandSide::Center},
      {164, 900, 0.5, center, IslandSide::Free},
      {150, 900, 0.5, free, IslandSide::Free},
      {139, 900, 0.5, free, IslandSide::Center},
      // An edge side taken under 120 px holds to 144.
      {500, 119, 0.05, none, IslandSide::EdgeLeft},
      {500, 130, 0.05, none, IslandSide::Free},
      {500, 143, 0.05, edge_left, IslandSide::EdgeLeft},
      {500, 144, 0.95, edge_left, IslandSide::Free},
      {500, 100, 0.95, edge_left, IslandSide::EdgeRight},
      // Near a top corner the nearer edge wins; an unknown height counts as an edge.
      {80, 40, 0.98, none, IslandSide::EdgeRight},
      {40, 80, 0.98, none, IslandSide::Right},
      {std::nan(""), 900, 0.3, none, IslandSide::EdgeLeft},
  };
  for (const Case& c : cases)
    EXPECT_EQ(island_drag_side(c.d_top, c.d_side, c.rel_x, c.last), c.want)
        << c.d_top << " " << c.d_side << " " << c.rel_x << " last " << int(c.last);
}

TEST(IslandGlideEase, FollowsTheCurve) {
  EXPECT_NEAR(island_glide_ease(0), 0, 1e-6);
  EXPECT_NEAR(island_glide_ease(0.5), 0.762, 0.0005);
  EXPECT_NEAR(island_glide_ease(1), 1, 1e-6);
  double last = 0;
  // Adding 0.05 repeatedly can miss 1 by a rounding error, so the end value has its own check
  // above; this loop only proves that the curve keeps rising.
  for (double t = 0.05; t <= 1; t += 0.05) {
    EXPECT_GT(island_glide_ease(t), last) << t;
    last = island_glide_ease(t);
  }
}

TEST(IslandDrag, TheWindowFollowsThePointerAndEachNewSideIsToldOnce) {
  DragRig rig;
  ASSERT_EQ(rig.window().x, 600);
  // The window is at (600,0), so the grab point is (50,16). With the pointer at (300,100) the
  // window must be at (250,84).
  rig.press({650, 16});
  rig.move({300, 100});
  EXPECT_EQ(rig.window().x, 250);  // the grab point stays under the pointer
  EXPECT_EQ(rig.window().y, 84);
  // Still on the left, so this move adds no entry to the list of sides below.
  rig.move({310, 100});
  rig.move({1000, 100});
  rig.move({50, 500});
  rig.move({900, 600});
  EXPECT_EQ(rig.sides(), (std::vector<std::string>{"left", "center", "edge-left", "free"}));
  // The content is kept on the monitor: pulled above its top it stops there.
  rig.move({10, 5});
  // 10 - 50 = -40 is allowed, because the drawn content starts 268 px further right, at 228.
  // Vertically 5 - 16 = -11 would put the content above the monitor, so it becomes 0.
  EXPECT_EQ(rig.window().x, -40);
  EXPECT_EQ(rig.window().y, 0);
  EXPECT_TRUE(rig.drag.state.dragging.load());
  EXPECT_FALSE(rig.drag.glide());
}

TEST(IslandDrag, ReleaseGlidesCloaksAndASilentPageLandsAfterTheLimit) {
  DragRig rig;
  rig.press({650, 16});
  rig.move({40, 400});
  rig.release_at({40, 400});
  EXPECT_FALSE(rig.drag.state.dragging.load());
  EXPECT_NE(log_text().find("island dragged to edge-left (top 384)\n"), std::string::npos);
  // The window is at (-10,384) here: the pointer (40,400) minus the grab point (50,16).
  const PhysPoint released = rig.window();
  ASSERT_TRUE(rig.drag.glide());
  EXPECT_EQ(rig.drag.glide()->to_x, -268);  // the content goes to the monitor's left edge
  EXPECT_EQ(rig.drag.glide()->to_y, 384);

  // Half of the 340 ms glide. The eased share is about 0.762, so the window has covered about 197
  // of the 258 px from -10 to -268.
  rig.advance(170ms);
  rig.ticker.tick();
  const double e = island_glide_ease(0.5);
  EXPECT_EQ(rig.window().x, std::lround(released.x + (-268 - released.x) * e));
  EXPECT_EQ(rig.window().y, std::lround(released.y + (384 - released.y) * e));
  EXPECT_TRUE(rig.host->cloak_calls.empty());

  // The glide is now complete. The same tick cloaks the window and announces the landing, then the
  // page has 300 ms to answer.
  rig.advance(170ms);
  rig.ticker.tick();
  EXPECT_EQ(rig.window().x, -268);
  EXPECT_TRUE(rig.host->windows["island"].cloaked);
  auto landing = rig.host->named("island-landing");
  ASSERT_EQ(landing.size(), 1u);
  EXPECT_EQ(landing[0].payload.dump(), R"({"side":"edge-left","x":360.0,"y":0.0})");
  EXPECT_EQ(settings_snapshot().side, "center");  // nothing saved before the landing

  // One millisecond short of the limit, so the window must still be hidden; the next millisecond
  // reaches it.
  rig.advance(299ms);
  rig.ticker.tick();
  EXPECT_TRUE(rig.host->windows["island"].cloaked);
  rig.advance(1ms);
  rig.ticker.tick();
  EXPECT_EQ(count_of(log_text(), "island landing: "), 1u);
  EXPECT_FALSE(rig.host->windows["island"].cloaked);
  EXPECT_EQ(rig.host->cloak_calls, (std::vector<std::string>{"cloak", "uncloak"}));
  EXPECT_EQ(settings_snapshot().side, "edge-left");
  EXPECT_EQ(settings_snapshot().sideY, 384);
  // Landing moves the window from -268 to 0, a jump that happens while it is cloaked.
  EXPECT_EQ(rig.window().x, 0);
  EXPECT_EQ(rig.window().y, 384);
  const Json saved = Json::parse(test::read_file(data_dir() / "settings.json"));
  EXPECT_EQ(saved["side"], "edge-left");
  EXPECT_EQ(saved["sideY"], 384);
  // The screen may be absent from the file or be primary, since the release was on the primary
  // monitor.
  EXPECT_FALSE(saved.contains("screen") && saved["screen"] != "primary");

  rig.advance(1s);
  rig.ticker.tick();
  EXPECT_EQ(count_of(log_text(), "island landing: "), 1u);
}

TEST(IslandDrag, ThePageLandsOnceAndTheUncloakWaitsForAFrame) {
  DragRig rig;
  rig.host->hold_frames = true;
  rig.press({650, 16});
  rig.release_at({1800, 60});
  rig.advance(340ms);
  rig.ticker.tick();
  ASSERT_TRUE(rig.drag.landing_announced());
  // Drops the events gathered so far, so that the count below covers the landing alone.
  rig.emitter->clear();
  land_island();
  // The first call has used up the pending landing, so this one must neither save nor emit again.
  land_island();
  EXPECT_EQ(rig.emitter->named("settings-changed").size(), 1u);
  EXPECT_EQ(settings_snapshot().side, "right");
  EXPECT_TRUE(rig.host->windows["island"].cloaked);  // until the window showed a frame
  // A failed frame wait is logged but still uncloaks the window; otherwise the island would stay
  // invisible.
  rig.host->frame_shown(std::unexpected(std::string("no frame was painted in time")));
  EXPECT_FALSE(rig.host->windows["island"].cloaked);
  EXPECT_NE(log_text().find("island wait_frame: no frame was painted in time\n"), std::string::npos);
  // Well past the 300 ms limit. The log line belongs to the landing made for a silent page, so it
  // must not appear after the page has landed.
  rig.advance(1s);
  rig.ticker.tick();
  EXPECT_EQ(count_of(log_text(), "island landing: "), 0u);
  EXPECT_EQ(rig.emitter->named("settings-changed").size(), 1u);
}

TEST(IslandDrag, APendingLandingIsLandedByARepositionAndANewDragDropsTheGlide) {
  DragRig rig;
  rig.press({650, 16});
  rig.release_at({900, 600});
  // The window is at (850,584), so the centre of the content is 850 + 268 + 92 = 1210. A free
  // island is recorded by that centre and its top.
  EXPECT_NE(log_text().find("island dragged to free (x 1210, top 584)\n"), std::string::npos);
  // A drag begun during the glide stops it where it is.
  rig.advance(100ms);
  rig.ticker.tick();
  const PhysPoint stopped = rig.window();
  rig.press({stopped.x + 300, stopped.y + 10});
  EXPECT_FALSE(rig.drag.glide());
  // Time passes but the pointer does not move, so a glide that was still alive would be the only
  // thing able to shift the window.
  rig.advance(100ms);
  rig.move({stopped.x + 300, stopped.y + 10});
  EXPECT_EQ(rig.window().x, stopped.x);
  rig.release_at({900, 600});
  rig.advance(340ms);
  rig.ticker.tick();
  ASSERT_TRUE(rig.drag.landing_announced());
  // Repositioning has to finish the pending landing first, or it would place the island by the old
  // settings. The new grab point is (300,10), so the window was released at (600,590) and the
  // saved centre is 600 + 360 = 960.
  island_reposition();
  EXPECT_FALSE(rig.drag.landing_announced());
  EXPECT_EQ(settings_snapshot().side, "free");
  EXPECT_EQ(settings_snapshot().sideX, 960);
  EXPECT_EQ(settings_snapshot().sideY, 590);
  EXPECT_FALSE(rig.host->windows["island"].cloaked);
}

TEST(IslandDrag, AReleaseOnAnotherMonitorSavesItsKeyATopBandReleaseOnlyTheSide) {
  DragRig rig;
  {
    // Values that neither release works out, so a free landing that failed to save its position
    // would show in the last checks.
    auto changed = change_own_settings([](Settings& s) {
      s.sideX = 77;
      s.sideY = 222;
    });
    ASSERT_TRUE(changed);
  }
  rig.press({650, 16});
  rig.move({2500, 500});
  rig.release_at({2500, 500});
  // The window is at (2450,484). The centre of its content is 2810 on the desktop, and 2810 - 1920
  // = 890 on the second monitor, so the saved position is relative to the monitor.
  EXPECT_NE(log_text().find("island dragged to free (x 890, top 484) on at:1920,0|Side|1280x1024\n"),
            std::string::npos);
  rig.advance(340ms);
  rig.ticker.tick();
  land_island();
  EXPECT_EQ(settings_snapshot().screen, "at:1920,0|Side|1280x1024");
  EXPECT_EQ(settings_snapshot().side, "free");
  EXPECT_GE(rig.window().x, 1920);  // it landed on that monitor

  rig.press({rig.window().x + 310, rig.window().y + 20});
  rig.release_at({2000, 50});
  EXPECT_NE(log_text().find("island dragged to left (top 30)\n"), std::string::npos);
  rig.advance(340ms);
  rig.ticker.tick();
  land_island();
  // At this release the content's centre was 130 and its top 30 on that monitor. Had a top side
  // saved its position, those numbers would replace the ones below.
  EXPECT_EQ(settings_snapshot().side, "left");
  EXPECT_EQ(settings_snapshot().sideX, 890);  // kept from the free landing
  EXPECT_EQ(settings_snapshot().sideY, 484);
  EXPECT_EQ(settings_snapshot().screen, "at:1920,0|Side|1280x1024");
}

}  // namespace
