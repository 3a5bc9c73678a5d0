// The dictation key watch as pure decisions: transitions and re-check masks in, loop events out.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "app/flow/flow_keys.h"
#include "app/flow/key_watch.h"
#include "app/flow/pill.h"
#include "app/foundation/paths.h"
#include "platform/key_hook.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using K = FlowKeyKind;

namespace {

const Clock::time_point T0 = Clock::time_point() + 1000s;

struct Sent {
  K kind;
  Clock::duration at;  // since T0
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Sent& s) {
  return o << "{" << int(s.kind) << " @" << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count()
           << "ms}";
}

struct Watch {
  KeyWatch watch;
  std::vector<Sent> sent;
  explicit Watch(std::vector<uint32_t> dictation, std::vector<uint32_t> free = {}) {
    watch.set_combinations(std::move(dictation), std::move(free), 0, 0);
    watch.set_sender([this](const FlowKeyEvent& e) {
      sent.push_back({e.kind, e.at - T0});
      return true;
    });
  }
  void down(uint32_t vk, Clock::duration at, bool injected = false) { watch.key(vk, true, injected, T0 + at, T0 + at); }
  void up(uint32_t vk, Clock::duration at, bool injected = false) { watch.key(vk, false, injected, T0 + at, T0 + at); }
};

using Sends = std::vector<Sent>;

}  // namespace

TEST(KeyWatch, DictationKeysOtherKeysAndPause) {
  {  // left Ctrl + Windows: Press on the second key, Release on either; Windows alone nothing
    Watch w({162, 91});
    w.down(91, 0ms);
    w.up(91, 50ms);
    EXPECT_EQ(w.sent, Sends{});
    w.down(162, 100ms);
    w.down(91, 150ms);
    w.up(162, 400ms);
    w.up(91, 450ms);
    EXPECT_EQ(w.sent, (Sends{{K::Press, 150ms}, {K::Release, 400ms}}));
  }
  {  // auto-repeat of the held key sends nothing; Shift nothing; A OtherKey; Esc Escape
    Watch w({163});
    w.down(163, 0ms);
    w.down(163, 30ms);
    w.down(163, 60ms);
    w.down(160, 100ms);
    w.down(65, 200ms);
    w.down(27, 300ms);
    w.up(163, 400ms);
    EXPECT_EQ(w.sent, (Sends{{K::Press, 0ms}, {K::OtherKey, 200ms}, {K::Escape, 300ms}, {K::Release, 400ms}}));
  }
  {  // paused: nothing, not even Press, and so no Release after it
    Watch w({163});
    w.watch.pause_until(T0 + 10s);
    w.down(163, 0ms);
    w.down(65, 10ms);
    w.down(27, 20ms);
    w.up(163, 30ms);
    EXPECT_EQ(w.sent, Sends{});
    EXPECT_FALSE(w.watch.held());
  }
  {  // this program's own paste (Shift+Insert, marked as sent by us) while right Shift is the key
    Watch w({161});
    w.down(160, 0ms, true);
    w.down(45, 1ms, true);
    w.up(45, 2ms, true);
    w.up(160, 3ms, true);
    EXPECT_EQ(w.sent, Sends{});
  }
  {  // side-neutral Ctrl in a custom combination takes either Ctrl key
    Watch w({17, 65});
    w.down(163, 0ms);
    w.down(65, 10ms);
    w.up(65, 500ms);
    EXPECT_EQ(w.sent, (Sends{{K::Press, 10ms}, {K::Release, 500ms}}));
  }
}

