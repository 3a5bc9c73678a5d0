// Dictation's files and state under a private LOCALAPPDATA: what start-up reads, what it keeps of a
// file it cannot use, and what each change writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/flow/files.h"
#include "app/flow/state.h"
#include "app/foundation/paths.h"
#include "app/foundation/managed_states.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary environment. put() seeds raw bytes, file(), log() and
// corrupt_copies() look at the disk directly, and load() runs the start-up reader on the folder.
// Checks therefore compare what is really stored with what the program holds in memory, and
// calling load() again stands for a restart.
class FlowFiles : public ::testing::Test {
 protected:
  fs::path folder() const { return env_.local() / "Nubix" / "Flow"; }
  // Writes past the program's own savers, so a test can plant text they would not produce, such as
  // a doubled key. Tests call it before the folder exists.
  void put(const std::string& name, const std::string& text) { test::write_file(folder() / name, text); }
  std::string file(const std::string& name) const { return test::read_file(folder() / name); }
  std::string log() const { return test::read_file(env_.local() / "Nubix" / "nubix.log"); }
  // Returns the names, not the contents, of the copies set aside for one file. Directory order is
  // unspecified, so callers check that there is exactly one before they use index 0.
  std::vector<std::string> corrupt_copies(const std::string& name) const {
    std::vector<std::string> out;
    // directory_iterator throws on a folder that does not exist; no folder simply means no copies.
    if (!fs::exists(folder())) return out;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(e.path().filename().string());
    return out;
  }
  // The clock is passed in, so pruning by age gives the same result on whatever day the tests run.
  // Tests with tiny dates pass their own small value.
  std::shared_ptr<FlowState> load(uint64_t now = kNow) { return read_flow_state(folder(), now); }

  // Milliseconds since 1970, the unit of an entry's date; kDay is 24 * 60 * 60 * 1000 in the same
  // unit.
  static constexpr uint64_t kNow = 1'800'000'000'000;  // 2027-01-15
  static constexpr uint64_t kDay = 86'400'000;
  test::TempEnv env_;
};

TEST_F(FlowFiles, MissingFilesGiveTheDefaultsAndNothingIsWritten) {
  ManagedStates states;
  // Unlike load(), this goes through the state registry and finds the folder by itself, which is
  // why the folder is checked below as well.
  load_flow_state(states);
  auto state = states.get<FlowState>("flow");
  ASSERT_NE(state, nullptr);
  const FlowData& d = state->data;
  EXPECT_EQ(d.folder, local_data_dir() / "Flow");
  EXPECT_EQ(d.prefs, default_flow_prefs());
  EXPECT_TRUE(d.history.empty());
  EXPECT_EQ(d.stats, Stats{});
  EXPECT_EQ(d.words, Words{});
  EXPECT_TRUE(d.snippets.empty());
  EXPECT_EQ(d.styles, default_styles());
  EXPECT_FALSE(d.last_text);
  EXPECT_FALSE(state->key_watcher);
  // Reading must not create the folder; the first save does that.
  EXPECT_FALSE(fs::exists(folder()));

  // A second start-up step keeps the first state.
  load_flow_state(states);
  // Compares the pointers, not the contents: a replaced state would leave earlier holders working
  // on an object nobody else sees.
  EXPECT_EQ(states.get<FlowState>("flow"), state);
}

TEST_F(FlowFiles, TheHubOpensAtLaunchUnlessThePreferenceSaysNo) {
  ManagedStates none;
  // With no flow state registered at all the answer is still yes.
  EXPECT_TRUE(flow_open_at_launch(none));
  put("prefs.json", R"({"openAtLaunch": false})");
  ManagedStates states;
  load_flow_state(states);
  EXPECT_FALSE(flow_open_at_launch(states));
}

TEST_F(FlowFiles, DefaultPrefsAreWrittenWithAllFourteenKeysInOrder) {
  save_prefs(folder(), default_flow_prefs());
  // The whole text is compared, so key order, the two-space indent and the missing newline at the
  // end are fixed too. A new preference has to be added here in its place.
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
  // No file with this suffix, built from the process id, may remain beside prefs.json once the
  // save has returned.
  EXPECT_FALSE(fs::exists(folder() / ("prefs.json.bravik-" + std::to_string(::getpid()) + "-0")));
  EXPECT_EQ(load()->data.prefs, default_flow_prefs());
}

