// The code-host forms without a network: dates and the calendar, the state mappings, the item and
// pulse readers, the alerts between two pulses and the GitHub card.
#include <gtest/gtest.h>

#include "app/integrations/code_hosts.h"
#include "app/integrations/github.h"
#include "app/integrations/github_pulse.h"

namespace {

// The days lie on both sides of 1970 and reach the ends of the four-digit years, because negative
// days are where division and remainder need extra care.
TEST(CodeHostCalendar, CivilDatesAndWeekdays) {
  struct Case {
    // Days since 1970-01-01, negative for earlier dates.
    int64_t day;
    const char* date;
    // Counted from Sunday as 0, so day 0, a Thursday, is 4. For day -719162 a plain remainder, (4
    // - 719162) % 7, would give -6; the weekday must come out as 1.
    unsigned weekday;
  };
  const Case cases[] = {
      {0, "1970-01-01", 4},      {-1, "1969-12-31", 3},     {59, "1970-03-01", 0},
      {11016, "2000-02-29", 2},  {19723, "2024-01-01", 1},  {-719162, "0001-01-01", 1},
      {2932896, "9999-12-31", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_date_of_day(c.day), c.date) << c.day;
    EXPECT_EQ(civil_from_days(c.day).weekday, c.weekday) << c.day;
  }
  // The year 2000 ends a century but is divisible by 400, so it has a leap day, and day 11016 is
  // that day. The parts are checked one by one here, since the loop reads the date as text.
  const CivilDate leap = civil_from_days(11016);
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
}

TEST(CodeHostCalendar, LevelsFollowTheCounts) {
  // Level 1 is a count of 1, level 2 is 2 to 3, level 3 is 4 to 7 and level 4 is 8 or more. Both
  // ends of the middle steps are listed, and a negative count falls to level 0 like an empty day.
  const std::pair<int64_t, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {500, 4}, {-3, 0}};
  for (const auto& [count, level] : cases) EXPECT_EQ(activity_level(count), level) << count;
}

TEST(CodeHostCalendar, AYearOfWeeksFromASunday) {
  // One "today" on each weekday: the span runs from the Sunday on or before today - 364 to today.
  for (int64_t today = 20'800; today < 20'807; ++today) {
    // day % 9 runs through the counts 0 to 8, which reach all five levels, so the level check
    // below meets each of them. The callback also gets the date text, unused here, and 42 has to
    // come back unchanged as fetched_at.
    const auto calendar = contribution_calendar(today, [](int64_t day, const std::string&) { return day % 9; }, 42);
    size_t days = 0;
    int64_t total = 0;
    for (size_t w = 0; w < calendar.weeks.size(); ++w) {
      const auto& week = calendar.weeks[w];
      // front() needs at least one day, so an empty week must end the test here.
      ASSERT_FALSE(week.empty());
      EXPECT_EQ(week.front().weekday, 0) << today;
      // The last week may be short because it stops at today; a gap in an earlier week would shift
      // the days after it.
      if (w + 1 < calendar.weeks.size()) EXPECT_EQ(week.size(), 7u);
      // Position and weekday agree, so a column can be read by index: week[3] is a Wednesday.
      for (size_t i = 0; i < week.size(); ++i) EXPECT_EQ(week[i].weekday, static_cast<int>(i));
      for (const auto& day : week) {
        total += day.count;
        EXPECT_EQ(day.level, activity_level(day.count));
      }
      days += week.size();
    }
    // 364 is 52 full weeks, so today - 364 has the same weekday as today. For Sunday 20800 the
    // span starts right there and holds 365 days; for Saturday 20806 it starts six days earlier
    // and holds 371.
    EXPECT_GE(days, 365u) << today;
    EXPECT_LE(days, 371u) << today;
    EXPECT_EQ(calendar.weeks.back().back().date, iso_date_of_day(today));
    // The sum is taken from the days in the weeks, so a day counted outside the span, or left out
    // of the total, would show.
    EXPECT_EQ(calendar.total, total);
    EXPECT_EQ(calendar.fetched_at, 42u);
  }
  // Counts 0, 1, 3 and 8 give levels 0, 1, 2 and 4 in the calendar itself.
  const auto calendar = contribution_calendar(
      20'806, [](int64_t day, const std::string&) -> int64_t { return day == 20'806 ? 8 : day == 20'805 ? 3 : day == 20'804 ? 1 : 0; }, 0);
  // Day 20806 is a Saturday, so its week is full and holds all four days read below.
  const auto& last = calendar.weeks.back();
  std::vector<int> levels;
  // Read backwards, so the levels run from today into the past: counts 8, 3, 1 and 0.
  for (auto it = last.rbegin(); it != last.rend() && levels.size() < 4; ++it) levels.push_back(it->level);
  EXPECT_EQ(levels, (std::vector<int>{4, 2, 1, 0}));
  EXPECT_EQ(calendar.total, 12);
}

