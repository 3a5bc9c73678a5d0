// The pill's record over a fake window host: placement, parking, the page watchdog and reloads,
// notices, the pill commands' bodies and the keeper's passes.
#include <gtest/gtest.h>

#include <mutex>

#include "app/flow/pill.h"
#include "app/flow/pill_keeper.h"
#include "app/foundation/paths.h"
#include "tests/island/fake_island_host.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;

// The pill's timers call the host from their own threads.
class SafeHost : public test::FakeIslandHost {
 public:
  // Recursive, because a base implementation called with the lock held may come back into another
  // of these overrides on the same thread; a plain mutex would deadlock there.
  std::recursive_mutex m;
  using L = std::lock_guard<std::recursive_mutex>;
  // The comma expression creates a temporary lock that lives until the end of the full return
  // expression, so the base call and the building of the result both happen under it.
  std::optional<std::vector<MonitorRecord>> monitors() override { return L(m), FakeIslandHost::monitors(); }
  std::optional<MonitorRecord> primary_monitor() override { return L(m), FakeIslandHost::primary_monitor(); }
  std::optional<PhysPoint> pointer() override { return L(m), FakeIslandHost::pointer(); }
  bool has_window(std::string_view l) override { return L(m), FakeIslandHost::has_window(l); }
  std::optional<PhysPoint> outer_position(std::string_view l) override { return L(m), FakeIslandHost::outer_position(l); }
  std::optional<PhysSize> inner_size(std::string_view l) override { return L(m), FakeIslandHost::inner_size(l); }
  std::optional<double> scale_factor(std::string_view l) override { return L(m), FakeIslandHost::scale_factor(l); }
  bool set_size(std::string_view l, PhysSize s) override { return L(m), FakeIslandHost::set_size(l, s); }
  bool set_position(std::string_view l, PhysPoint p) override { return L(m), FakeIslandHost::set_position(l, p); }
  bool set_ignore_pointer(std::string_view l, bool i) override { return L(m), FakeIslandHost::set_ignore_pointer(l, i); }
  // A named guard holds the lock until the closing brace, which covers the base call as a
  // statement of its own.
  void emit_to(std::string_view l, std::string_view e, const Json& p) override { L g(m); FakeIslandHost::emit_to(l, e, p); }
  void emit_all(std::string_view e, const Json& p) override { L g(m); FakeIslandHost::emit_all(e, p); }
  bool post_to_main(std::function<void()> fn) override { return L(m), FakeIslandHost::post_to_main(std::move(fn)); }
  // The qualified call skips the fake and runs the interface's own version. The lock is held
  // across the whole call, so no timer thread can change the host between the values it gathers.
  std::optional<TickView> tick_view(std::string_view l) override { return L(m), IslandWindowHost::tick_view(l); }

  // Hands out a copy made under the lock, so a test can count and index the events while a timer
  // thread adds more.
  std::vector<test::FakeEvent> events_named(std::string_view e) { return L(m), named(e); }
  // Also a copy: a test has to call it again after each change to see the new position or size.
  test::FakeWindow pill() { return L(m), windows["pill"]; }
};

// What the pill asked of the rest of the program.
struct Calls {
  // Guards the lists below, since the ports that fill them can be called from timer threads as
  // well as from the test.
  std::mutex m;
  std::vector<std::string> reloads;
  // An empty entry is a hub opened without naming a page; a string is the page that was asked for.
  std::vector<std::optional<std::string>> hubs;
  std::vector<bool> memory_low;
  std::vector<FlowKeyKind> loop;
  // Copies under the lock, so a polling test can look at the list while the watchdog's thread
  // appends to it.
  std::vector<std::string> snapshot_reloads() {
    std::lock_guard l(m);
    return reloads;
  }
};

// Without a work area the whole monitor counts as usable: 1280x800 puts the bottom pill's lower
// edge at 796, 4 pixels above the monitor's end.
MonitorRecord monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale = 1.0,
                      std::optional<WorkArea> work = std::nullopt) {
  MonitorRecord m;
  m.name = "Display";
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.scale = scale;
  m.work = work;
  return m;
}

// One pill wired to the fake host, with its requests recorded in Calls. Members are destroyed in
// reverse order, so the environment, declared first, outlasts the rest. The host and the calls are
// shared pointers because a pill kept alive by a running timer may still use them after the rig
// has gone.
struct Rig {
  test::TempEnv env;
  std::shared_ptr<SafeHost> host = std::make_shared<SafeHost>();
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<PillControl> pill;