// parse_flow_prefs reports why a text is refused, while read_flow_prefs turns a refusal into the
// defaults. Absent keys take their default and unknown keys are skipped, but one bad value
// discards the good ones beside it as well.
TEST_F(FlowFiles, PrefsArePartialOrRefusedAsAWhole) {
  FlowPrefs left = default_flow_prefs();
  left.enabled = true;
  left.edge = PillEdge::left;
  EXPECT_EQ(read_flow_prefs(R"({"enabled": true, "edge": "left"})"), left);
  EXPECT_EQ(read_flow_prefs(R"( {"enabled": true, "edge": "left", "colour": [1, {"x": null}]} )"), left);

  FlowPrefs custom = default_flow_prefs();
  custom.customKeys = {162, 91};
  custom.keepDays = -1;
  // 4294967295 is the largest unsigned 32-bit value; the list of refused texts below has the next
  // number up.
  custom.freeKeys = {4294967295u};
  EXPECT_EQ(read_flow_prefs(R"({"customKeys": [162, 91], "keepDays": -1, "freeKeys": [4294967295]})"), custom);

  // Variants are case-sensitive, and whole-number fields refuse 30.0 and 3e1 although both are
  // whole. 9223372036854775808 is one past the largest signed 64-bit value. A key given twice is
  // refused even when both values agree, and so is a second document after the first.
  for (const char* bad : {R"({"edge": "top"})", R"({"edge": "Left"})", R"({"keepDays": 30.0})", R"({"keepDays": 3e1})",
                          R"({"keepDays": 9223372036854775808})", R"({"mic": null})", R"({"enabled": 1})",
                          R"({"enabled": true, "enabled": true})", R"({"customKeys": [-1]})",
                          R"({"freeKeys": [4294967296]})", R"({"defaultStyle": "formal"})", R"({} {})", "[]", ""}) {
    EXPECT_FALSE(parse_flow_prefs(bad)) << bad;
    EXPECT_EQ(read_flow_prefs(bad), default_flow_prefs()) << bad;
  }
  EXPECT_EQ(parse_flow_prefs(R"({"edge": "top"})").error(),
            "edge: unknown variant `top`, expected one of `bottom`, `left`, `right`");
}

