// The dictation page commands through the dispatcher on a private LOCALAPPDATA, under Xvfb so that
// turning dictation on starts the real key hook: saving preferences and what it sets going (the
// key watcher's decision table, the pill, the recognizer, the listener, "flow-prefs"), the key
// pause, the status with a private PulseAudio server, and the history, statistics and list
// commands with their files, including files that cannot be written, links planted beside them,
// and arguments that repeat a key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/commands/commands.h"
#include "app/flow/files.h"
#include "app/flow/flow_keys.h"
#include "app/flow/key_watch.h"
#include "app/flow/pill.h"
#include "app/flow/prefs_apply.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/speech/models.h"
#include "platform/fake/secret_store.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One day in milliseconds, the unit of now_millis and of the history dates.
constexpr uint64_t kDay = 86'400'000;

// Sets the three fields the history tests look at; the rest get fixed filler values.
Entry entry(std::string id, uint64_t date, std::string text) {
  return Entry{std::move(id), date, std::move(text), std::nullopt, 1, 1};
}

// Gives each test its own data folder, flow state and pill, and counts the calls that saving makes
// to the recognizer and listener. Much of what the commands touch is process-wide (emitter,
// credential store, key watch, pill control, follow-ups), so SetUp installs it and TearDown must
// take it out again before the next test.
class FlowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_event_emitter(emitter);
    // Held in memory, so a key stored by a test stays out of the user's real credential store.
    set_credential_store(std::make_shared<platform::fake::MemoryCredentialStore>());
    register_flow_commands(h.dispatcher);
    flow = read_flow_state(flow_folder(), now_millis());
    // The commands look the state up by this name when they are called; without it they answer an
    // error, as WithoutTheFlowStateTheStateErrorIsAnswered shows.
    h.states->manage("flow", flow);
    pill = create_pill(false, {}, FlowPrefs{});
    follow_ups();
  }
  void TearDown() override {
    // A test may have left the real key hook running, so it is stopped while the state and the
    // pill it works with still exist.
    stop_flow_keys(*flow);
    key_watch().pause_until(std::nullopt);
    // The follow-ups capture this fixture. Leaving them set would let a later save call into a
    // destroyed object.
    set_flow_prefs_follow_ups({});
    register_pill_control(nullptr);
    set_event_emitter(nullptr);
    set_credential_store(nullptr);
  }

  // Counts what saving asks of the recognizer and the listener.
  void follow_ups(bool notes_recording = false, bool listener = false) {
    // Each call replaces the whole set. The two answers are captured by value, so a test changes
    // them by calling follow_ups again, while the three counters keep their values until a test
    // zeroes them.
    set_flow_prefs_follow_ups({
        .notes_recording = [notes_recording] { return notes_recording; },
        .listener_present = [listener] { return listener; },
        .stop_listener = [this] { ++listener_stops; },
        .start_voice_listener = [this] { ++listener_starts; },
        .release_recognizer = [this] { ++releases; },
    });
  }

  // Sends the record as the settings page does. It replaces the stored one whole: a field left out
  // goes back to its default and does not keep its earlier value.
  CommandReply set_prefs(Json prefs) { return *h.call("settings", "flow_set_prefs", Json{{"prefs", std::move(prefs)}}); }
  std::string file(const std::string& name) const { return test::read_file(flow_folder() / name); }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }

  // A watcher standing in for a running one: it records what the loop would receive.
  std::shared_ptr<std::vector<FlowKeyKind>> fake_watcher() {
    // Shared between the test and the callback, so what was received can still be read after the
    // command has dropped the watcher.
    auto received = std::make_shared<std::vector<FlowKeyKind>>();
    std::lock_guard lock(flow->key_watcher_mutex);
    flow->key_watcher = KeyWatcher{[received](const FlowKeyEvent& e) {
                                     received->push_back(e.kind);
                                     return true;
                                   },
                                   nullptr};
    return received;
  }
  // none: no watcher; false: the stand-in; true: one started by watch_flow_keys.
  std::optional<bool> watcher() {
    // The watcher has its own mutex, separate from the one that guards the preferences and
    // history.
    std::lock_guard lock(flow->key_watcher_mutex);
    if (!flow->key_watcher) return std::nullopt;
    return flow->key_watcher->key_hook != nullptr;
  }
  FlowPrefs prefs() {
    // Returns a copy made under the lock, so tests can compare it without holding the mutex.
    std::lock_guard lock(flow->mutex);
    return flow->data.prefs;
  }

  // Declared first because members are built in order: the private folders must be in place before
  // the harness and the flow state use them, and they are removed after the other members are
  // gone.
  test::TempEnv env;
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  test::Harness h{false};
  std::shared_ptr<FlowState> flow;
  std::shared_ptr<PillControl> pill;
  int releases = 0, listener_stops = 0, listener_starts = 0;
};