TEST(KeyWatch, HandsFreeKeyTapsAndChords) {
  struct Case {
    const char* name;
    std::function<void(Watch&)> keys;
    Sends expected;
  };
  const std::vector<Case> cases = {
      {"tapped within 1.2 s: on the release", [](Watch& w) { w.down(113, 0ms); w.up(113, 1200ms); },
       {{K::HandsFree, 1200ms}}},
      {"held 1.3 s: nothing", [](Watch& w) { w.down(113, 0ms); w.up(113, 1300ms); }, {}},
      {"another key in between: nothing",
       [](Watch& w) { w.down(113, 0ms); w.down(65, 100ms); w.up(113, 200ms); }, {{K::OtherKey, 100ms}}},
      {"a modifier in between also forgets the tap",
       [](Watch& w) { w.down(113, 0ms); w.down(160, 100ms); w.up(113, 200ms); }, {}},
      {"pressed while the dictation key is held: at once",
       [](Watch& w) { w.down(163, 0ms); w.down(113, 500ms); w.up(113, 600ms); w.up(163, 900ms); },
       {{K::Press, 0ms}, {K::HandsFree, 500ms}, {K::Release, 900ms}}},
      {"a release stamped before its press counts",
       [](Watch& w) { w.down(113, 100ms); w.up(113, 50ms); }, {{K::HandsFree, 50ms}}},
  };
  for (const Case& c : cases) {
    Watch w({163}, {113});
    c.keys(w);
    EXPECT_EQ(w.sent, c.expected) << c.name;
  }
  {  // auto-repeat of a dictation key keeps a pending tap; its first press forgets it
    Watch w({162, 91}, {113});
    w.down(162, 0ms);
    w.down(113, 100ms);
    w.down(162, 130ms);
    w.up(113, 200ms);
    w.down(113, 300ms);
    w.down(91, 350ms);
    w.up(113, 400ms);
    EXPECT_EQ(w.sent, (Sends{{K::HandsFree, 200ms}, {K::Press, 350ms}}));
  }
  {  // paused: the tap is not remembered
    Watch w({163}, {113});
    w.watch.pause_until(T0 + 100ms);
    w.down(113, 0ms);
    w.watch.pause_until(std::nullopt);
    w.up(113, 200ms);
    EXPECT_EQ(w.sent, Sends{});
  }
}

TEST(KeyWatch, RecheckRepairsAMissedReleaseTwoTicksLater) {
  Watch w({163}, {113});
  w.down(163, 0ms);
  // The release was never seen (a lock screen): the physical state says up.
  EXPECT_FALSE(w.watch.recheck(0, 0, T0 + 200ms));
  EXPECT_TRUE(w.watch.recheck(0, 0, T0 + 400ms));
  EXPECT_EQ(w.sent, (Sends{{K::Press, 0ms}, {K::Release, 200ms}}));
  EXPECT_EQ(w.watch.dictation_mask(), 0u);
  EXPECT_FALSE(w.watch.held());
  // A mismatch that changes between two ticks is no mismatch yet; a match forgets it.
  EXPECT_FALSE(w.watch.recheck(1, 0, T0 + 600ms));
  EXPECT_FALSE(w.watch.recheck(0, 0, T0 + 800ms));
  EXPECT_FALSE(w.watch.recheck(1, 0, T0 + 1000ms));
  EXPECT_FALSE(w.watch.recheck(1, 1, T0 + 1200ms));
  EXPECT_TRUE(w.watch.recheck(1, 1, T0 + 1400ms));
  // A missed press of both: Press, and the hands-free key pressed while held.
  EXPECT_EQ(w.sent, (Sends{{K::Press, 0ms}, {K::Release, 200ms}, {K::Press, 1200ms}, {K::HandsFree, 1200ms}}));
}

TEST(KeyWatch, RecheckIgnoresKeysHeldOnlyByOurOwnStrokes) {
  Watch w({163});
  w.down(163, 0ms, true);
  EXPECT_FALSE(w.watch.recheck(1, 0, T0 + 200ms));
  EXPECT_FALSE(w.watch.recheck(1, 0, T0 + 400ms));
  EXPECT_EQ(w.sent, Sends{});
  // No dictation key at all: nothing is ever repaired.
  Watch none({});
  EXPECT_FALSE(none.watch.recheck(1, 0, T0));
  EXPECT_FALSE(none.watch.recheck(1, 0, T0 + 200ms));
}