TEST_F(FlowFiles, AnUnreadablePrefsFileIsKeptBesideItBeforeTheDefaultsApply) {
  // Many JSON parsers accept a doubled key and keep one of the values, so this file is unusable
  // only under the strict reader. The copy must hold both values, exactly as written.
  put("prefs.json", R"({"enabled": true, "enabled": false})");
  EXPECT_EQ(load()->data.prefs, default_flow_prefs());
  const auto copies = corrupt_copies("prefs.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::read_file(folder() / copies[0]), R"({"enabled": true, "enabled": false})");
  EXPECT_NE(log().find("flow: prefs.json could not be read; kept as " + copies[0]), std::string::npos) << log();
  // The bad file itself stays until the next save.
  EXPECT_EQ(file("prefs.json"), R"({"enabled": true, "enabled": false})");

  // A folder where the file should be cannot be read at all: defaults, nothing to keep.
  fs::remove(folder() / "prefs.json");
  fs::create_directories(folder() / "prefs.json");
  EXPECT_EQ(load()->data.prefs, default_flow_prefs());
}

// Every Flow file may be a FIFO (which would hold the start for good), a link to /dev/zero (read
// without end) or far past its size: the start goes on with the defaults; what is too large is
// moved aside before a save could replace it.
TEST_F(FlowFiles, FilesThatAreNoFilesOrFarTooLargeGiveTheirDefaultsAtOnce) {
  // The same six names go through three rounds: FIFO, endless device, oversized file. Each round
  // removes the previous object before it puts its own in place.
  const std::vector<std::string> names = {"prefs.json", "history.json", "stats.json", "words.json", "snippets.json",
                                          "styles.json"};
  fs::create_directories(folder());
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so a
  // plain open would hang the test instead of failing it.
  for (const auto& name : names) ASSERT_EQ(::mkfifo((folder() / name).c_str(), 0600), 0) << name;
  auto check_defaults = [&](const std::shared_ptr<FlowState>& state) {
    EXPECT_EQ(state->data.prefs, default_flow_prefs());
    EXPECT_TRUE(state->data.history.empty());
    EXPECT_EQ(state->data.stats, Stats{});
    EXPECT_EQ(state->data.words, Words{});
    EXPECT_TRUE(state->data.snippets.empty());
    EXPECT_EQ(state->data.styles, default_styles());
  };
  check_defaults(load());
  for (const auto& name : names) {
    EXPECT_NE(log().find("flow: " + name + " is not a usable file; its default is used"), std::string::npos) << log();
    // Something that is not a regular file is left where it is, neither moved nor copied.
    EXPECT_TRUE(fs::is_fifo(folder() / name)) << name;
    fs::remove(folder() / name);
    // The link leads to a device that never reports an end of file, so reading until the end would
    // not return.
    fs::create_symlink("/dev/zero", folder() / name);
  }
  check_defaults(load());
  for (const auto& name : names) {
    fs::remove(folder() / name);
    test::write_file(folder() / name, "{}");
    // One byte over the limit is the smallest size that must be refused. Growing the file fills it
    // with zero bytes, so no large text has to be built.
    fs::resize_file(folder() / name, flow_file_limit(name) + 1);
  }
  check_defaults(load());
  for (const auto& name : names) {
    const auto copies = corrupt_copies(name);
    ASSERT_EQ(copies.size(), 1u) << name;
    EXPECT_EQ(fs::file_size(folder() / copies[0]), flow_file_limit(name) + 1);
    EXPECT_NE(log().find("flow: " + name + " is larger than " + std::to_string(flow_file_limit(name)) +
                         " bytes; kept as " + copies[0]),
              std::string::npos)
        << log();
    // This differs from a file that fails to parse, which is copied and stays in place: an
    // oversized one is moved, so its name is free afterwards.
    EXPECT_FALSE(fs::exists(folder() / name)) << name;
  }
}

TEST_F(FlowFiles, AHistoryEntryWithoutSecondsEmptiesTheHistoryButKeepsTheFile) {
  // Only the second entry is faulty, yet the first is not rescued: the list is taken whole or not
  // at all.
  const std::string bad = R"([{"id": "a", "date": 1, "text": "hi", "app": null, "words": 1, "seconds": 1.5},
                              {"id": "b", "date": 2, "text": "yo", "app": "Slack", "words": 1}])";
  put("history.json", bad);
  // With the clock at 2 ms the 30-day cut-off lies before 1970, so pruning cannot be what empties
  // the history here.
  auto state = load(2);
  EXPECT_TRUE(state->data.history.empty());
  const auto copies = corrupt_copies("history.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::read_file(folder() / copies[0]), bad);
  EXPECT_EQ(state->data.stats, Stats{});  // the other files are not affected
}

TEST_F(FlowFiles, HistoryAndStatsReadStrictlyAboutWhatIsRequired) {
  // An extra key and a missing app are fine.
  auto ok = parse_history(R"([{"id": "a", "date": 5, "text": "hi there", "words": 2, "seconds": 3, "mood": "x"}])");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  // The whole number 3 is accepted for seconds and becomes 3.0, whereas a date with a fraction is
  // refused below.
  EXPECT_EQ((*ok)[0], (Entry{"a", 5, "hi there", std::nullopt, 2, 3.0}));
  for (const char* bad : {R"([{"id": "a", "date": -5, "text": "", "words": 0, "seconds": 0}])",
                          R"([{"id": "a", "date": 5.5, "text": "", "words": 0, "seconds": 0}])",
                          R"([{"id": "a", "id": "b", "date": 5, "text": "", "words": 0, "seconds": 0}])",
                          R"([{"id": "a", "date": 5, "text": "", "app": 3, "words": 0, "seconds": 0}])", R"({})"})
    EXPECT_FALSE(parse_history(bad)) << bad;

  auto stats = parse_stats(R"({"days": {"2026-12-14": {"words": 3, "seconds": 2, "dictations": 1}}, "apps": {"Slack": 3}})");
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->days.at("2026-12-14"), (DayStats{3, 2.0, 1}));
  // Both top-level maps are required, even when empty, and a day needs its dictation count. Counts
  // cannot be negative, and an application named twice is refused rather than summed.
  for (const char* bad : {R"({"days": {}})", R"({"days": {"d": {"words": 1, "seconds": 1}}, "apps": {}})",
                          R"({"days": {}, "apps": {"Slack": -1}})", R"({"days": {}, "apps": {"a": 1, "a": 2}})"})
    EXPECT_FALSE(parse_stats(bad)) << bad;
}

