// One dictation's start and delivery over a recognizer, a paste and key state given by the test;
// the pill is a window-less one, the Flow folder and the log a private temporary home.
#include <gtest/gtest.h>

#include <fstream>

#include "app/flow/dictation.h"
#include "app/flow/history.h"
#include "app/foundation/paths.h"
#include "app/foundation/util.h"
#include "app/speech/models.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Rig {
  test::TempEnv env;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<PillControl> pill = std::make_shared<PillControl>(false, PillPorts{});
  std::shared_ptr<FlowState> flow;
  std::optional<std::string> heard = "hi there!";
  std::vector<std::string> pasted;
  PasteOutcome outcome = PasteOutcome::pasted;
  int key_looks = 0;

  Rig() {
    env.set("PULSE_SERVER", std::nullopt);
    set_event_emitter(events);
    register_pill_control(pill);
    flow = read_flow_state(env.local() / "Nubix" / "Flow", now_millis());
  }
  ~Rig() {
    register_pill_control(nullptr);
    set_event_emitter(nullptr);
  }

  DeliveryPorts ports() {
    DeliveryPorts p;
    p.transcribe = [this](std::span<const float>) -> std::optional<Transcript> {
      if (!heard) return std::nullopt;
      return Transcript{*heard, {}};
    };
    p.paste = [this](const std::string& text) {
      pasted.push_back(text);
      return outcome;
    };
    p.keys_held = [this](std::span<const uint32_t>) { return ++key_looks < 4; };  // let go after 45 ms
    return p;
  }
  std::expected<void, std::string> deliver(double seconds, uint32_t lost = 0,
                                           std::optional<RunningApp> app = RunningApp{"xterm", "Xterm"}) {
    return deliver_dictation(*flow, FinishedRecording{std::vector<float>(16'000, 0.1f), std::move(app), seconds, lost},
                             ports());
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  std::string notice() const {
    const auto a = pill->snapshot().announcement;
    return a ? a->icon + "|" + a->tint + "|" + a->text + "|" + a->actionId.value_or("") : "";
  }
};

}  // namespace

TEST(Delivery, AHeardTextIsPastedCountedAndKept) {
  Rig r;
  ASSERT_TRUE(r.deliver(2.0));
  EXPECT_EQ(r.pasted, (std::vector<std::string>{"hi there!"}));
  EXPECT_EQ(r.key_looks, 4);
  EXPECT_TRUE(r.logged("flow: 2 words in ")) << r.log();
  EXPECT_EQ(r.pill->snapshot().phase, "idle");

  std::lock_guard lock(r.flow->mutex);
  const FlowData& d = r.flow->data;
  ASSERT_EQ(d.history.size(), 1u);
  EXPECT_EQ(d.history[0].text, "hi there!");
  EXPECT_EQ(d.history[0].app, "Xterm");
  EXPECT_EQ(d.history[0].words, 2u);
  EXPECT_EQ(d.history[0].seconds, 2.0);
  const auto today = day_key(local_date(now_millis()));
  EXPECT_EQ(d.stats.days.at(today), (DayStats{2, 2.0, 1}));
  EXPECT_EQ(d.stats.apps, (std::map<std::string, uint64_t>{{"Xterm", 2}}));
  const auto sent = r.events->named("flow-history");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "settings");
  EXPECT_EQ(sent[0].payload, entry_json(d.history[0]));
  EXPECT_TRUE(fs::exists(d.folder / "history.json"));
  EXPECT_TRUE(fs::exists(d.folder / "stats.json"));
}

TEST(Delivery, KeepDaysZeroKeepsOnlyTheLastTextAndANoApplicationDictationLeavesAppsAlone) {
  Rig r;
  {
    std::lock_guard lock(r.flow->mutex);
    r.flow->data.prefs.keepDays = 0;
  }
  ASSERT_TRUE(r.deliver(1.5, 0, dictation_app(RunningApp{"explorer", "Explorer"})));
  std::lock_guard lock(r.flow->mutex);
  EXPECT_TRUE(r.flow->data.history.empty());
  EXPECT_EQ(r.flow->data.last_text, "hi there!");
  EXPECT_TRUE(r.flow->data.stats.apps.empty());
  EXPECT_EQ(r.flow->data.stats.days.begin()->second.words, 2u);
  const auto sent = r.events->named("flow-history");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].payload.is_null());
  EXPECT_EQ(dictation_app(RunningApp{"xterm", "Xterm"}), (RunningApp{"xterm", "Xterm"}));
  EXPECT_EQ(dictation_app(std::nullopt), std::nullopt);
}