TEST_F(FlowCommands, SavingEmptyPrefsWritesTheDefaultsAndTellsEveryWindow) {
  {
    // Starts from values that differ from the defaults, so the save below proves that omitted
    // fields are reset: keepDays goes from 3 to 30 and edge from left to bottom.
    std::lock_guard lock(flow->mutex);
    flow->data.prefs.edge = PillEdge::left;
    flow->data.prefs.keepDays = 3;
  }
  ASSERT_TRUE(set_prefs(Json::object()).ok());
  // Compared as text, which also fixes the field order and the two-space indent of the file.
  EXPECT_EQ(file("prefs.json"), R"({
  "enabled": false,
  "key": "right_ctrl",
  "customKeys": [],
  "freeKeys": [],
  "edge": "bottom",
  "mic": "",
  "keepDays": 30,
  "cleanup": false,
  "defaultStyle": "natural",
  "summaryEngine": "claude",
  "openAtLaunch": true,
  "voice": false,
  "voiceOutput": "system",
  "voiceGender": "female"
})");
  const auto events = emitter->named("flow-prefs");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "*");
  EXPECT_EQ(events[0].payload, flow_prefs_json(FlowPrefs{}));
  EXPECT_EQ(pill->snapshot().edge, "bottom");

  // The edge and the key label reach the pill even while dictation is off, but new keys alone
  // start no watcher.
  ASSERT_TRUE(set_prefs(Json::parse(R"({"edge": "right", "customKeys": [163, 120]})")).ok());
  EXPECT_EQ(pill->snapshot().edge, "right");
  EXPECT_EQ(pill->snapshot().key, dictation_key_label(prefs()));
  EXPECT_EQ(watcher(), std::nullopt);
}

TEST_F(FlowCommands, RefusedPrefsChangeNothing) {
  // An unknown edge, a fraction where a whole number is wanted (30.0 is refused although it equals
  // 30), a null for a string, and a record that is not an object.
  for (const Json& bad : {Json{{"edge", "top"}}, Json{{"keepDays", 30.0}}, Json{{"mic", nullptr}}, Json("x")}) {
    const CommandReply reply = set_prefs(bad);
    ASSERT_FALSE(reply.ok()) << bad.dump();
    EXPECT_TRUE(reply.error.starts_with("invalid args `prefs` for command `flow_set_prefs`: ")) << reply.error;
  }
  // Parsing fails before anything acts: no file, no event, and the preferences in memory are still
  // the defaults.
  EXPECT_FALSE(fs::exists(flow_folder() / "prefs.json"));
  EXPECT_TRUE(emitter->named("flow-prefs").empty());
  EXPECT_EQ(prefs(), FlowPrefs{});
  const CommandReply missing = *h.call("settings", "flow_set_prefs", Json::object());
  EXPECT_FALSE(missing.ok());
}