// Pruning looks at the date alone; the other values are fillers.
Entry dated(const std::string& id, uint64_t date) { return Entry{id, date, "text", std::nullopt, 1, 1.0}; }

TEST_F(FlowFiles, StartUpPrunesByKeepDaysAndRewritesOnlyWhenSomethingWentAway) {
  // Clears the folder first so that no file of the previous case leaks in, then stores the
  // preference that the following load() will prune by.
  auto history_with = [&](std::vector<Entry> entries, int64_t keep_days) {
    fs::remove_all(folder());
    FlowPrefs p = default_flow_prefs();
    p.keepDays = keep_days;
    save_prefs(folder(), p);
    put("history.json", history_json(entries).dump());  // compact: a rewrite shows as pretty text
  };
  // With 30 days the cut-off is 1,800,000,000,000 - 2,592,000,000 = 1,797,408,000,000. "edge" lies
  // exactly on it and stays; "old" is one millisecond earlier and goes.
  const std::vector<Entry> entries = {dated("new", kNow - kDay), dated("edge", kNow - 30 * kDay),
                                      dated("old", kNow - 30 * kDay - 1)};

  history_with(entries, 30);
  auto state = load();
  ASSERT_EQ(state->data.history.size(), 2u);
  EXPECT_EQ(state->data.history[0].id, "new");
  EXPECT_EQ(state->data.history[1].id, "edge");
  // The pretty form proves the pruned list was written back, so the dropped entry is gone from the
  // disk too.
  EXPECT_EQ(file("history.json"), flow_file_text(history_json(state->data.history)));

  history_with({entries[0], entries[1]}, 30);
  load();
  EXPECT_EQ(file("history.json"), history_json({entries[0], entries[1]}).dump());  // untouched

  // Zero days means no history at all: even the one-day-old entry goes. A negative number, tried
  // next, switches pruning off.
  history_with(entries, 0);
  EXPECT_TRUE(load()->data.history.empty());
  EXPECT_EQ(file("history.json"), "[]");

  history_with(entries, -1);
  EXPECT_EQ(load()->data.history.size(), 3u);

  // A cut-off before 1970 keeps everything.
  std::vector<Entry> early = {dated("a", 0)};
  // Day 5 minus 30 days is negative; in unsigned arithmetic it would wrap to a huge cut-off and
  // drop everything. The false result means nothing was removed.
  EXPECT_FALSE(prune_entries(early, 30, 5 * kDay));
  // Turning this many days into milliseconds overflows 64 bits, and that too must end in keeping
  // everything.
  EXPECT_FALSE(prune_entries(early, INT64_MAX, kNow));
}