  explicit Rig(PillTimings timings = {}, double scale = 1.0, bool window = true) {
    host->monitor_list = {monitor(0, 0, 1280, 800, scale)};
    // The window starts at the parked position, so any other position in a test comes from a
    // placement. With `window` false there is no entry here, and the control below is told the
    // same.
    if (window) host->windows["pill"] = {.pos = {kPillParked, kPillParked}, .size = {520, 170}, .scale = scale};
    PillPorts ports;
    ports.host = host;
    // The ports capture this shared pointer by value and not the rig itself, so they stay valid
    // for as long as any copy of them exists.
    auto c = calls;
    ports.reload_page = [c](const std::string& reason) {
      std::lock_guard l(c->m);
      c->reloads.push_back(reason);
    };
    ports.show_hub = [c](std::optional<std::string> page) {
      std::lock_guard l(c->m);
      c->hubs.push_back(page);
    };
    ports.set_memory_low = [c](bool low) {
      std::lock_guard l(c->m);
      c->memory_low.push_back(low);
    };
    ports.send_loop_event = [c](FlowKeyKind k) {
      std::lock_guard l(c->m);
      c->loop.push_back(k);
    };
    pill = std::make_shared<PillControl>(window, ports, timings);
    // set_pill_voice and show_pill_notice take no pill argument; registering this one is what
    // makes them act on it.
    register_pill_control(pill);
    // Goes through update_pill, so every rig has already published one state before its test
    // begins. Tests that count "pill-state" events have to include it.
    update_pill(*pill, [](PillState& s) { apply_prefs_to_pill(default_flow_prefs(), s); });
  }
  // Takes the registration back, so that a later test's calls without a pill argument cannot reach
  // this one.
  ~Rig() { register_pill_control(nullptr); }

  void set(const std::function<void(PillState&)>& f) { update_pill(*pill, f); }
  // Gives a null Json when nothing was published, where back() on an empty list would be
  // undefined.
  Json last_state() {
    auto e = host->events_named("pill-state");
    return e.empty() ? Json() : e.back().payload;
  }
};

TEST(PillPlacement, EdgesScalesAndWorkAreas) {
  struct Case {
    const char* what;
    MonitorRecord m;
    const char* edge;
    PillWindowRect want;
  };
  // At the bottom the pill is 520x170, centred across, 4 above the work area's end: x =
  // (1280-520)/2 = 380, y = 800-170-4 = 626. At the sides it is 480x320, centred down: y =
  // (800-320)/2 = 240. Sizes and gap both grow with the scale, so 1.5 gives a gap of 6 and
  // 720x480. Nothing is clamped: in 400x150 the same sums give -60 and -24.
  const Case cases[] = {
      {"bottom", monitor(0, 0, 1280, 800), "bottom", {380, 626, 520, 170}},
      {"left", monitor(0, 0, 1280, 800), "left", {4, 240, 480, 320}},
      {"right", monitor(0, 0, 1280, 800), "right", {796, 240, 480, 320}},
      {"scale 2", monitor(0, 0, 1280, 800, 2.0), "bottom", {120, 452, 1040, 340}},
      {"scale 1.5 rounds half away", monitor(0, 0, 1920, 1080, 1.5), "left", {6, 300, 720, 480}},
      {"a panel at the bottom of a second monitor", monitor(1920, 0, 1920, 1080, 1.0, WorkArea{1920, 0, 1920, 1040}),
       "bottom", {2620, 866, 520, 170}},
      {"a dock on the left", monitor(0, 0, 1280, 800, 1.0, WorkArea{64, 0, 1216, 800}), "left", {68, 240, 480, 320}},
      {"right of a monitor left of the primary", monitor(-1280, 100, 1280, 800), "right", {-484, 340, 480, 320}},
      {"work area smaller than the pill", monitor(0, 0, 400, 150), "bottom", {-60, -24, 520, 170}},
  };
  for (const auto& c : cases) EXPECT_EQ(pill_window_rect(c.m, c.edge), c.want) << c.what;
}