TEST(CodeHostCalendar, HeatmapAndEventCounts) {
  const Json heatmap = Json::parse(R"([
    {"timestamp": 1700000000000, "contributions": 10},
    {"timestamp": 1700000000, "contributions": 5},
    {"timestamp": "1700086400", "contributions": 7},
    {"timestamp": 1700086400.5, "contributions": 7},
    {"timestamp": 1700086400, "contributions": -4},
    {"timestamp": 10000000000, "contributions": 2},
    {"timestamp": 10000000001, "contributions": 3},
    {"contributions": 9}
  ])");
  // A timestamp up to 10000000000 is read as seconds and a larger one as milliseconds: 10000000000
  // / 86400 is day 115740, while 10000000001 is about 10000000 seconds, day 115. Text, fractional
  // and missing timestamps are skipped, otherwise day 19676 would hold 7. Its count of -4 is
  // raised to 0.
  const auto counts = gitea_heatmap_counts(heatmap);
  // Both readings of 1.7e9 fall on day 19675; the first entry of the day wins.
  EXPECT_EQ(counts, (std::map<int64_t, int64_t>{{19675, 10}, {19676, 0}, {115740, 2}, {115, 3}}));

  const Json events = Json::parse(R"([
    {"created_at": "2026-12-01T10:00:00.000Z"}, {"created_at": "2026-12-01T23:59:59Z"},
    {"created_at": "2026-12-02"}, {"created_at": "2026-12-0"}, {"created_at": 20261203},
    {"created_at": "2026-12-04é"}, {"created_at": "2026-12-0\u00e9x"}, {}
  ])");
  // The date is the first ten bytes of the text, so a full time and a bare date count alike and
  // whatever follows is ignored. Nine characters are too few, and in the text with the escaped
  // letter the tenth byte falls inside that two-byte letter, so neither gives an entry. A number
  // or a missing member is skipped too.
  const auto per_date = gitlab_event_counts(events);
  EXPECT_EQ(per_date, (std::map<std::string, int64_t, std::less<>>{{"2026-12-01", 2}, {"2026-12-02", 1}, {"2026-12-04", 1}}));
}

TEST(CodeHostMappings, CiStatesOfTheThreeHosts) {
  // This mapping goes by the exact lower-case word, so "SUCCESS" is unknown. Canceled and skipped
  // pipelines count as failures, while one in "manual" is neither pending nor failed.
  const std::pair<const char*, CiState> gitlab[] = {
      {"success", CiState::success},  {"failed", CiState::failure},   {"canceled", CiState::failure},
      {"skipped", CiState::failure},  {"running", CiState::pending},  {"pending", CiState::pending},
      {"created", CiState::pending},  {"preparing", CiState::pending}, {"waiting_for_resource", CiState::pending},
      {"manual", CiState::unknown},   {"SUCCESS", CiState::unknown},
  };
  for (const auto& [s, state] : gitlab) EXPECT_EQ(gitlab_ci_state(std::string(s)), state) << s;
  EXPECT_EQ(gitlab_ci_state(std::nullopt), CiState::unknown);

  // Here case does not matter: "SUCCESS" and "Error" map like their lower-case forms. A warning is
  // left unknown instead of counting as a failure.
  const std::pair<const char*, CiState> gitea[] = {
      {"SUCCESS", CiState::success}, {"pending", CiState::pending}, {"failure", CiState::failure},
      {"Error", CiState::failure},   {"warning", CiState::unknown},
  };
  for (const auto& [s, state] : gitea) EXPECT_EQ(gitea_ci_state(std::string(s)), state) << s;
  EXPECT_EQ(gitea_ci_state(std::nullopt), CiState::unknown);

  // This mapping takes a pointer to a JSON value, so values of the wrong type belong in the table:
  // a JSON null and the number 3 both read as unknown. Case does not matter here either.
  const std::pair<Json, CiState> github[] = {
      {"SUCCESS", CiState::success}, {"error", CiState::failure},    {"FAILURE", CiState::failure},
      {"EXPECTED", CiState::pending}, {"pending", CiState::pending}, {"NEUTRAL", CiState::unknown},
      {nullptr, CiState::unknown},   {3, CiState::unknown},
  };
  for (const auto& [s, state] : github) EXPECT_EQ(github_ci_state(&s), state) << s.dump();
  // A null pointer means there is no such member, which is different from a member holding JSON
  // null but gives the same state.
  EXPECT_EQ(github_ci_state(nullptr), CiState::unknown);
}