TEST_F(FlowFiles, RecordingCountsDaysAppsAndHistory) {
  auto state = load();
  FlowData& d = state->data;
  auto first = record_dictation(d, {"one two three four five six seven eight nine ten", "Slack", 12.5}, kNow);
  auto second = record_dictation(d, {"and five more words here", "Slack", 4}, kNow + 1000);
  ASSERT_TRUE(first && second);
  // The day is taken in local time, so the expected key is computed rather than written out, and
  // the test holds in any time zone.
  const std::string today = day_key(local_date(kNow));
  // 10 + 5 words, 12.5 + 4 seconds, two dictations.
  EXPECT_EQ(d.stats.days.at(today), (DayStats{15, 16.5, 2}));
  EXPECT_EQ(d.stats.apps, (std::map<std::string, uint64_t>{{"Slack", 15}}));
  ASSERT_EQ(d.history.size(), 2u);
  EXPECT_EQ(d.history[0], *second);  // newest first
  EXPECT_EQ(second->words, 5u);
  EXPECT_EQ(second->app, "Slack");
  EXPECT_NE(first->id, second->id);

  // Without an application only the day counts; a text without words counts nowhere.
  EXPECT_TRUE(record_dictation(d, {"hello", std::nullopt, 1}, kNow));
  // Whitespace alone has no words, so neither its 3 seconds nor a dictation is added: the day
  // stays at 15 + 1 words, 16.5 + 1 seconds and three dictations.
  EXPECT_FALSE(record_dictation(d, {" \n ", "Slack", 3}, kNow));
  EXPECT_EQ(d.stats.days.at(today), (DayStats{16, 17.5, 3}));
  EXPECT_EQ(d.stats.apps.at("Slack"), 15u);

  // What was saved is what start-up reads back.
  auto again = load(kNow + 2000);
  EXPECT_EQ(again->data.stats, d.stats);
  EXPECT_EQ(again->data.history, d.history);
  EXPECT_NE(file("stats.json").find("\"seconds\": 17.5"), std::string::npos);

  // keepDays 0: statistics grow, no entry is made.
  d.prefs.keepDays = 0;
  // An empty result does not mean nothing was counted: the two words still raise Slack from 15 to
  // 17, while the history stays at three entries.
  EXPECT_FALSE(record_dictation(d, {"two words", "Slack", 1}, kNow));
  EXPECT_EQ(d.stats.apps.at("Slack"), 17u);
  EXPECT_EQ(d.history.size(), 3u);
}

TEST_F(FlowFiles, ASaveThatFailsIsLoggedAndReported) {
  // The obstacle is the folder itself, not its permissions, so the save fails even when the tests
  // run as root.
  fs::create_directories(folder() / "words.json" / "x");  // a non-empty folder cannot be replaced
  auto saved = save_flow_file(folder(), "words.json", "{}");
  ASSERT_FALSE(saved);
  EXPECT_NE(log().find("flow: could not save words.json: "), std::string::npos) << log();
}

TEST(FlowStats, SummaryAndDates) {
  using namespace std::chrono;
  Stats s;
  // 90 words in 60 seconds is 90 a minute. The minute saved fits a typing speed of 45 words a
  // minute: two minutes typed less one spoken.
  s.days["2026-12-13"] = {90, 60, 2};
  StatsSummary all = summarize_days(s, std::nullopt);
  EXPECT_EQ(all.wordsPerMinute, 90u);
  EXPECT_DOUBLE_EQ(all.minutesSaved, 1.0);
  EXPECT_EQ(summary_json(all).dump(), R"({"words":90,"seconds":60.0,"dictations":2,"wordsPerMinute":90,"minutesSaved":1.0})");

  Stats quick;
  quick.days["2026-12-13"] = {20, 0.5, 1};
  // 20 words in half a second would come out as 2400 a minute; for so short a time the rate is
  // given as 0.
  EXPECT_EQ(summarize_days(quick, std::nullopt).wordsPerMinute, 0u);

  s.days["2026-12-14"] = {10, 100, 1};
  // The start day itself counts and the 13th falls out, leaving 10 words in 100 seconds, which is
  // 6 a minute. The saving stops at zero instead of going negative.
  StatsSummary from14 = summarize_days(s, year_month_day{2026y, December, 14d});
  EXPECT_EQ(from14.words, 10u);
  EXPECT_EQ(from14.dictations, 1u);
  EXPECT_EQ(from14.wordsPerMinute, 6u);
  EXPECT_EQ(from14.minutesSaved, 0.0);  // slower than typing

  // These steps cross a leap day, stay within a month and cross a year, so plain arithmetic on the
  // day number would not do.
  EXPECT_EQ(day_key(days_before(year_month_day{2024y, March, 1d}, 1)), "2024-02-29");
  EXPECT_EQ(day_key(days_before(year_month_day{2026y, December, 14d}, 6)), "2026-12-08");
  EXPECT_EQ(day_key(days_before(year_month_day{2026y, January, 1d}, 1)), "2025-12-31");
}

