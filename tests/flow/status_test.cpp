// The pure parts of the dictation commands: the microphone choice, the user's first name, the
// status reply's shape and the statistics view on an injected today.
#include <gtest/gtest.h>

#include "app/flow/history.h"
#include "app/flow/status.h"

namespace {

using namespace std::chrono;

// Pins the values and JSON shapes that the pure functions behind the dictation commands give back,
// with all input built in place. Microphone choice, first name and status reply are checked first,
// then the statistics view. Each statistics test passes its own fixed date as today, so results do
// not depend on the clock. The table tests print the case's description when a row fails.
std::vector<std::pair<std::string, bool>> names(const std::vector<MicInfo>& mics) {
  std::vector<std::pair<std::string, bool>> out;
  for (const MicInfo& m : mics) out.emplace_back(m.name, m.is_default);
  return out;
}

TEST(FlowStatus, MicrophonesLeaveOutMonitorsAndRepeatsWithTheDefaultFirst) {
  using Mics = std::vector<std::pair<std::string, bool>>;
  struct Case {
    const char* what;
    platform::AudioInputList devices;
    Mics expected;
  };
  // A monitor is recognised by its name or its identifier, whatever the letter case. "monitor o"
  // stays because it stops one letter short of "monitor of". With USB Mic as the default, Webcam,
  // Desk, USB Mic becomes USB Mic, Webcam, Desk: the others keep their order.
  const Case cases[] = {
      {"only a monitor, in any case", {std::nullopt, {{"MONITOR OF Built-in Audio", "alsa_input.x"}}}, {}},
      {"a monitor by its identifier", {std::nullopt, {{"Speakers", "alsa_output.pci.Monitor"}}}, {}},
      {"a short name starting like a monitor is kept", {std::nullopt, {{"monitor o", "a"}}}, {{"monitor o", false}}},
      {"an unnamed device", {std::nullopt, {{"", "a"}, {"Desk", "b"}}}, {{"Desk", false}}},
      {"the same name twice",
       {std::string("Headset"), {{"Headset", "a"}, {"Headset", "b"}}},
       {{"Headset", true}}},
      {"the default listed last comes first",
       {std::string("USB Mic"), {{"Webcam", "a"}, {"Desk", "b"}, {"USB Mic", "c"}}},
       {{"USB Mic", true}, {"Webcam", false}, {"Desk", false}}},
      {"no default", {std::nullopt, {{"Webcam", "a"}}}, {{"Webcam", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(choose_microphones(c.devices)), c.expected) << c.what;
}

TEST(FlowStatus, FirstNameIsTheFirstRunOfNonSpace) {
  EXPECT_EQ(first_name(std::string("  Ada Quill Lee")), "Ada");
  EXPECT_EQ(first_name(std::string("Grace")), "Grace");
  // A hex escape swallows every hex digit after it, so a name part starting with a digit or A to F
  // right after one would need a split literal.
  EXPECT_EQ(first_name(std::string("\xC2\xA0Zo\xC3\xAB\xE3\x80\x80Kim")), "Zo\xC3\xAB");  // U+00A0, U+3000
  EXPECT_EQ(first_name(std::string("Ren\xE2\x80\xAFSato")), "Ren");                       // U+202F
  // A name of nothing but spaces gives no value, not an empty string.
  EXPECT_EQ(first_name(std::string(" \t\xE2\x80\x83 ")), std::nullopt);                   // U+2003
  EXPECT_EQ(first_name(std::string()), std::nullopt);
  EXPECT_EQ(first_name(std::nullopt), std::nullopt);
}

TEST(FlowStatus, ReplyKeysInOrder) {
  // The parts are filled by position: two fields of the same type that change places would still
  // compile but change the meaning.
  FlowStatusParts parts{Json{{"downloadMb", 700}}, true, {{"TestMic", true}}, false, std::nullopt};
  const Json status = flow_status_json(FlowPrefs{}, parts);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  // Comparing whole vectors fails on a missing, extra or moved key.
  EXPECT_EQ(keys, (std::vector<std::string>{"prefs", "models", "keys", "hasClaudeKey", "mics", "platform",
                                            "autostarted", "userName"}));
  EXPECT_EQ(status["keys"], "ok");
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["mics"].dump(), R"([{"name":"TestMic","default":true}])");
  EXPECT_TRUE(status["userName"].is_null());
  EXPECT_EQ(status["prefs"], flow_prefs_json(FlowPrefs{}));
}

Stats with_words(std::initializer_list<std::pair<const char*, uint64_t>> days) {
  Stats s;
  // Every day gets the same 60 and 1, so only the words differ. A day listed twice keeps its last
  // entry.
  for (const auto& [day, words] : days) s.days[day] = DayStats{words, 60, 1};
  return s;
}

TEST(FlowStats, NothingGivesZeroPeriodsAndThirtyEmptyDays) {
  const year_month_day today{year{2026}, month{12}, day{17}};
  const Json view = stats_view_json(Stats{}, today);
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"week", "month", "all", "daily", "apps", "streak"}));
  // With no seconds recorded, words per minute must come out as 0.
  const Json zero = Json::parse(R"({"words":0,"seconds":0.0,"dictations":0,"wordsPerMinute":0,"minutesSaved":0.0})");
  for (const char* period : {"week", "month", "all"}) EXPECT_EQ(view[period], zero) << period;
  // Stops the test here on a wrong size, so front() and back() below never meet an empty array.
  ASSERT_EQ(view["daily"].size(), 30u);
  for (const Json& pair : view["daily"]) EXPECT_EQ(pair[1], 0);
  EXPECT_EQ(view["daily"].back()[0], "2026-12-17");
  // Today counts as one of the 30 days, so the first lies 29 days back.
  EXPECT_EQ(view["daily"].front()[0], "2026-11-18");
  EXPECT_EQ(view["apps"], Json::object());
  EXPECT_EQ(view["streak"], 0);
}