TEST(CodeHostReaders, GitLabAndGiteaItems) {
  const Json mr = Json::parse(R"({"references":{"full":"team/app!7"},"iid":7,"title":"Fix","web_url":"https://gl/team/app/-/merge_requests/7",
                                  "draft":true,"head_pipeline":{"status":"running"},"sha":"abc"})");
  // The repository is the part of references.full before the "!", and the id is built anew from it
  // and iid: "team/app!7" and 7 give "team/app#7".
  const auto item = gitlab_pr_item(mr);
  ASSERT_TRUE(item);
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(to_json(*item).dump(),
            R"({"id":"team/app#7","title":"Fix","url":"https://gl/team/app/-/merge_requests/7","repo":"team/app","number":7,)"
            R"("isDraft":true,"ci":"pending","review":"unknown","headSha":"abc"})");
  // Optional members of the wrong type fall back instead of failing the item: a text as draft is
  // false, and a pipeline that is no object is unknown. Without a "!" the whole reference is the
  // repository, and a missing sha is written as null, not left out.
  Json no_bang = mr;
  no_bang["references"]["full"] = "group/app";
  no_bang["draft"] = "yes";
  no_bang["head_pipeline"] = "failed";
  no_bang.erase("sha");
  EXPECT_EQ(to_json(*gitlab_pr_item(no_bang)).dump(),
            R"({"id":"group/app#7","title":"Fix","url":"https://gl/team/app/-/merge_requests/7","repo":"group/app","number":7,)"
            R"("isDraft":false,"ci":"unknown","review":"unknown","headSha":null})");
  // Each of these four is required on its own; the copy is taken afresh so that just one is
  // missing at a time.
  for (const char* key : {"web_url", "iid", "title", "references"}) {
    Json broken = mr;
    broken.erase(key);
    EXPECT_FALSE(gitlab_pr_item(broken)) << key;
  }
  // A fractional number is refused, not cut to 7, which would name another merge request.
  Json fractional = mr;
  fractional["iid"] = 7.5;
  EXPECT_FALSE(gitlab_pr_item(fractional));

  // Only the repository name and an integer number are needed here. Title and url become empty
  // texts when missing, where the GitLab reader gives no item.
  const Json issue = Json::parse(R"({"repository":{"full_name":"me/tool"},"number":3,"is_draft":true})");
  EXPECT_EQ(to_json(*gitea_pr_item(issue)).dump(),
            R"({"id":"me/tool#3","title":"","url":"","repo":"me/tool","number":3,"isDraft":true,"ci":"unknown","review":"unknown","headSha":null})");
  EXPECT_FALSE(gitea_pr_item(Json::parse(R"({"number":3})")));
  EXPECT_FALSE(gitea_pr_item(Json::parse(R"({"repository":{"full_name":"me/tool"},"number":"3"})")));
}