TEST(PillPlacement, TargetMonitorFollowsTheWindowInFrontThenThePointerThenThePrimary) {
  const std::vector<MonitorRecord> two = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1280, 1024)};
  const auto primary = two[0];
  struct Case {
    const char* what;
    std::optional<ForegroundBox> front;
    std::optional<PhysPoint> pointer;
    // Every row has to set this, because the loop dereferences it without a check.
    std::optional<int32_t> want_x;
  };
  // The pointer is placed on the monitor that is not the answer wherever the front window should
  // decide. A box from 1500 to 2500 has its centre at 2000, on the second monitor. One from 1919
  // to 1921 has it at 1920, which belongs to the second monitor and no longer to the first. The
  // desktop's centre, 1600, would give the first monitor, so 1920 shows that its box was passed
  // over.
  const Case cases[] = {
      {"front window on the second monitor", ForegroundBox{2000, 100, 2600, 700}, PhysPoint{10, 10}, 1920},
      {"centre decides, not the corner", ForegroundBox{1500, 0, 2500, 400}, PhysPoint{10, 10}, 1920},
      {"centre on the first edge pixel", ForegroundBox{1919, 0, 1921, 10}, std::nullopt, 1920},
      {"desktop in front: the pointer's monitor", ForegroundBox{0, 0, 3200, 1080, false, true}, PhysPoint{2500, 5}, 1920},
      {"minimised window: the pointer's monitor", ForegroundBox{0, 0, 100, 100, true, false}, PhysPoint{2500, 5}, 1920},
      {"front window off every monitor", ForegroundBox{5000, 5000, 5100, 5100}, PhysPoint{100, 100}, 0},
      {"no window, no pointer: the primary", std::nullopt, std::nullopt, 0},
      {"pointer off every monitor: the primary", std::nullopt, PhysPoint{-5, -5}, 0},
  };
  for (const auto& c : cases) {
    auto got = pill_target_in(two, c.front, c.pointer, primary);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->x, *c.want_x) << c.what;
  }
  // With neither monitors nor a primary there is no place for the pill, and the result is empty.
  EXPECT_FALSE(pill_target_in({}, std::nullopt, PhysPoint{1, 1}, std::nullopt).has_value());
}

TEST(PillState, AFreshPillPublishesItsDefaultsAndStaysParked) {
  Rig rig;
  // Comparing the dumped text pins the order of the keys too, and that unset fields are sent as
  // null and not left out.
  EXPECT_EQ(rig.last_state().dump(),
            R"({"phase":"idle","edge":"bottom","key":"right_ctrl","noteStartedAt":null,"announcement":null,)"
            R"("enabled":false,"voice":null})");
  EXPECT_FALSE(rig.pill->visible());
  EXPECT_EQ(rig.host->pill().pos.x, kPillParked);
  EXPECT_TRUE(rig.host->events_named("pill-visible").empty());
}

TEST(PillState, ShowingPlacingAndParking) {
  Rig rig;
  rig.set([](PillState& s) { s.enabled = true; });
  EXPECT_TRUE(rig.pill->visible());
  auto w = rig.host->pill();
  EXPECT_EQ(w.pos.x, 380);
  EXPECT_EQ(w.pos.y, 626);
  EXPECT_EQ(w.size.width, 520u);
  EXPECT_EQ(w.size.height, 170u);
  auto visible = rig.host->events_named("pill-visible");
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0].payload, true);
  // The placement holds the origin of the monitor and the edge, not the window's own position of
  // 380, 626.
  EXPECT_EQ(rig.pill->placement(), (PillPlacement{0, 0, "bottom"}));
  {
    std::lock_guard l(rig.calls->m);
    EXPECT_EQ(rig.calls->memory_low, (std::vector<bool>{false, false}));
  }

  // An edge change while shown places it again at the new edge.
  rig.set([](PillState& s) { s.edge = "left"; });
  w = rig.host->pill();
  EXPECT_EQ(w.pos.x, 4);
  EXPECT_EQ(w.pos.y, 240);
  // The side edges use another shape, 480x320, so a change of edge has to resize the window as
  // well as move it.
  EXPECT_EQ(w.size.width, 480u);
  EXPECT_EQ(w.size.height, 320u);
  rig.set([](PillState& s) { s.edge = "right"; });
  EXPECT_EQ(rig.host->pill().pos.x, 796);

  // Parked (never hidden) once nothing is left to show.
  rig.set([](PillState& s) { s.enabled = false; });
  EXPECT_FALSE(rig.pill->visible());
  EXPECT_EQ(rig.host->pill().pos.x, kPillParked);
  EXPECT_EQ(rig.host->pill().pos.y, kPillParked);
  EXPECT_FALSE(rig.pill->placement().has_value());
  EXPECT_EQ(rig.host->events_named("pill-visible").back().payload, false);

  // An edge change while parked moves nothing; the next show uses it.
  rig.set([](PillState& s) { s.edge = "bottom"; });
  EXPECT_EQ(rig.host->pill().pos.x, kPillParked);
  // A running note is enough to show the pill although `enabled` is false, and it appears at the
  // edge chosen while parked: x is 380, the bottom position.
  rig.set([](PillState& s) { s.noteStartedAt = 1700000000000; });
  EXPECT_EQ(rig.host->pill().pos.x, 380);
  rig.set([](PillState& s) { s.noteStartedAt.reset(); });
  EXPECT_EQ(rig.host->pill().pos.x, kPillParked);
}