TEST_F(FlowCommands, EnablingStartsTheRealKeyWatcher) {
  ASSERT_TRUE(set_prefs(Json{{"enabled", true}}).ok());
  EXPECT_EQ(watcher(), std::optional(true));
  EXPECT_NE(log().find("flow dictation on (right_ctrl)"), std::string::npos) << log();
  EXPECT_TRUE(pill->snapshot().enabled);
  // 163 is the key code that the right_ctrl preset stands for; right_alt further down gives 165.
  EXPECT_EQ(key_watch().dictation_combo(), (std::vector<uint32_t>{163}));

  // The record unchanged: the watcher stays, the pill is published again, the event is sent.
  const size_t events = emitter->named("flow-prefs").size();
  // The hook's identity tells a watcher that was kept from one that was stopped and started again,
  // which watcher() alone would report the same way.
  const auto before = [&] {
    std::lock_guard lock(flow->key_watcher_mutex);
    return flow->key_watcher->key_hook;
  }();
  ASSERT_TRUE(set_prefs(Json{{"enabled", true}}).ok());
  {
    std::lock_guard lock(flow->key_watcher_mutex);
    EXPECT_EQ(flow->key_watcher->key_hook, before);
  }
  EXPECT_EQ(emitter->named("flow-prefs").size(), events + 1);
  // Saving the same record again must not release the recognizer.
  EXPECT_EQ(releases, 0);

  // New keys: a new watcher on the new combination.
  ASSERT_TRUE(set_prefs(Json{{"enabled", true}, {"key", "right_alt"}}).ok());
  EXPECT_EQ(key_watch().dictation_combo(), (std::vector<uint32_t>{165}));
  {
    std::lock_guard lock(flow->key_watcher_mutex);
    EXPECT_NE(flow->key_watcher->key_hook, before);
  }
}