TEST(GitHubReaders, PulseNodesAreReadOneByOne) {
  // Each node carries one deviation, so a bad node must drop out or fall back without harming its
  // neighbours. Pull request 12 has two commits to show which one is used, and its number comes
  // twice in the same repository.
  const Json data = Json::parse(R"({
    "viewer": {
      "login": "octo",
      "pullRequests": {"nodes": [
        {"number": 12, "title": "Add", "url": "u12", "isDraft": false, "reviewDecision": "approved",
         "repository": {"nameWithOwner": "o/r", "url": "ru"},
         "commits": {"nodes": [{"commit": {"oid": "old", "statusCheckRollup": {"state": "FAILURE"}}},
                               {"commit": {"oid": "abc", "statusCheckRollup": {"state": "PENDING"}}}]}},
        {"number": 12, "title": "Duplicate", "url": "u", "repository": {"nameWithOwner": "o/r"}},
        {"number": 13, "title": "No commits", "url": "u13", "isDraft": "no", "reviewDecision": "CHANGES_REQUESTED",
         "repository": {"nameWithOwner": "o/r"}},
        {"number": 14, "title": "Null rollup", "url": "u14", "reviewDecision": "REVIEW_REQUIRED",
         "repository": {"nameWithOwner": "o/s"}, "commits": {"nodes": [{"commit": {"oid": "x", "statusCheckRollup": null}}]}},
        {"number": "15", "title": "Bad number", "url": "u", "repository": {"nameWithOwner": "o/r"}},
        {"number": 16, "title": "No repo", "url": "u"},
        7
      ]},
      "repositories": {"nodes": [
        {"nameWithOwner": "o/r", "url": "ru", "isArchived": false,
         "defaultBranchRef": {"name": "main", "target": {"oid": "m1", "statusCheckRollup": {"state": "SUCCESS"}}}},
        {"nameWithOwner": "o/old", "url": "ou", "isArchived": true, "defaultBranchRef": {"name": "main", "target": {}}},
        {"nameWithOwner": "o/empty", "url": "eu", "defaultBranchRef": null},
        {"nameWithOwner": "o/bare", "url": "bu", "isArchived": "true", "defaultBranchRef": {"name": "dev", "target": null}},
        {"nameWithOwner": "o/r", "url": "ru", "defaultBranchRef": {"name": "main", "target": {"oid": "m1", "statusCheckRollup": {"state": "ERROR"}}}}
      ]}
    },
    "reviewRequested": {"issueCount": 3, "nodes": [
      {"number": 5, "title": "Review me", "url": "u5", "isDraft": true, "author": {"login": "a"}, "repository": {"nameWithOwner": "x/y", "url": "xu"}},
      {},
      {"number": 5, "title": "Again", "url": "u5", "repository": {"nameWithOwner": "x/y"}}
    ]}
  })");
  const auto pulse = read_github_pulse(data, 1234);
  ASSERT_TRUE(pulse);
  // For o/r#12 the last commit decides, so the state is pending with head "abc", not the failure
  // of "old". The second 12 is dropped as a duplicate id, while mainCI keeps both entries of o/r.
  // A null rollup still leaves the head "x". The text "true" does not mark o/bare as archived, and
  // a repository without a default branch is left out.
  EXPECT_EQ(to_json(*pulse), Json::parse(R"({
    "login": "octo",
    "myPRs": [
      {"id":"o/r#12","title":"Add","url":"u12","repo":"o/r","number":12,"isDraft":false,"ci":"pending","review":"approved","headSha":"abc"},
      {"id":"o/r#13","title":"No commits","url":"u13","repo":"o/r","number":13,"isDraft":false,"ci":"unknown","review":"changesRequested","headSha":null},
      {"id":"o/s#14","title":"Null rollup","url":"u14","repo":"o/s","number":14,"isDraft":false,"ci":"unknown","review":"pending","headSha":"x"}
    ],
    "toReview": [
      {"id":"x/y#5","title":"Review me","url":"u5","repo":"x/y","number":5,"isDraft":true,"ci":"unknown","review":"pending","headSha":null}
    ],
    "mainCI": [
      {"repo":"o/r","url":"ru","branch":"main","ci":"success","headSha":"m1"},
      {"repo":"o/bare","url":"bu","branch":"dev","ci":"unknown","headSha":null},
      {"repo":"o/r","url":"ru","branch":"main","ci":"failure","headSha":"m1"}
    ],
    "fetchedAt": 1234
  })"));
  // o/r#12 is the one entry whose CI is pending; no default branch is.
  EXPECT_TRUE(pulse_has_pending(*pulse));
  // Without a viewer object there is no pulse at all, whereas an empty viewer gives a pulse with
  // empty lists. A caller can thus tell an unusable answer from an account with nothing to show.
  EXPECT_FALSE(read_github_pulse(Json::parse(R"({"viewer": null})"), 0));
  const auto bare = read_github_pulse(Json::parse(R"({"viewer": {}})"), 0);
  ASSERT_TRUE(bare);
  EXPECT_EQ(to_json(*bare).dump(), R"({"login":"","myPRs":[],"toReview":[],"mainCI":[],"fetchedAt":0})");
  EXPECT_FALSE(pulse_has_pending(*bare));
}