TEST(FlowStats, StreakEndsTodayOrYesterday) {
  const year_month_day today{year{2026}, month{3}, day{2}};
  struct Case {
    const char* what;
    Stats stats;
    uint64_t streak;
  };
  // A missing today does not end the streak: counting then starts at yesterday. In the last row
  // March 2 and 1 and February 28 and 27 give 4, and the missing 26th keeps the 25th out.
  const Case cases[] = {
      {"today and the two days before", with_words({{"2026-03-02", 5}, {"2026-03-01", 1}, {"2026-02-28", 2}}), 3},
      {"yesterday and the day before", with_words({{"2026-03-01", 1}, {"2026-02-28", 2}}), 2},
      {"only two days ago", with_words({{"2026-02-28", 2}}), 0},
      {"a day of 0 words breaks it",
       with_words({{"2026-03-02", 5}, {"2026-03-01", 0}, {"2026-02-28", 2}}), 1},
      {"across the month end", with_words({{"2026-03-02", 1}, {"2026-03-01", 1}, {"2026-02-28", 1},
                                           {"2026-02-27", 1}, {"2026-02-25", 9}}), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(stats_view_json(c.stats, today)["streak"], c.streak) << c.what;
}

TEST(FlowStats, DailyRunsWithoutAGapAcrossAMonthEndAndPeriodsCountTheirDays) {
  const year_month_day today{year{2026}, month{3}, day{2}};
  // February 23 and January 31 each lie one day outside a period: the week is the 7 days from
  // February 24 (10 + 20), the month the 30 days from February 1 (10 + 20 + 40).
  Stats stats = with_words({{"2026-03-02", 10}, {"2026-02-24", 20}, {"2026-02-23", 40}, {"2026-01-31", 80}});
  stats.apps = {{"kitty", 3}, {"Code", 7}};
  const Json view = stats_view_json(stats, today);
  const Json& daily = view["daily"];
  ASSERT_EQ(daily.size(), 30u);
  EXPECT_EQ(daily.front()[0], "2026-02-01");
  // Index 0 is February 1, so index 27 is the 28th and March 1 must follow directly, 2026 being no
  // leap year.
  EXPECT_EQ(daily[27][0], "2026-02-28");
  EXPECT_EQ(daily[28][0], "2026-03-01");
  EXPECT_EQ(daily.back()[0], "2026-03-02");
  EXPECT_EQ(daily.back()[1], 10);
  EXPECT_EQ(daily[23][1], 20);  // 2026-02-24
  EXPECT_EQ(view["week"]["words"], 30);   // from 2026-02-24
  EXPECT_EQ(view["month"]["words"], 70);  // from 2026-02-01
  EXPECT_EQ(view["all"]["words"], 150);
  EXPECT_EQ(view["apps"].dump(), R"({"Code":7,"kitty":3})");
}

}  // namespace