TEST_F(FlowFiles, WordsSnippetsAndStylesReadTheSameFromFileAndPage) {
  put("words.json", R"({"words": ["Kubernetes"], "replacements": [{"from": "open ai", "to": "OpenAI"}]})");
  put("snippets.json", R"([{"trigger": "my address", "text": "221B", "extra": 1}])");
  put("styles.json", R"([{"id": "slack", "name": "Slack", "style": "formal"}])");
  auto state = load();
  const FlowData& d = state->data;
  ASSERT_EQ(d.words.words, std::vector<std::string>{"Kubernetes"});
  ASSERT_EQ(d.words.replacements.size(), 1u);
  // Entries stored without an id get one while they are read.
  EXPECT_FALSE(d.words.replacements[0].id.empty());
  ASSERT_EQ(d.snippets.size(), 1u);
  EXPECT_FALSE(d.snippets[0].id.empty());
  // An unreadable styles.json gives the defaults (the known apps of this desktop's menu).
  EXPECT_EQ(d.styles, default_styles());
  EXPECT_EQ(corrupt_copies("styles.json").size(), 1u);

  save_snippets(folder(), d.snippets);
  // The id made up at reading is now stored, so the next start finds the same one, and the unknown
  // "extra" key is gone.
  EXPECT_EQ(file("snippets.json"),
            "[\n  {\n    \"id\": \"" + d.snippets[0].id + "\",\n    \"trigger\": \"my address\",\n    \"text\": \"221B\"\n  }\n]");

  // The page's values: the same reader, with the texts the page sees.
  EXPECT_EQ(words_from_json(Json::parse(R"({"words": []})")).error(), "missing field `replacements`");
  EXPECT_EQ(snippets_from_json(Json::parse(R"([{"trigger": "x"}])")).error(), "missing field `text`");
  EXPECT_EQ(styles_from_json(Json::parse(R"([{"id": "a", "name": "A", "style": "formal"}])")).error(),
            "unknown variant `formal`, expected one of `verbatim`, `natural`, `polished`");
  EXPECT_EQ(snippets_from_json(Json::parse(R"([{"id": 3, "trigger": "x", "text": "y"}])")).error(),
            "invalid type: integer `3`, expected a string");
  auto kept = snippets_from_json(Json::parse(R"([{"id": "mine", "trigger": "x", "text": "y"}])"));
  ASSERT_TRUE(kept);
  // An id that is already there must survive, since a fresh one at each reading would break
  // references to the entry.
  EXPECT_EQ((*kept)[0].id, "mine");

  // A words.json without replacements is unusable as a whole.
  put("words.json", R"({"words": ["Kubernetes"]})");
  EXPECT_EQ(load()->data.words, Words{});
}

TEST_F(FlowFiles, PillButtonsReachTheLoopOnlyWhileAWatcherRuns) {
  auto state = load();
  send_loop_event(*state, FlowKeyKind::Finish);  // no watcher: nothing, no crash
  std::vector<FlowKeyEvent> got;
  // The first member hands an event to the loop and returns whether it was taken; the comma
  // expression records the event and then answers true.
  state->key_watcher = KeyWatcher{[&](const FlowKeyEvent& e) { return got.push_back(e), true; }, nullptr};
  const auto before = std::chrono::steady_clock::now();
  send_loop_event(*state, FlowKeyKind::Cancel);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, FlowKeyKind::Cancel);
  // The event carries the steady-clock time of sending, so it cannot be earlier than the moment
  // just before the call.
  EXPECT_GE(got[0].at, before);
  // A refused event is simply dropped. There is nothing to assert afterwards; the call only has to
  // return normally.
  state->key_watcher = KeyWatcher{[](const FlowKeyEvent&) { return false; }, nullptr};  // the loop has ended
  send_loop_event(*state, FlowKeyKind::Dictate);
}

}  // namespace