TEST(GitHubReaders, CalendarDaysAreTakenAsGiven) {
  const Json data = Json::parse(R"({"viewer": {"contributionsCollection": {"contributionCalendar": {
    "totalContributions": -2,
    "weeks": [
      {"contributionDays": [
        {"date": "2026-01-04", "contributionCount": 0, "contributionLevel": "NONE", "weekday": 0},
        {"date": "2026-01-05", "contributionCount": 3, "contributionLevel": "SECOND_QUARTILE", "weekday": 1},
        {"date": "2026-01-06", "contributionCount": 9, "contributionLevel": "FOURTH_QUARTILE", "weekday": 300},
        {"date": "2026-01-07", "contributionCount": 1, "contributionLevel": "first_quartile", "weekday": 255}
      ]},
      {"contributionDays": [{"date": "x", "contributionCount": 1.5, "contributionLevel": "FIRST_QUARTILE", "weekday": 1}]},
      {"contributionDays": "none"},
      {"contributionDays": [{"date": "2026-01-11", "contributionCount": -1, "contributionLevel": "THIRD_QUARTILE", "weekday": 0},
                            {"date": "2026-01-12", "contributionCount": 5, "contributionLevel": "FIRST_QUARTILE", "weekday": -1}]}
    ]}}}})");
  const auto activity = read_github_activity(data, 77);
  ASSERT_TRUE(activity);
  // The total of -2 and the count of -1 stay as sent; nothing is summed or clamped. A weekday must
  // fit 0 to 255, so 300 and -1 drop their days while 255 stays. A level name in lower case gives
  // level 0. The week whose one day has the count 1.5 ends up empty and is left out, like the week
  // that is no list.
  EXPECT_EQ(to_json(*activity), Json::parse(R"({"total": -2, "weeks": [
    [{"date":"2026-01-04","count":0,"level":0,"weekday":0},{"date":"2026-01-05","count":3,"level":2,"weekday":1},
     {"date":"2026-01-07","count":1,"level":0,"weekday":255}],
    [{"date":"2026-01-11","count":-1,"level":3,"weekday":0}]], "fetchedAt": 77})"));

  // The total and a list of weeks are both required: a missing total, an object in place of the
  // list or a null on the way to them gives no activity.
  for (const char* broken : {R"({"viewer": {"contributionsCollection": {"contributionCalendar": {"weeks": []}}}})",
                             R"({"viewer": {"contributionsCollection": {"contributionCalendar": {"totalContributions": 1, "weeks": {}}}}})",
                             R"({"viewer": {"contributionsCollection": null}})", R"({})"})
    EXPECT_FALSE(read_github_activity(Json::parse(broken), 0)) << broken;
}

// The repository is cut from the id before the "#", so "o/r#12" gives "o/r"; an id without "#" is
// used whole. The members not named here keep their defaults.
PullRequestItem pr(const std::string& id, CiState ci, std::optional<std::string> sha) {
  return {.id = id, .repo = id.substr(0, id.find('#')), .ci = ci, .head_sha = std::move(sha)};
}