TEST(PillState, DoubleScaleSizesInPhysicalPixels) {
  Rig rig({}, 2.0);
  rig.set([](PillState& s) { s.enabled = true; });
  auto w = rig.host->pill();
  // The window is 520*2 = 1040 wide, so x = (1280-1040)/2 = 120; y = 800-340-8 = 452, with the gap
  // doubled as well.
  EXPECT_EQ(w.pos.x, 120);
  EXPECT_EQ(w.pos.y, 452);
  EXPECT_EQ(w.size.width, 1040u);
  EXPECT_EQ(w.size.height, 340u);
}

TEST(PillState, WithoutAWindowNothingIsPlaced) {
  Rig rig({}, 1.0, false);
  rig.set([](PillState& s) { s.enabled = true; });
  // Visibility follows from the state alone, so it turns true and is published even though there
  // is no window to move.
  EXPECT_TRUE(rig.pill->visible());
  EXPECT_TRUE(rig.host->windows.empty());
  EXPECT_EQ(rig.last_state()["enabled"], true);
}

TEST(PillState, BandsAreShortestFloatsAndNullWhenNotFinite) {
  const std::array<float, 9> bands{0.1f, 0.0f, 1.0f, 0.333333343f, -0.5f, std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN(), 1e-7f, 0.123456789f};
  // Each number is the shortest text that reads back as the same float; widened to double first,
  // 0.1f would print as 0.10000000149011612. JSON has no infinity or NaN, hence the nulls.
  EXPECT_EQ(pill_bands_json(bands).dump(), "[0.1,0.0,1.0,0.33333334,-0.5,null,null,1e-07,0.12345679]");
}

TEST(PillState, KeyLabelsAndVoice) {
  FlowPrefs p = default_flow_prefs();
  EXPECT_EQ(dictation_key_label(p), "right_ctrl");
  p.key = DictationKey::left_ctrl_super;
  EXPECT_EQ(dictation_key_label(p), "left_ctrl_super");
  // Custom keys win over the named key, which is still set here; their codes are joined with a
  // plus in the order given.
  p.customKeys = {162, 65};
  EXPECT_EQ(dictation_key_label(p), "vk:162+65");

  Rig rig;
  // A voice state alone shows the pill, which is not enabled here, and clearing it hides the pill
  // again.
  set_pill_voice(PillVoice{"thinking", "what time is it", ""});
  EXPECT_EQ(rig.last_state()["voice"], (Json{{"phase", "thinking"}, {"heard", "what time is it"}, {"answer", ""}}));
  EXPECT_TRUE(rig.pill->visible());
  set_pill_voice(std::nullopt);
  EXPECT_FALSE(rig.pill->visible());
}

TEST(PillWatchdog, ASilentPageIsReloadedOnceAMinute) {
  PillTimings t;
  t.watchdog = 50ms;
  Rig rig(t);
  rig.set([](PillState& s) { s.enabled = true; });
  // The change to "listening" starts the watchdog. Nothing in this test answers for the page, so
  // the 50 ms run out; the reason text says 5 s whatever the timing is set to.
  rig.set([](PillState& s) { s.phase = "listening"; });
  ASSERT_TRUE(test::eventually([&] { return !rig.calls->snapshot_reloads().empty(); }));
  EXPECT_EQ(rig.calls->snapshot_reloads()[0], "page silent 5 s after the dictation started");

  // The minute gate, asked directly.
  reload_pill_page(*rig.pill, "again");
  // The watchdog's reload has just used up the gate, so this request is dropped and not queued.
  EXPECT_EQ(rig.calls->snapshot_reloads().size(), 1u);
}