TEST(KeyWatch, CodesLabelsAndKeysyms) {
  EXPECT_EQ(dictation_key_codes(DictationKey::right_ctrl, {}), (std::vector<uint32_t>{163}));
  EXPECT_EQ(dictation_key_codes(DictationKey::right_alt, {}), (std::vector<uint32_t>{165}));
  EXPECT_EQ(dictation_key_codes(DictationKey::right_shift, {}), (std::vector<uint32_t>{161}));
  EXPECT_EQ(dictation_key_codes(DictationKey::left_ctrl_super, {}), (std::vector<uint32_t>{162, 91}));
  EXPECT_EQ(dictation_key_codes(DictationKey::right_alt, {17, 18, 65, 66}), (std::vector<uint32_t>{17, 18, 65}));
  EXPECT_EQ(hands_free_codes({17, 17, 16, 65, 66}), (std::vector<uint32_t>{17, 16, 65}));
  EXPECT_EQ(key_list_text({163, 91}), "[163, 91]");

  FlowPrefs prefs;
  prefs.customKeys = {162, 91};
  EXPECT_EQ(dictation_key_label(prefs), "vk:162+91");
  prefs.customKeys.clear();
  prefs.key = DictationKey::right_alt;
  EXPECT_EQ(dictation_key_label(prefs), "right_alt");

  const std::vector<std::pair<uint32_t, uint32_t>> keysyms = {
      {XK_Control_R, 163}, {XK_Control_L, 162}, {XK_Alt_R, 165},   {XK_ISO_Level3_Shift, 165},
      {XK_Shift_R, 161},   {XK_Shift_L, 160},   {XK_Super_L, 91},  {XK_Escape, 27},
      {XK_a, 65},          {XK_Z, 90},          {XK_5, 53},        {XK_F4, 115},
      {XK_Insert, 45},     {XK_space, 32},      {XK_KP_3, 99},     {XK_Caps_Lock, 20},
      {XK_dead_acute, 0},
  };
  for (auto [keysym, vk] : keysyms) EXPECT_EQ(platform::vk_from_keysym(keysym), vk) << std::hex << keysym;
}

TEST(KeyWatch, TransitionInstantsFromTheServerClock) {
  const Clock::time_point now = T0;
  EXPECT_EQ(platform::key_instant(now, 10'000, 9'750), now - 250ms);
  EXPECT_EQ(platform::key_instant(now, 10'000, 5'000), now - 5000ms);
  EXPECT_EQ(platform::key_instant(now, 10'000, 4'999), now);  // older than 5 s
  EXPECT_EQ(platform::key_instant(now, 10'000, 10'001), now);  // from the future
  EXPECT_EQ(platform::key_instant(now, 5, 0xFFFFFFFBu), now - 10ms);  // across the 32-bit wrap
}

TEST(KeyWatch, AHandsFreeKeySharingTheDictationKeyIsDropped) {
  test::TempEnv env;
  env.set("DISPLAY", std::nullopt);
  auto flow = read_flow_state(env.root() / "Flow", 0);
  flow->data.prefs.freeKeys = {163};
  watch_flow_keys(flow);
  const auto log = [] { return test::read_file(local_data_dir() / "nubix.log"); };
  EXPECT_NE(log().find("flow: the hands-free key [163] shares a key with the dictation key [163]; two taps instead"),
            std::string::npos) << log();
  EXPECT_NE(log().find("flow: the key can't be watched: no X display"), std::string::npos);
  EXPECT_NE(log().find("flow dictation on (right_ctrl)"), std::string::npos);
  EXPECT_TRUE(key_watch().hands_free_combo().empty());
  EXPECT_EQ(key_watch().dictation_combo(), (std::vector<uint32_t>{163}));
  {
    std::lock_guard lock(flow->key_watcher_mutex);
    ASSERT_TRUE(flow->key_watcher);
  }
  stop_flow_keys(*flow);  // the loop thread ends and is waited for
  std::lock_guard lock(flow->key_watcher_mutex);
  EXPECT_FALSE(flow->key_watcher);
}