TEST(GitHubAlerts, WhatChangedBetweenTwoPulses) {
  using enum CiState;
  struct Case {
    const char* name;
    std::vector<PullRequestItem> before, after;
    std::vector<GitHubAlert> alerts;
  };
  // A failure is announced unless the same head had already failed. A success on a known head is
  // announced only when it follows pending, so a state that was unknown or failed before stays
  // quiet. Pull requests missing from the earlier pulse are announced at once if they have
  // finished.
  const std::vector<Case> cases = {
      {"pending to success on one head", {pr("o/r#12", pending, "a")}, {pr("o/r#12", success, "a")}, {{"ciPassed", "o/r#12"}}},
      {"success stays success", {pr("o/r#12", success, "a")}, {pr("o/r#12", success, "a")}, {}},
      {"unknown to success on one head", {pr("o/r#12", unknown, "a")}, {pr("o/r#12", success, "a")}, {}},
      {"failure to success on one head", {pr("o/r#12", failure, "a")}, {pr("o/r#12", success, "a")}, {}},
      {"pending to failure", {pr("o/r#12", pending, "a")}, {pr("o/r#12", failure, "a")}, {{"ciFailed", "o/r#12"}}},
      {"failure stays failure", {pr("o/r#12", failure, "a")}, {pr("o/r#12", failure, "a")}, {}},
      {"a new failing head", {pr("o/r#12", failure, "a")}, {pr("o/r#12", failure, "b")}, {{"ciFailed", "o/r#12"}}},
      {"a new passing pull request", {}, {pr("o/r#13", success, "c")}, {{"ciPassed", "o/r#13"}}},
      {"a new pending pull request", {}, {pr("o/r#13", pending, "c")}, {}},
      {"null and a text are different heads", {pr("o/r#12", failure, std::nullopt)}, {pr("o/r#12", failure, "a")}, {{"ciFailed", "o/r#12"}}},
      {"two null heads are the same", {pr("o/r#12", pending, std::nullopt)}, {pr("o/r#12", success, std::nullopt)}, {{"ciPassed", "o/r#12"}}},
      {"a pull request that left", {pr("o/r#12", pending, "a")}, {}, {}},
  };
  for (const auto& c : cases) {
    // Only the pull requests are filled in, so an alert can come from no other list.
    const GitHubPulse before{.my_prs = c.before}, after{.my_prs = c.after};
    EXPECT_EQ(github_alerts(before, after), c.alerts) << c.name;
  }

  auto main = [](const char* repo, CiState ci, const char* sha) { return MainCi{.repo = repo, .ci = ci, .head_sha = std::string(sha)}; };
  // o/s fails on the same head "9" in both pulses and must stay quiet. o/r turns from success to
  // failure, and o/t appears already failing; both are announced.
  GitHubPulse a{.main_ci = {main("o/r", success, "1"), main("o/s", failure, "9")}};
  GitHubPulse b{.main_ci = {main("o/r", failure, "2"), main("o/s", failure, "9"), main("o/t", failure, "5")}};
  EXPECT_EQ(github_alerts(a, b), (std::vector<GitHubAlert>{{"mainFailed", "o/r"}, {"mainFailed", "o/t"}}));
  EXPECT_TRUE(github_alerts(b, b).empty());
  // Another failing head is a new failure, "2" to "3", even though the state did not change. o/s
  // and o/t are gone from this pulse and raise nothing.
  GitHubPulse c{.main_ci = {main("o/r", failure, "3")}};
  EXPECT_EQ(github_alerts(b, c), (std::vector<GitHubAlert>{{"mainFailed", "o/r"}}));

  GitHubPulse r1{.to_review = {pr("x/y#5", unknown, std::nullopt)}};
  // Three kinds of change come at once, to fix the order of the alerts: own pull requests, then
  // default branches, then review requests. x/y#5 was already waiting in r1, so only x/y#6 is new.
  GitHubPulse r2{.my_prs = {pr("o/r#1", failure, "h")}, .to_review = {pr("x/y#5", unknown, std::nullopt), pr("x/y#6", unknown, std::nullopt)}};
  r2.main_ci = {main("o/r", failure, "3")};
  const auto alerts = github_alerts(r1, r2);
  // The second member of an alert is written as "repo" for a default branch and as "prId" for the
  // other two kinds.
  EXPECT_EQ(to_json(alerts).dump(),
            R"([{"kind":"ciFailed","prId":"o/r#1"},{"kind":"mainFailed","repo":"o/r"},{"kind":"reviewRequested","prId":"x/y#6"}])");
  EXPECT_TRUE(github_alerts(r2, r2).empty());
}

TEST(GitHubCard, DataHoldsWhatIsCached) {
  GitHubCache cache;
  // Parts that are not cached are left out, not written as null, so an empty cache gives an empty
  // object.
  EXPECT_EQ(github_card_data(cache).dump(), "{}");
  cache.totals = GitHubTotals{5, 12};
  EXPECT_EQ(github_card_data(cache).dump(), R"({"totalRepos":5,"totalStars":12})");
  // Activity is set before the pulse, yet the card has the pulse first: the order of the members
  // does not depend on the order of filling.
  cache.activity = GitHubActivity{.total = 1, .weeks = {{{.date = "2026-01-04", .count = 1, .level = 1, .weekday = 0}}}, .fetched_at = 9};
  cache.pulse = GitHubPulse{.login = "octo", .fetched_at = 8};
  EXPECT_EQ(github_card_data(cache).dump(),
            R"({"totalRepos":5,"totalStars":12,"pulse":{"login":"octo","myPRs":[],"toReview":[],"mainCI":[],"fetchedAt":8},)"
            R"("activity":{"total":1,"weeks":[[{"date":"2026-01-04","count":1,"level":1,"weekday":0}]],"fetchedAt":9}})");
  // Both totals live in one optional value, so they vanish together and the pulse becomes the
  // first member.
  cache.totals.reset();
  EXPECT_TRUE(github_card_data(cache).dump().starts_with(R"({"pulse":)"));
}

}  // namespace