TEST(PillWatchdog, TheReloadGateOpensAgainAfterItsTime) {
  PillTimings t;
  t.reload_gap = 100ms;
  Rig rig(t);
  rig.set([](PillState& s) { s.enabled = true; });
  reload_pill_page(*rig.pill, "first");
  // Refused as long as it comes within 100 ms of the first; a refused request leaves no entry in
  // the list.
  reload_pill_page(*rig.pill, "too soon");
  ASSERT_TRUE(test::eventually([&] {
    // The condition itself keeps asking until the gate lets one through. It stops at the second
    // entry, so exactly one "later" is recorded.
    reload_pill_page(*rig.pill, "later");
    return rig.calls->snapshot_reloads().size() == 2;
  }));
  EXPECT_EQ(rig.calls->snapshot_reloads(), (std::vector<std::string>{"first", "later"}));
}

TEST(PillNotices, IdsTextsReplacementAndButtons) {
  Rig rig;
  // The long duration keeps the notice's timer out of the test. Ids count up from 1 with each
  // notice, so the four shown here are 1 to 4.
  show_pill_notice("mic", "#FF6B6B", "Nobody was heard in this recording.", PillButton{"Open Settings", "openSettings"},
                   1h);
  EXPECT_EQ(rig.last_state()["announcement"].dump(),
            R"({"id":1,"icon":"mic","tint":"#FF6B6B","text":"Nobody was heard in this recording.",)"
            R"("action":"Open Settings","actionId":"openSettings"})");
  EXPECT_TRUE(rig.pill->visible());

  show_pill_notice("clipboard", "#F7B32B", "Left on the clipboard.", std::nullopt, 1h);
  EXPECT_EQ(rig.last_state()["announcement"]["id"], 2);
  EXPECT_EQ(rig.last_state()["announcement"]["action"], nullptr);

  // A stale dismiss publishes the state unchanged.
  const auto before = rig.host->events_named("pill-state").size();
  // Notice 2 is showing, so a dismiss for 1 must not remove it. This is what protects a new notice
  // from a click meant for the one it replaced.
  pill_action(*rig.pill, "dismiss", 1);
  EXPECT_EQ(rig.host->events_named("pill-state").size(), before + 1);
  EXPECT_EQ(rig.last_state()["announcement"]["id"], 2);
  // A stale button opens nothing.
  pill_action(*rig.pill, "announcement", 1);
  EXPECT_TRUE(rig.calls->hubs.empty());
  EXPECT_EQ(rig.last_state()["announcement"]["id"], 2);

  show_pill_notice("check", "#34D399", "Notes ready", PillButton{"See", "openNotes"}, 1h);
  // The button's action id picks the hub page: "openNotes" opens "notes" and "openSettings" opens
  // "settings". Using the button also removes the notice, and as nothing else kept the pill up, it
  // is parked.
  pill_action(*rig.pill, "announcement", 3);
  EXPECT_EQ(rig.calls->hubs, (std::vector<std::optional<std::string>>{"notes"}));
  EXPECT_EQ(rig.last_state()["announcement"], nullptr);
  EXPECT_FALSE(rig.pill->visible());

  show_pill_notice("mic", "#FF6B6B", "x", PillButton{"Open Settings", "openSettings"}, 1h);
  pill_action(*rig.pill, "announcement", 4);
  EXPECT_EQ(rig.calls->hubs.back(), "settings");
  pill_action(*rig.pill, "hub", std::nullopt);
  EXPECT_EQ(rig.calls->hubs.back(), std::nullopt);
}

TEST(PillNotices, ANoticeOutlivesItsTimeWhileThePointerRestsOnThePill) {
  PillTimings t;
  // When a notice's time is up under the pointer, its timer looks again at this interval; 20 ms
  // keeps the wait after the pointer leaves short.
  t.notice_hover_poll = 20ms;
  Rig rig(t);
  rig.pill->hovered = true;
  show_pill_notice("mic", "#FF6B6B", "held", std::nullopt, 20ms);
  // Many times its own length later it is still there...
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.pill->snapshot().announcement->text, "held");
  // ...and goes at the first check after the pointer left, parking the pill it alone showed.
  rig.pill->hovered = false;
  ASSERT_TRUE(test::eventually([&] { return !rig.pill->snapshot().announcement; }));
  // Waited for separately, because the timer works on its own thread and the test may see the
  // notice gone before the pill is parked.
  EXPECT_TRUE(test::eventually([&] { return !rig.pill->visible(); }));
  EXPECT_EQ(rig.host->pill().pos.x, kPillParked);
}