TEST_F(FlowCommands, KeyWatcherDecisionTable) {
  struct Case {
    const char* what;
    bool old_enabled, new_enabled;
    Json change;  // beside "enabled"
    bool notes_recording, listener;
    bool stopped;                // the running loop received Stop
    std::optional<bool> after;  // the watcher afterwards (see watcher())
    int releases;
  };
  const Case cases[] = {
      {"off stays off", false, false, {{"key", "right_alt"}}, false, false, false, std::nullopt, 0},
      {"off to on starts", false, true, Json::object(), false, false, false, true, 0},
      {"on to off stops and releases", true, false, Json::object(), false, false, true, std::nullopt, 1},
      {"on to off during a meeting keeps the recognizer", true, false, Json::object(), true, false, true,
       std::nullopt, 0},
      {"on to off while the wake phrase listens keeps it", true, false, Json::object(), false, true, true,
       std::nullopt, 0},
      {"on, keys unchanged: nothing", true, true, {{"edge", "left"}}, false, false, false, false, 0},
      {"on, new preset key: stop, then start", true, true, {{"key", "right_shift"}}, false, false, true, true, 1},
      {"on, new free keys: stop, then start", true, true, Json::parse(R"({"freeKeys": [123]})"), false, false, true, true, 1},
      {"on, new custom keys: stop, then start", true, true, Json::parse(R"({"customKeys": [162, 91]})"), false, false, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture, so a real watcher started by the row before has to go first.
    stop_flow_keys(*flow);
    {
      // Written straight into the state. Going through the command would start a watcher and run
      // the follow-ups before the row begins.
      std::lock_guard lock(flow->mutex);
      flow->data.prefs = FlowPrefs{};
      flow->data.prefs.enabled = c.old_enabled;
    }
    std::shared_ptr<std::vector<FlowKeyKind>> received;
    // With dictation off there is no watcher to stand in for, and received stays null.
    if (c.old_enabled) received = fake_watcher();
    // Puts the pill in the middle of a dictation, so that turning off has something to clear.
    update_pill([](PillState& s) {
      s.enabled = true;
      s.phase = "listening";
    });
    // Zeroed just before the save, so the count belongs to this row alone.
    releases = 0;
    follow_ups(c.notes_recording, c.listener);

    Json next = c.change;
    next["enabled"] = c.new_enabled;
    ASSERT_TRUE(set_prefs(next).ok());

    // The comparison wants exactly one Stop and nothing else; a second Stop would fail it. A null
    // received counts as not stopped.
    EXPECT_EQ(received && *received == std::vector{FlowKeyKind::Stop}, c.stopped);
    EXPECT_EQ(watcher(), c.after);
    EXPECT_EQ(releases, c.releases);
    // Stopped for good, not restarted: the pill must be switched off and must leave the listening
    // phase set above. A restart is covered by the next check.
    if (c.stopped && !c.after) {
      EXPECT_FALSE(pill->snapshot().enabled);
      EXPECT_EQ(pill->snapshot().phase, "idle");
    }
    if (c.after == std::optional(true)) {
      EXPECT_TRUE(pill->snapshot().enabled);
    }
  }
}

// The listener depends on the microphone and the voice setting. A new microphone means stop and
// start, turning voice on means start alone, and an unrelated field such as cleanup means neither.
// The start follow-up is called for a new microphone even with voice off, as the second row shows.
TEST_F(FlowCommands, MicAndVoiceChangesReachTheListener) {
  struct Case {
    Json prefs;
    int stops, starts;
  };
  const Case cases[] = {
      {Json::object(), 0, 0},
      {{{"mic", "USB"}}, 1, 1},
      {{{"mic", "USB"}, {"voice", true}}, 0, 1},
      {{{"mic", "USB"}, {"voice", true}, {"cleanup", true}}, 0, 0},
      {{{"mic", "Desk"}, {"voice", true}}, 1, 1},
  };
  for (const Case& c : cases) {
    // The counters are reset but the preferences are not: each row is compared with the record
    // saved by the row before. That is why mic has to be repeated; leaving it out would count as a
    // change back to the empty default.
    listener_stops = listener_starts = 0;
    ASSERT_TRUE(set_prefs(c.prefs).ok());
    EXPECT_EQ(listener_stops, c.stops) << c.prefs.dump();
    EXPECT_EQ(listener_starts, c.starts) << c.prefs.dump();
  }
}

TEST_F(FlowCommands, ANewKeepDaysPrunesTheHistoryAtOnce) {
  const uint64_t now = now_millis();
  {
    std::lock_guard lock(flow->mutex);
    // Entries aged 1, 10 and 40 days. The last is already past the default keep time of 30 days.
    flow->data.history = {entry("new", now - kDay, "new"), entry("mid", now - 10 * kDay, "mid"),
                          entry("old", now - 40 * kDay, "old")};
  }
  // Another key changes: the history stays as it is, even the entry past the keep time.
  ASSERT_TRUE(set_prefs(Json{{"cleanup", true}}).ok());
  EXPECT_EQ(h.ok("hub", "flow_history").size(), 3u);
  // Not even rewritten: the history file is touched here when keepDays changes, not on every save
  // of the preferences.
  EXPECT_FALSE(fs::exists(flow_folder() / "history.json"));

  // With 7 days, the 1-day entry stays and those of 10 and 40 days go, both in memory and in the
  // file.
  ASSERT_TRUE(set_prefs(Json{{"keepDays", 7}}).ok());
  const Json history = h.ok("hub", "flow_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], "new");
  EXPECT_EQ(Json::parse(file("history.json")), history);
}

TEST_F(FlowCommands, AFailedPrefsSaveIsAnsweredAndTheNewPrefsStillAct) {
  // A folder under the name the save uses for its temporary file, built from the process id and a
  // counter, makes the save fail.
  fs::create_directories(flow_folder() / ("prefs.json.bravik-" + std::to_string(::getpid()) + "-0"));
  const CommandReply reply = set_prefs(Json{{"enabled", true}, {"edge", "left"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error.starts_with("could not save prefs.json: ")) << reply.error;
  // The failure is reported to the page and in the log, yet the new record is already in force:
  // the state, the key watcher, the pill and the event all follow it. Code that handles the error
  // must not assume the old preferences still apply.
  EXPECT_TRUE(prefs().enabled);
  EXPECT_EQ(watcher(), std::optional(true));
  EXPECT_EQ(pill->snapshot().edge, "left");
  EXPECT_EQ(emitter->named("flow-prefs").size(), 1u);
  EXPECT_NE(log().find("flow: could not save prefs.json: "), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(flow_folder() / "prefs.json"));
}

TEST_F(FlowCommands, PauseKeysForAtMostAMinute) {
  const auto before = KeyClock::now();
  // 600 seconds are cut to 60, so the pause is still on 59 seconds after the call.
  ASSERT_TRUE(h.ok("settings", "flow_pause_keys", Json{{"seconds", 600}}).is_null());
  const auto after = KeyClock::now();
  EXPECT_TRUE(key_watch().paused(after + 59s));
  EXPECT_FALSE(key_watch().paused(before + 60s + 1ms));

  // A new pause replaces the running one even when it ends sooner: 5 seconds from now instead of
  // the rest of the minute.
  ASSERT_TRUE(h.ok("settings", "flow_pause_keys", Json{{"seconds", 5}}).is_null());
  EXPECT_FALSE(key_watch().paused(KeyClock::now() + 6s));
  // Zero ends the pause at once, while a negative number is refused as an argument.
  ASSERT_TRUE(h.ok("settings", "flow_pause_keys", Json{{"seconds", 0}}).is_null());
  EXPECT_FALSE(key_watch().paused(KeyClock::now()));
  EXPECT_FALSE(h.call("settings", "flow_pause_keys", Json{{"seconds", -1}})->ok());
}

TEST_F(FlowCommands, StatusListsTheMicrophonesOfTheSoundServer) {
  // Three sources on one silent sink. Two share the description TestMic, and zeta is loaded first,
  // so neither the count nor the order of the reply can come straight from the load order.
  test::SoundServer server{{"module-null-sink sink_name=micfeed channels=1",
                            "module-remap-source source_name=zeta master=micfeed.monitor "
                            "source_properties=device.description=Zeta",
                            "module-remap-source source_name=mic master=micfeed.monitor "
                            "source_properties=device.description=TestMic",
                            "module-remap-source source_name=mic2 master=micfeed.monitor "
                            "source_properties=device.description=TestMic"}};
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.pactl("set-default-source mic"));
  const Json status = h.ok("hub", "flow_status");
  // Microphones are listed by description, so mic and mic2 make one entry, and the default one
  // comes first. The sink's own monitor source is not listed as a microphone.
  EXPECT_EQ(status["mics"].dump(), R"([{"name":"TestMic","default":true},{"name":"Zeta","default":false}])");
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["keys"], "ok");
  EXPECT_EQ(status["prefs"], flow_prefs_json(FlowPrefs{}));
  EXPECT_EQ(status["models"], speech_models_status());
  EXPECT_EQ(status["autostarted"], false);
  EXPECT_EQ(status["hasClaudeKey"], false);
  // Goes to the in-memory store from SetUp. The next status call sees it, so the answer is looked
  // up on each call and not kept from the first.
  ASSERT_TRUE(set_api_secret("anthropic-api-key", "sk-ant"));
  EXPECT_EQ(h.ok("hub", "flow_status")["hasClaudeKey"], true);
}

// Having no sound server is not an error: the status is still answered, with an empty list.
TEST_F(FlowCommands, StatusWithoutASoundServerHasNoMicrophones) {
  const Json status = h.ok("hub", "flow_status");
  EXPECT_EQ(status["mics"], Json::array());
  EXPECT_EQ(status["platform"], "linux");
}

TEST_F(FlowCommands, WithoutTheFlowStateTheStateErrorIsAnswered) {
  // A second harness with the commands registered but no flow state managed. The state from SetUp
  // belongs to h and does not reach it.
  test::Harness bare{false};
  register_flow_commands(bare.dispatcher);
  const CommandReply reply = *bare.call("hub", "flow_status");
  EXPECT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error.starts_with("state not managed for field `flow` on command `flow_status`")) << reply.error;
}

TEST_F(FlowCommands, DeleteAndClearHistory) {
  {
    std::lock_guard lock(flow->mutex);
    // Two entries share the id a. Deleting by id removes both, which leaves b alone.
    flow->data.history = {entry("a", 3, "one"), entry("b", 2, "two"), entry("a", 1, "three")};
    flow->data.last_text = "kept";
    flow->data.stats.days["2026-12-17"] = DayStats{5, 3, 1};
  }
  ASSERT_TRUE(h.ok("hub", "flow_delete", Json{{"id", "a"}}).is_null());
  Json history = h.ok("hub", "flow_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], "b");
  EXPECT_EQ(Json::parse(file("history.json")), history);

  // An unknown id is answered as a success and removes nothing, so the page need not check that
  // the entry still exists.
  ASSERT_TRUE(h.ok("hub", "flow_delete", Json{{"id", "nobody"}}).is_null());
  EXPECT_EQ(h.ok("hub", "flow_history").size(), 1u);

  // A marker in place of real statistics: if clearing the history alone also saved the statistics,
  // this text would be overwritten.
  test::write_file(flow_folder() / "stats.json", "{\"kept\": true}");
  ASSERT_TRUE(h.ok("hub", "flow_clear", Json{{"everything", false}}).is_null());
  EXPECT_EQ(file("history.json"), "[]");
  EXPECT_EQ(file("stats.json"), "{\"kept\": true}");
  {
    std::lock_guard lock(flow->mutex);
    // Clearing the history also forgets the last dictated text, while the day's statistics stay
    // until everything is cleared.
    EXPECT_FALSE(flow->data.last_text);
    EXPECT_EQ(flow->data.stats.days.size(), 1u);
  }
  ASSERT_TRUE(h.ok("hub", "flow_clear", Json{{"everything", true}}).is_null());
  EXPECT_EQ(Json::parse(file("stats.json")), Json::parse(R"({"days":{},"apps":{}})"));
  EXPECT_EQ(h.ok("hub", "flow_stats")["all"]["words"], 0);
}

TEST_F(FlowCommands, StatsOfTodayThroughTheCommand) {
  // Days are keyed by local date, so the test builds today's key with the same functions instead
  // of a fixed text.
  const std::string today = day_key(local_date(now_millis()));
  {
    std::lock_guard lock(flow->mutex);
    // 90 words in 60 seconds give the 90 words per minute expected for the week.
    flow->data.stats.days[today] = DayStats{90, 60, 2};
    flow->data.stats.apps["Code"] = 90;
  }
  const Json stats = h.ok("hub", "flow_stats");
  // The daily list ends with today, and a single day with words makes a streak of 1.
  EXPECT_EQ(stats["daily"].back(), Json::array({today, 90}));
  EXPECT_EQ(stats["streak"], 1);
  EXPECT_EQ(stats["week"]["wordsPerMinute"], 90);
  EXPECT_EQ(stats["apps"], Json({{"Code", 90}}));
}

TEST_F(FlowCommands, ListsAreReplacedWholeAndSaved) {
  // Sent without an id: the command gives the snippet one. The id is read back below because the
  // test cannot know it beforehand.
  ASSERT_TRUE(h.ok("hub", "flow_set_snippets", Json::parse(R"({"snippets": [{"trigger": "sig", "text": "Best, Ada"}]})")).is_null());
  const Json snippets = h.ok("hub", "flow_snippets");
  ASSERT_EQ(snippets.size(), 1u);
  const std::string id = snippets[0]["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(file("snippets.json"), "[\n  {\n    \"id\": \"" + id + "\",\n    \"trigger\": \"sig\",\n    \"text\": \"Best, Ada\"\n  }\n]");

  // An id that is sent is kept, so the list comes back equal to what was saved.
  const Json words = Json::parse(R"({"words": ["Nubix"], "replacements": [{"id": "r1", "from": "new bix", "to": "Nubix"}]})");
  ASSERT_TRUE(h.ok("hub", "flow_set_words", Json{{"words", words}}).is_null());
  EXPECT_EQ(h.ok("hub", "flow_words"), words);
  EXPECT_EQ(Json::parse(file("words.json")), words);

  const Json styles = Json::parse(R"([{"id": "code", "name": "Code", "style": "verbatim"}])");
  ASSERT_TRUE(h.ok("hub", "flow_set_styles", Json{{"styles", styles}}).is_null());
  EXPECT_EQ(h.ok("hub", "flow_styles"), styles);
  // Kept to show that the refused save below leaves the file as it was, byte for byte.
  const std::string styles_file = file("styles.json");

  // One unknown style refuses the whole list; the rows stored before stay in memory and on disk.
  const CommandReply bad = *h.call("hub", "flow_set_styles",
                                   Json::parse(R"({"styles": [{"id": "x", "name": "X", "style": "shouty"}]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error.starts_with("invalid args `styles` for command `flow_set_styles`: ")) << bad.error;
  EXPECT_EQ(h.ok("hub", "flow_styles"), styles);
  EXPECT_EQ(file("styles.json"), styles_file);

  const CommandReply no_text = *h.call("hub", "flow_set_snippets", Json::parse(R"({"snippets": [{"trigger": "x"}]})"));
  ASSERT_FALSE(no_text.ok());
  EXPECT_NE(no_text.error.find("missing field `text`"), std::string::npos) << no_text.error;
  EXPECT_EQ(h.ok("hub", "flow_snippets"), snippets);
}

// Each command changes the state first and saves afterwards, so a failed save is answered with the
// file's name while the change stays. The flow_delete row names an id that is not in the history
// and still fails, which shows that the save runs even when nothing was removed.
TEST_F(FlowCommands, FailedListSavesAreAnsweredAndTheChangeStaysInMemory) {
  struct Case {
    const char* file;
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"words.json", "flow_set_words", Json::parse(R"({"words": {"words": ["a"], "replacements": []}})")},
      {"snippets.json", "flow_set_snippets", Json{{"snippets", Json::array()}}},
      {"styles.json", "flow_set_styles", Json{{"styles", Json::array()}}},
      {"history.json", "flow_delete", Json{{"id", "x"}}},
      {"history.json", "flow_clear", Json{{"everything", false}}},
      {"stats.json", "flow_clear", Json{{"everything", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path blocker = flow_folder() / (std::string(c.file) + ".bravik-" + std::to_string(::getpid()) + "-0");
    // Blocks the temporary name of this row's file alone. In the last row the history can
    // therefore be saved, and the error names stats.json.
    fs::create_directories(blocker);
    const CommandReply reply = *h.call("hub", c.command, c.args);
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error.starts_with("could not save " + std::string(c.file) + ": ")) << reply.error;
    // Taken away again so that the next row meets one blocked file at most.
    fs::remove_all(blocker);
  }
  EXPECT_EQ(h.ok("hub", "flow_words")["words"], Json::array({"a"}));
  EXPECT_EQ(h.ok("hub", "flow_styles"), Json::array());
}

// A link planted where a save puts its temporary file (the old fixed name, and the first names of
// this process's own pattern) is never written through: the link's target keeps its bytes, the
// saved file is a plain file of its own, and it and the Flow folder are the user's alone.
TEST_F(FlowCommands, SavesNeverWriteThroughALinkAndAreTheUsersAlone) {
  struct Case {
    const char* file;
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"prefs.json", "flow_set_prefs", Json{{"prefs", {{"edge", "left"}}}}},
      {"words.json", "flow_set_words", Json::parse(R"({"words": {"words": ["a"], "replacements": []}})")},
      {"snippets.json", "flow_set_snippets", Json::parse(R"({"snippets": [{"trigger": "sig", "text": "Best"}]})")},
      {"styles.json", "flow_set_styles", Json::parse(R"({"styles": [{"id": "c", "name": "C", "style": "verbatim"}]})")},
  };
  // Lies outside the Flow folder, so a write through one of the links would show up as changed
  // text here.
  const fs::path victim = env.root() / "victim.txt";
  test::write_file(victim, "precious");
  // Made beforehand with wider permissions, so the save has to tighten an existing folder, not
  // just create a new one with the right mode.
  fs::create_directories(flow_folder());
  ::chmod(flow_folder().c_str(), 0755);  // as older versions left it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string name = c.file;
    // Both numbered names are taken, so the save has to get past them and still succeed, unlike
    // with the folder used as a blocker in the tests above.
    const std::vector<fs::path> links{flow_folder() / (name + ".tmp"),
                                      flow_folder() / (name + ".bravik-" + std::to_string(::getpid()) + "-0"),
                                      flow_folder() / (name + ".bravik-" + std::to_string(::getpid()) + "-1")};
    for (const fs::path& link : links) fs::create_symlink(victim, link);
    const CommandReply reply = *h.call("hub", c.command, c.args);
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(test::read_file(victim), "precious");
    const fs::path saved = flow_folder() / name;
    // symlink_status looks at the entry itself; status would follow a link and report the type of
    // its target.
    EXPECT_EQ(fs::symlink_status(saved).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The links are left in place: the save neither removes them nor renames them over the real
    // file.
    for (const fs::path& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  // Owner access alone, although the folder was set to 0755 before the first save.
  EXPECT_EQ(fs::status(flow_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A key given twice anywhere in the arguments, as the page's text carries them, refuses the whole
// command; the reader's own duplicate rule would otherwise keep the last value.
TEST_F(FlowCommands, ARepeatedKeyRefusesTheWholeCommand) {
  // Sends raw text because a Json object cannot hold the same key twice; the repeat would be lost
  // before it reached the dispatcher. The reply may come later through the loop, so the loop runs
  // until it has arrived.
  auto call_text = [&](const char* command, std::string_view args) {
    std::optional<CommandReply> answer;
    EXPECT_TRUE(h.dispatcher.dispatch_text("settings", command, args, [&](CommandReply r) { answer = std::move(r); }));
    h.loop.run_until([&] { return answer.has_value(); });
    return *answer;
  };
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The repeat sits inside the record, at the top level, and inside a list element. At the top
  // level the error names prefs twice, once as the argument and once as the repeated field.
  const Case cases[] = {
      {"flow_set_prefs", R"({"prefs": {"edge": "left", "keepDays": 3, "edge": "right"}})",
       "invalid args `prefs` for command `flow_set_prefs`: duplicate field `edge`"},
      {"flow_set_prefs", R"({"prefs": {"edge": "left"}, "prefs": {"edge": "right"}})",
       "invalid args `prefs` for command `flow_set_prefs`: duplicate field `prefs`"},
      {"flow_set_snippets", R"({"snippets": [{"trigger": "a", "text": "b", "text": "c"}]})",
       "invalid args `snippets` for command `flow_set_snippets`: duplicate field `text`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandReply reply = call_text(c.command, c.args);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error, c.error);
  }
  // Neither the first nor the last of the repeated values was used: no file, no event, and the
  // defaults still in memory.
  EXPECT_FALSE(fs::exists(flow_folder() / "prefs.json"));
  EXPECT_FALSE(fs::exists(flow_folder() / "snippets.json"));
  EXPECT_EQ(prefs(), FlowPrefs{});
  EXPECT_TRUE(emitter->named("flow-prefs").empty());
  // The same keys once each are taken.
  ASSERT_TRUE(call_text("flow_set_prefs", R"({"prefs": {"edge": "left", "keepDays": 3}})").ok());
  EXPECT_EQ(prefs().edge, PillEdge::left);
}

}  // namespace