TEST(Delivery, NothingHeardNoRecognizerAndRefusedPastes) {
  {  // blank text, sound lost twice, 3 s
    Rig r;
    r.heard = " \n\t ";
    ASSERT_TRUE(r.deliver(3.0, 2));
    EXPECT_TRUE(r.logged("flow: the voice model heard no words in 3.0 s, sound lost 2 times\n")) << r.log();
    EXPECT_EQ(r.notice(), "mic|#FF6B6B|The PC froze for a moment and the sound came in broken. Say it again.|");
    EXPECT_TRUE(r.pasted.empty());
    EXPECT_TRUE(r.events->named("flow-history").empty());
  }
  {  // nothing lost: the other text; under a second: no notice
    Rig r;
    r.heard = "";
    ASSERT_TRUE(r.deliver(1.0));
    EXPECT_EQ(r.notice(), "mic|#FF6B6B|No words were heard. Say it again, a little closer to the microphone.|");
    Rig s;
    s.heard = "";
    ASSERT_TRUE(s.deliver(0.8));
    EXPECT_TRUE(s.logged("flow: the voice model heard no words in 0.8 s\n"));
    EXPECT_EQ(s.notice(), "");
    EXPECT_EQ(s.pill->snapshot().phase, "idle");
  }
  {  // no recognizer
    Rig r;
    r.heard = std::nullopt;
    EXPECT_EQ(r.deliver(2.0), std::unexpected(std::string("the voice model is not loaded")));
    EXPECT_EQ(r.notice(),
              "mic|#FF6B6B|The voice model did not load. Open Nubix > Dictation and download it again.|");
  }
  {  // keystrokes refused: copied, counted all the same
    Rig r;
    r.outcome = PasteOutcome::keystrokes_refused;
    ASSERT_TRUE(r.deliver(2.0));
    EXPECT_EQ(r.pill->snapshot().phase, "copied");
    EXPECT_EQ(r.notice(), "clipboard|#F7B32B|Your words are copied: click where you want them and press Ctrl+V.|");
    std::lock_guard lock(r.flow->mutex);
    EXPECT_EQ(r.flow->data.history.size(), 1u);
  }
  {  // clipboard refused: the worker's error, statistics kept
    Rig r;
    r.outcome = PasteOutcome::clipboard_refused;
    EXPECT_EQ(r.deliver(2.0), std::unexpected(std::string("the clipboard refused the text")));
    std::lock_guard lock(r.flow->mutex);
    EXPECT_EQ(r.flow->data.history.size(), 1u);
  }
}

TEST(Delivery, KeysStillHeldAfterASecondDoNotStopThePaste) {
  Rig r;
  DeliveryPorts p = r.ports();
  p.keys_held = [](std::span<const uint32_t> codes) {
    EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.end()), (std::vector<uint32_t>{165}));
    return true;
  };
  p.key_wait = 100ms;
  {
    std::lock_guard lock(r.flow->mutex);
    r.flow->data.prefs.key = DictationKey::right_alt;
  }
  ASSERT_TRUE(deliver_dictation(*r.flow, FinishedRecording{{0.1f}, std::nullopt, 2.0, 0}, p));
  EXPECT_EQ(r.pasted.size(), 1u);
}

TEST(Delivery, StartWithoutTheModelOrWithoutASoundServer) {
  Rig r;
  EXPECT_EQ(start_dictation(*r.flow), std::nullopt);
  EXPECT_EQ(r.notice(),
            "download|#3B9EFF|Download the voice model first, in Nubix \u2192 Settings \u2192 Recognition.|openSettings");
  EXPECT_EQ(r.pill->snapshot().phase, "idle");

  // Files of the table's sizes make the set present; no sound server answers in this home.
  const fs::path table = r.env.root() / "table.json";
  Json rows = Json::array();
  for (const ModelFile& f : model_set(kRecognizerSet).files) {
    test::write_file(model_dir(kRecognizerSet) / f.name, std::string(3, 'x'));
    rows.push_back({{"set", kRecognizerSet}, {"file", f.name}, {"url", ""}, {"sha256", ""}, {"size", 3}});
  }
  test::write_file(table, rows.dump());
  r.env.set("NUBIX_MODEL_TABLE", table.string());
  ASSERT_TRUE(models_present(model_set(kRecognizerSet)));
  EXPECT_EQ(start_dictation(*r.flow), std::nullopt);
  EXPECT_TRUE(r.logged("flow: microphone: ")) << r.log();
  EXPECT_EQ(r.pill->snapshot().phase, "failed");
  EXPECT_EQ(r.notice(), "mic|#FF6B6B|Nubix can't hear you: the microphone is not allowed or not available.|");
}

TEST(Delivery, BandRanges) {
  EXPECT_EQ(dictation_band_ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{
                                         {2, 5}, {5, 8}, {8, 13}, {13, 20}, {20, 33}, {33, 53}, {53, 86}, {86, 139}, {139, 224}}));
}