TEST(PillNotices, AReplacedNoticesTimerRemovesNothing) {
  Rig rig;
  show_pill_notice("mic", "#FF6B6B", "first", std::nullopt, 30ms);
  // Three states are published by now: one from the rig and one for each notice. The fourth
  // therefore comes from the first timer at 30 ms, well before the second notice's own end at 400
  // ms.
  show_pill_notice("mic", "#FF6B6B", "second", std::nullopt, 400ms);
  // The first timer ends and republishes the state without touching the second notice.
  ASSERT_TRUE(test::eventually([&] { return rig.host->events_named("pill-state").size() >= 4; }));
  EXPECT_EQ(rig.pill->snapshot().announcement->text, "second");
  ASSERT_TRUE(test::eventually([&] { return !rig.pill->snapshot().announcement; }));
}

TEST(PillCommands, HotRectsAndLoopButtons) {
  Rig rig;
  EXPECT_TRUE(pill_hot(*rig.pill, Json::parse("[[10,20,100,40],[0,0,5.5,5.5]]")));
  ASSERT_EQ(rig.pill->hot_rects().size(), 2u);
  // An object, a rectangle of three numbers, a string among the numbers, and a flat list where a
  // list of rectangles is needed. Each is refused as a whole and the two earlier rectangles stay.
  for (const char* bad : {R"({"x":1})", "[[1,2,3]]", R"([[1,2,3,"4"]])", "[1,2,3,4]"})
    EXPECT_FALSE(pill_hot(*rig.pill, Json::parse(bad))) << bad;
  EXPECT_EQ(rig.pill->hot_rects().size(), 2u);
  // The resting capsule beside its hot rectangle: four numbers, or nothing at all.
  EXPECT_TRUE(pill_hot(*rig.pill, Json::parse("[[212,144,96,26]]"), Json::parse("[237,158,46,10]")));
  EXPECT_EQ(rig.pill->hot_rects().size(), 1u);
  // A bad capsule refuses the rectangles that came with it too: two valid ones are passed here,
  // yet the count stays at 1.
  for (const char* bad : {"[237,158,46]", R"(["237",158,46,10])", R"({"x":237})"})
    EXPECT_FALSE(pill_hot(*rig.pill, Json::parse("[[0,0,1,1],[0,0,2,2]]"), Json::parse(bad))) << bad;
  EXPECT_EQ(rig.pill->hot_rects().size(), 1u);

  pill_action(*rig.pill, "dictate", std::nullopt);
  pill_action(*rig.pill, "finish", std::nullopt);
  pill_action(*rig.pill, "cancel", std::nullopt);
  pill_action(*rig.pill, "whatever", std::nullopt);
  EXPECT_EQ(rig.calls->loop, (std::vector<FlowKeyKind>{FlowKeyKind::Dictate, FlowKeyKind::Finish, FlowKeyKind::Cancel}));

  // Both far edges belong to the rectangle: 10+100 = 110 and 20+40 = 60 are inside, 110.5 is not.
  EXPECT_TRUE(pill_point_inside({{10, 20, 100, 40}}, 110, 60));   // bottom-right corner
  EXPECT_TRUE(pill_point_inside({{10, 20, 100, 40}}, 10, 20));    // top-left corner
  EXPECT_FALSE(pill_point_inside({{10, 20, 100, 40}}, 110.5, 60));
  EXPECT_FALSE(pill_point_inside({}, 0, 0));
}

TEST(PillKeeper, PointerPassThroughChangesOnlyOnAChange) {
  PillTimings t;
  t.keeper_pass = 1ms;
  Rig rig(t);
  rig.host->pointer_at = PhysPoint{390, 640};  // inside the capsule below once placed
  rig.set([](PillState& s) { s.enabled = true; });
  // Hot rectangles are relative to the window. With the window at 380, 626 this one covers 380 to
  // 420 across and 626 to 656 down on the screen, so the pointer at 390, 640 is inside.
  ASSERT_TRUE(pill_hot(*rig.pill, Json::parse("[[0,0,40,30]]")));
  PillKeeper keeper(rig.pill);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(keeper.pass());
  auto pointer = rig.host->events_named("pill-pointer");
  ASSERT_EQ(pointer.size(), 1u);
  EXPECT_EQ(pointer[0].payload, true);
  // Over a hot rectangle the window takes the pointer; elsewhere it lets clicks through to what
  // lies beneath.
  EXPECT_FALSE(rig.host->pill().ignore_pointer);

  {
    std::lock_guard l(rig.host->m);
    rig.host->pointer_at = PhysPoint{420, 656};  // exactly on the right and bottom edges: still inside
  }
  ASSERT_TRUE(keeper.pass());
  EXPECT_EQ(rig.host->events_named("pill-pointer").size(), 1u);

  {
    std::lock_guard l(rig.host->m);
    rig.host->pointer_at = PhysPoint{700, 700};
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(keeper.pass());
  pointer = rig.host->events_named("pill-pointer");
  ASSERT_EQ(pointer.size(), 2u);
  EXPECT_EQ(pointer[1].payload, false);
  EXPECT_TRUE(rig.host->pill().ignore_pointer);
}

TEST(PillKeeper, FollowsTheMonitorInUseUnlessHovered) {
  PillTimings t;
  t.keeper_pass = 1ms;
  Rig rig(t);
  rig.set([](PillState& s) { s.enabled = true; });
  EXPECT_EQ(rig.host->pill().pos.x, 380);
  {
    std::lock_guard l(rig.host->m);
    rig.host->monitor_list.push_back(monitor(1280, 0, 1280, 800));
    rig.host->pointer_at = PhysPoint{1500, 10};
  }
  rig.pill->hovered = true;
  PillKeeper keeper(rig.pill);
  // Twice the six passes that are enough to move it below, so it is the hover that holds the pill
  // here and not a check that has yet to come round.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(keeper.pass());
  EXPECT_EQ(rig.host->pill().pos.x, 380);
  rig.pill->hovered = false;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(keeper.pass());
  // The second monitor begins at 1280 and has the same size, so the pill stands at the same offset
  // of 380 within it.
  EXPECT_EQ(rig.host->pill().pos.x, 1280 + 380);
  EXPECT_EQ(rig.pill->placement(), (PillPlacement{1280, 0, "bottom"}));
}

TEST(PillKeeper, ReportsPuttingBackOnTopOnceAMinuteAndReloadsASilentPage) {
  PillTimings t;
  t.keeper_pass = 1ms;
  // With no silence allowed, the page counts as silent from the start. The reload gate keeps its
  // default, so 61 passes still give a single reload.
  t.page_silence = 0ms;
  Rig rig(t);
  int asked = 0;
  // The port is fixed at creation: a pill of its own with a window that is always covered.
  PillPorts ports = rig.pill->ports();
  // Set on the copy before the control is built from it. Every call claims the window was covered
  // and has been raised, so `asked` equals the number of times it was put back.
  ports.restack = [&asked] {
    ++asked;
    return PillRestack{PillRestack::Kind::put_back, {}};
  };
  auto pill = std::make_shared<PillControl>(true, ports, t);
  update_pill(*pill, [](PillState& s) { s.enabled = true; });
  PillKeeper keeper(pill);
  ASSERT_TRUE(keeper.pass());
  EXPECT_EQ(asked, 1);  // right after being shown, whatever the tick
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(keeper.pass());
  EXPECT_EQ(asked, 3);  // then on ticks 31 and 61
  const std::string log = test::read_file(local_data_dir() / "nubix.log");
  EXPECT_NE(log.find("flow pill: was under other windows; put back on top 1 time(s), could not 0 time(s)"),
            std::string::npos);
  // It was put back three times but reported once: the first is logged at once, and the other two
  // fall within the same minute, so no line with a count of 2 may appear yet.
  EXPECT_EQ(log.find("put back on top 2 time(s)"), std::string::npos);
  EXPECT_EQ(rig.calls->snapshot_reloads(), (std::vector<std::string>{"page silent 15 s while it shows"}));

  // Parked, the keeper waits; stop ends the wait.
  update_pill(*pill, [](PillState& s) { s.enabled = false; });
  // pass() blocks while the pill is parked, so the stop has to come from another thread. It may
  // arrive before or during the wait, and pass() must return false either way. The join is needed
  // because destroying a joinable thread ends the program.
  std::thread stopper([&] { pill->stop_keeper(); });
  EXPECT_FALSE(keeper.pass());
  stopper.join();
}

}  // namespace
