// The GitHub record end to end: the pulse and activity tasks against a fake GraphQL server, driven by
// wakes (a schedule second lasts an hour here, so only wakes start a run) and reporting each run's
// next wait; the wake rules of github_refresh and refresh_integration; the credential hooks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "app/foundation/util.h"
#include "app/integrations/github.h"
#include "app/integrations/github_pulse.h"
#include "app/integrations/pollers.h"
#include "tests/integrations/fixture.h"
#include "tests/support/program.h"

namespace {

using namespace std::chrono_literals;

// A fake GraphQL endpoint: pulse and activity queries each get the next answer of their own
// sequence (the last one repeats). With the gate closed, requests wait until it opens.
class FakeGraphQL {
 public:
  FakeGraphQL()
      : server_([this](const std::string& request) {
          std::unique_lock lock(mutex_);
          // The query text decides the kind: a request naming contributionsCollection is activity,
          // and anything else counts as a pulse.
          const bool activity = request.find("contributionsCollection") != std::string::npos;
          auto& queue = activity ? activity_ : pulse_;
          ++(activity ? activity_requests_ : pulse_requests_);
          // The answer is fixed before the gate wait, so one set while a request is held goes to
          // the next request, not to the held one.
          std::string answer = queue.empty() ? test::http_answer(500, "{}") : queue.front();
          if (queue.size() > 1) queue.pop_front();
          // Counted even when the gate is open, in which case the wait below returns at once. The
          // notification is for wait_for_waiting_request.
          ++waiting_;
          cv_.notify_all();
          // Waiting releases the mutex, so a test can still set answers, read counters and open
          // the gate while a request is held.
          cv_.wait(lock, [this] { return !gate_closed_; });
          --waiting_;
          return answer;
        }) {}
  void pulse(std::string raw) { push(pulse_, std::move(raw)); }
  void activity(std::string raw) { push(activity_, std::move(raw)); }
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = true;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = false;
    cv_.notify_all();
  }
  // Returns true once a request has been counted and has its answer chosen, or false after 30
  // seconds, so a missing request fails the test instead of blocking it.
  bool wait_for_waiting_request() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [this] { return waiting_ > 0; });
  }
  int pulse_requests() const {
    std::lock_guard lock(mutex_);
    return pulse_requests_;
  }
  std::string url() const { return server_.url("/graphql"); }
  std::string last_request() const { return server_.last_request(); }

 private:
  // Replaces whatever was queued, so the new answer serves the very next request and keeps
  // repeating until another push.
  void push(std::deque<std::string>& queue, std::string raw) {
    std::lock_guard lock(mutex_);
    queue.clear();
    queue.push_back(std::move(raw));
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> pulse_, activity_;
  int pulse_requests_ = 0, activity_requests_ = 0, waiting_ = 0;
  bool gate_closed_ = false;
  // The callback uses the members above, so the server is declared after them and goes away before
  // them.
  test::RawHttpServer server_;
};

// The defaults describe a repository with a green main branch, no pull request and no review
// request. Tests name just the fields that differ, and designated initializers must follow the
// declaration order here.
struct PulseShape {
  const char* pr_state = nullptr;  // null: no pull request
  const char* head = "abc";
  const char* main_state = "SUCCESS";
  const char* main_head = "m1";
  bool review_request = false;
};

// Builds a complete HTTP 200 reply. The fixed numbers and names reappear in the alerts: pull
// request 12 in o/r becomes "o/r#12", and the requested review becomes "x/y#5".
std::string pulse_answer(const PulseShape& s, const Json& extra = Json::object()) {
  Json prs = Json::array();
  if (s.pr_state)
    prs.push_back({{"number", 12},
                   {"title", "Fix"},
                   {"url", "https://github.com/o/r/pull/12"},
                   {"isDraft", false},
                   {"repository", {{"nameWithOwner", "o/r"}, {"url", "https://github.com/o/r"}}},
                   {"commits", {{"nodes", Json::array({{{"commit", {{"oid", s.head}, {"statusCheckRollup", {{"state", s.pr_state}}}}}}})}}}});
  Json repos = Json::array({{{"nameWithOwner", "o/r"},
                             {"url", "https://github.com/o/r"},
                             {"isArchived", false},
                             {"defaultBranchRef",
                              {{"name", "main"}, {"target", {{"oid", s.main_head}, {"statusCheckRollup", {{"state", s.main_state}}}}}}}}});
  Json reviews = Json::array();
  if (s.review_request)
    reviews.push_back({{"number", 5}, {"title", "Look"}, {"url", "u5"}, {"repository", {{"nameWithOwner", "x/y"}, {"url", "xu"}}}});
  Json body = {{"data",
                {{"viewer", {{"login", "octo"}, {"pullRequests", {{"nodes", prs}}}, {"repositories", {{"nodes", repos}}}}},
                 {"reviewRequested", {{"issueCount", reviews.size()}, {"nodes", reviews}}}}}};
  // The extra keys land at the top level beside "data", which is where GraphQL puts "errors"; a
  // "data" key here would replace the built one.
  for (const auto& [k, v] : extra.items()) body[k] = v;
  return test::http_answer(200, body.dump());
}

// One week with one day: a count of 4 at THIRD_QUARTILE, which the activity test expects to find
// as level 3 in the card. The line break inside the raw string is plain JSON whitespace.
std::string activity_answer() {
  return test::http_answer(200, R"({"data":{"viewer":{"login":"octo","contributionsCollection":{"contributionCalendar":{
    "totalContributions":4,"weeks":[{"contributionDays":[{"date":"2026-12-13","contributionCount":4,"contributionLevel":"THIRD_QUARTILE","weekday":0}]}]}}}}})");
}

class GitHubTasks : public test::IntegrationTest {
 protected:
  // The base runs first because it installs the empty credential store that receives the token and
  // resets the shared state; the GitHub endpoints are then set on top.
  void SetUp() override {
    test::IntegrationTest::SetUp();
    reset_github_record();
    integration_endpoints().github_graphql = graphql.url();
    integration_endpoints().github_api = service.base();
    store("github-token", "ghp_t");
  }
  void TearDown() override {
    // The task stops before anything else is reset, because its after_run callback captures this
    // fixture and a run uses the record and endpoints cleared below.
    if (task) task->stop();
    set_integration_paused_reader({});
    reset_github_record();
    test::IntegrationTest::TearDown();
  }

  // Each finished run appends its next wait to the queue that next_report reads. With the one-hour
  // default, even the ten schedule seconds before the first run become ten hours, so a test
  // decides when runs happen.
  void start(bool pulse, std::chrono::milliseconds second = 1h) {
    GitHubTaskOptions options{.second = second, .after_run = [this](int next) {
                                std::lock_guard lock(mutex);
                                waits.push_back(next);
                                cv.notify_all();
                              }};
    task = pulse ? start_github_pulse_task(options) : start_github_activity_task(options);
  }
  // The next wait of the next run, once it has run.
  int next_report() {
    // Reports are taken in order, one per run, so a test that skips one would read an older run's
    // wait later. A run that does not report within 30 seconds records a failure and yields -1,
    // which matches no expected wait.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [this] { return !waits.empty(); }));
    if (waits.empty()) return -1;
    const int next = waits.front();
    waits.pop_front();
    return next;
  }
  // Signals the record directly, so a run starts even when the cached pulse is fresh;
  // wake_github_task applies the freshness rule that this skips.
  int run_pulse() {
    github_record().pulse_wake.signal();
    return next_report();
  }
  int run_activity() {
    github_record().activity_wake.signal();
    return next_report();
  }
  std::vector<Json> alerts() const {
    std::vector<Json> out;
    for (const auto& e : emitter->named("github-alerts")) {
      EXPECT_EQ(e.label, "island");
      out.push_back(e.payload);
    }
    return out;
  }
  // The fake service answers 404 for a target without a route, so this error shows that a REST
  // fetch has come back.
  bool rest_error_seen() const {
    for (const auto& u : updates())
      if (u["error"] == "API error 404") return true;
    return false;
  }
  // Walks from the newest update to the oldest and returns JSON null when no successful GitHub
  // card was published.
  Json card() const {
    // The newest GitHub card; an error update (a REST fetch a test started on the side) is none.
    for (auto u = updates(); !u.empty(); u.pop_back())
      if (u.back()["id"] == "integration_github" && u.back()["error"].is_null()) return u.back()["data"];
    return nullptr;
  }

  FakeGraphQL graphql;
  // TearDown stops this explicitly: the mutex, condition variable and queue below are declared
  // later, so they would be destroyed before the handle.
  std::shared_ptr<GitHubTask> task;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<int> waits;
};

TEST_F(GitHubTasks, PulsesRaiseAlertsOncePerChange) {
  start(true);
  graphql.pulse(pulse_answer({.pr_state = "PENDING"}));
  EXPECT_EQ(run_pulse(), 60);  // a check pending: soon again
  EXPECT_TRUE(alerts().empty());  // nothing to compare with yet
  const std::string request = graphql.last_request();
  EXPECT_NE(request.find("\r\nAuthorization: Bearer ghp_t\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nUser-Agent: Nubix\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The body starts four characters after the start of the blank-line marker, just past its two
  // CRLF pairs.
  const Json body = Json::parse(request.substr(request.find("\r\n\r\n") + 4));
  EXPECT_EQ(body.size(), 1u);
  EXPECT_EQ(body["query"], std::string(kGitHubPulseQuery));
  EXPECT_EQ(card()["pulse"]["myPRs"][0]["ci"], "pending");

  // The head is still "abc", so this is the same commit going from pending to success. With no
  // check pending, the wait grows from 60 to 300.
  graphql.pulse(pulse_answer({.pr_state = "SUCCESS"}));
  EXPECT_EQ(run_pulse(), 300);
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0].dump(), R"([{"kind":"ciPassed","prId":"o/r#12"}])");
  EXPECT_EQ(run_pulse(), 300);  // the same pulse again
  EXPECT_EQ(alerts().size(), 1u);

  // Failures are told apart by commit: "def" raises one alert and "ghi" another although the state
  // stays FAILURE, while the repeated "ghi" run adds none. With the earlier ciPassed that makes
  // three.
  graphql.pulse(pulse_answer({.pr_state = "FAILURE", .head = "def"}));
  run_pulse();
  graphql.pulse(pulse_answer({.pr_state = "FAILURE", .head = "ghi"}));  // a new commit, failing too
  run_pulse();
  run_pulse();
  ASSERT_EQ(alerts().size(), 3u);
  EXPECT_EQ(alerts()[1].dump(), R"([{"kind":"ciFailed","prId":"o/r#12"}])");
  EXPECT_EQ(alerts()[2].dump(), R"([{"kind":"ciFailed","prId":"o/r#12"}])");

  // Main turning red and a new review request arrive in the same pulse and share one alert event,
  // so the count rises by one, to four. The repeat run adds nothing.
  graphql.pulse(pulse_answer({.pr_state = "FAILURE", .head = "ghi", .main_state = "FAILURE", .review_request = true}));
  run_pulse();
  run_pulse();
  ASSERT_EQ(alerts().size(), 4u);
  EXPECT_EQ(alerts()[3].dump(), R"([{"kind":"mainFailed","repo":"o/r"},{"kind":"reviewRequested","prId":"x/y#5"}])");
  // Only the main commit changes, from m1 to m2, so mainFailed is raised again while the known
  // review request and pull request stay quiet.
  graphql.pulse(pulse_answer({.pr_state = "FAILURE", .head = "ghi", .main_state = "FAILURE", .main_head = "m2", .review_request = true}));
  run_pulse();
  ASSERT_EQ(alerts().size(), 5u);
  EXPECT_EQ(alerts()[4].dump(), R"([{"kind":"mainFailed","repo":"o/r"}])");

  // A token change empties the card and wakes the task; its first pulse compares with nothing.
  graphql.pulse(pulse_answer({.pr_state = "FAILURE", .head = "new", .main_state = "FAILURE", .main_head = "m3", .review_request = true}));
  // The token change signals the wake itself, so the test just collects the report. Against the
  // previous pulse, the new heads "new" and "m3" would have raised alerts; the count staying at
  // five shows that the old pulse was discarded.
  github_token_changed();
  EXPECT_EQ(next_report(), 300);
  EXPECT_EQ(alerts().size(), 5u);
  EXPECT_EQ(card()["pulse"]["mainCI"][0]["headSha"], "m3");
  // The REST fetch it started (the fake answers 404).
  ASSERT_TRUE(test::eventually([&] { return rest_error_seen(); }));
}

TEST_F(GitHubTasks, FailuresAndGraphQLErrorsAreLoggedAndWaitLonger) {
  start(true);
  graphql.pulse(test::http_answer(401, R"({"message":"Bad credentials"})"));
  EXPECT_EQ(run_pulse(), 300);
  EXPECT_NE(log_text().find("github pulse HTTP 401\n"), std::string::npos) << log_text();
  EXPECT_TRUE(card().is_null());

  // Two error entries sit beside valid data: the log records their number, and the pending check
  // still shortens the wait to 60.
  graphql.pulse(pulse_answer({.pr_state = "PENDING"}, {{"errors", Json::array({{{"message", "a"}}, {{"message", "b"}}})}}));
  EXPECT_EQ(run_pulse(), 60);
  EXPECT_NE(log_text().find("github pulse GraphQL errors: 2\n"), std::string::npos);
  EXPECT_EQ(card()["pulse"]["login"], "octo");  // the data beside the errors is used

  // All of these arrive with HTTP 200 yet hold no usable viewer: errors without data, null data, a
  // null viewer, a top-level array and text that is not JSON. Each must give the long wait and
  // leave the cached pulse alone.
  for (const char* raw : {R"({"errors":[{"message":"x"}]})", R"({"data":null})", R"({"data":{"viewer":null}})", "[1]", "not json"}) {
    graphql.pulse(test::http_answer(200, raw));
    EXPECT_EQ(run_pulse(), 300) << raw;
  }
  EXPECT_EQ(card()["pulse"]["myPRs"][0]["ci"], "pending");  // the last good pulse stays

  // Nothing is expected to listen on port 1, so the connection itself fails and there is no status
  // to log. The working URL is put back afterwards for the request count below.
  integration_endpoints().github_graphql = "http://127.0.0.1:1/graphql";
  EXPECT_EQ(run_pulse(), 300);
  EXPECT_NE(log_text().find("github pulse: no connection\n"), std::string::npos);
  integration_endpoints().github_graphql = graphql.url();

  // Paused, switched off or without a token: no request, the long wait.
  const int asked = graphql.pulse_requests();
  // Each obstacle is lifted before the next is set, so every run is held back by one cause alone.
  set_integration_paused_reader([] { return true; });
  EXPECT_EQ(run_pulse(), 300);
  set_integration_paused_reader({});
  Settings s = default_settings();
  s.activeIntegrations = {"integration_gitlab"};
  install_live_settings(s);
  EXPECT_EQ(run_pulse(), 300);
  install_live_settings(default_settings());
  ASSERT_TRUE(set_api_secret("github-token", ""));
  EXPECT_EQ(run_pulse(), 300);
  // A wait of 300 would also follow from the unusable answer still queued, so the unchanged
  // request count is what proves that no request was sent.
  EXPECT_EQ(graphql.pulse_requests(), asked);
}

TEST_F(GitHubTasks, ATokenChangeDuringTheRequestDropsItsResult) {
  start(true);
  graphql.pulse(pulse_answer({.pr_state = "FAILURE"}));
  // The gate closes before the wake, otherwise the request could finish before the test changes
  // the token.
  graphql.close_gate();
  github_record().pulse_wake.signal();
  ASSERT_TRUE(graphql.wait_for_waiting_request());
  EXPECT_TRUE(github_record().pulse_running);
  wake_github_pulse();  // in flight: no wake is kept
  EXPECT_FALSE(github_record().pulse_wake.pending());
  github_token_changed();  // this wake is kept for the next wait
  // The held request already has its FAILURE answer, so this 500 goes to the follow-up run. As
  // that run cannot fill the cache, a cached pulse at the end could come only from the result that
  // should have been dropped.
  graphql.pulse(test::http_answer(500, "{}"));
  graphql.open_gate();
  // The dropped run still reports a wait, which has to be taken off the queue before the follow-up
  // run's report can be read.
  next_report();  // the dropped run
  EXPECT_EQ(next_report(), 300);  // the run the token change asked for, failing
  EXPECT_FALSE(github_cache().cache.pulse);
  for (const auto& u : updates()) EXPECT_FALSE(u["data"].contains("pulse")) << u.dump();
  EXPECT_FALSE(github_record().pulse_running);
  // Waits for the REST fetch that the token change started, so that it has reported before
  // TearDown resets the shared state.
  ASSERT_TRUE(test::eventually([&] { return rest_error_seen(); }));
}

TEST_F(GitHubTasks, AStopRightAfterTheStartEndsTheTask) {
  // The stop can land while the task is between its stop check and arming its long wait; the
  // stop must end it either way. Many rounds to meet that moment.
  for (int round = 0; round < 2000; ++round) {
    auto loop = start_github_pulse_task({.second = 1h});
    std::promise<void> ended;
    auto stopped = ended.get_future();
    // The thread owns its own copy of the task handle and the moved promise, so both outlive this
    // round if stop hangs. The lambda is mutable because set_value changes the promise.
    std::thread([loop, ended = std::move(ended)]() mutable {
      loop->stop();
      ended.set_value();
    }).detach();  // a stop that never returns fails the test instead of hanging it
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "round " << round;
  }
}

TEST_F(GitHubTasks, ActivityTaskStoresTheCalendar) {
  start(false);
  graphql.activity(activity_answer());
  EXPECT_EQ(run_activity(), 1800);
  Json activity = card()["activity"];
  // The fetch time comes from the clock, so it is checked for being set and then zeroed to let the
  // whole object be compared as text.
  EXPECT_GT(activity["fetchedAt"].get<uint64_t>(), 0u);
  activity["fetchedAt"] = 0;
  EXPECT_EQ(activity.dump(), R"({"total":4,"weeks":[[{"date":"2026-12-13","count":4,"level":3,"weekday":0}]],"fetchedAt":0})");
  EXPECT_EQ(card()["activity"]["total"], 4);
  EXPECT_NE(graphql.last_request().find("contributionCalendar"), std::string::npos);

  // A failed run waits the same 1800 as a good one and leaves the stored calendar in place.
  graphql.activity(test::http_answer(401, "{}"));
  EXPECT_EQ(run_activity(), 1800);
  EXPECT_NE(log_text().find("github activity HTTP 401\n"), std::string::npos);
  EXPECT_EQ(card()["activity"]["total"], 4);
}

TEST_F(GitHubTasks, TheFirstWaitEndsWithoutAWake) {
  // The answer is set before the start because, at 1 ms per schedule second, the first run is due
  // after about 10 ms.
  graphql.pulse(pulse_answer({.pr_state = "SUCCESS"}));
  start(true, 1ms);  // first run after ten schedule seconds
  EXPECT_EQ(next_report(), 300);
  EXPECT_EQ(card()["pulse"]["myPRs"][0]["ci"], "success");
}

TEST_F(GitHubTasks, CardDataAndTheRemovalPort) {
  publish_github();
  EXPECT_EQ(updates().back().dump(), R"({"id":"integration_github","data":{},"error":null,"event":null})");
  github_integration_removed();  // nothing cached: nothing published
  EXPECT_EQ(updates().size(), 1u);
  {
    // The scope gives up the cache handle before github_integration_removed works on the same
    // cache.
    auto locked = github_cache();
    locked.cache.totals = GitHubTotals{4, 7};
    locked.cache.pulse = GitHubPulse{.login = "octo"};
  }
  github_integration_removed();
  // Removal drops the pulse but keeps the totals, so the published card still shows 4 and 7.
  ASSERT_EQ(updates().size(), 2u);
  EXPECT_EQ(updates().back()["data"].dump(), R"({"totalRepos":4,"totalStars":7})");
}

// These tests start no task, so a signalled wake stays pending and can be inspected instead of
// being consumed by a run.
class GitHubWakes : public GitHubTasks {
 protected:
  // Both wakes are cleared first, so a pending one can come only from this call. Passing a section
  // and a different wake checks that one section does not signal the other's task.
  bool refresh_wakes(const char* section, const char* which) {
    auto& r = github_record();
    r.pulse_wake.clear();
    r.activity_wake.clear();
    wake_github_task(section);
    return (std::string_view(which) == "pulse" ? r.pulse_wake : r.activity_wake).pending();
  }
};

TEST_F(GitHubWakes, RefreshWakesOnlyStaleIdleTasks) {
  auto& r = github_record();
  EXPECT_TRUE(refresh_wakes("pulse", "pulse"));  // nothing cached
  EXPECT_TRUE(refresh_wakes("activity", "activity"));
  // Ages are set relative to now. Activity is tried on both sides of 300 000 ms, with 299 000
  // still fresh and 301 000 stale; a pulse is fresh at about zero and stale at 61 000.
  const uint64_t now = now_millis();
  github_cache().cache.pulse = GitHubPulse{.fetched_at = now};
  github_cache().cache.activity = GitHubActivity{.fetched_at = now - 299'000};
  EXPECT_FALSE(refresh_wakes("pulse", "pulse"));
  EXPECT_FALSE(refresh_wakes("activity", "activity"));
  github_cache().cache.pulse->fetched_at = now - 61'000;
  github_cache().cache.activity->fetched_at = now - 301'000;
  EXPECT_TRUE(refresh_wakes("pulse", "pulse"));
  EXPECT_TRUE(refresh_wakes("activity", "activity"));
  EXPECT_FALSE(refresh_wakes("pulse", "activity"));
  // The stamp lies one hour ahead. Subtracting it from now in unsigned arithmetic would wrap to a
  // huge age and make the pulse look stale.
  github_cache().cache.pulse->fetched_at = now + 3'600'000;  // a clock set back: fresh
  EXPECT_FALSE(refresh_wakes("pulse", "pulse"));
  // A stamp of zero makes the pulse stale, so the running flag alone explains why no wake is
  // signalled.
  github_cache().cache.pulse->fetched_at = 0;
  r.pulse_running = true;
  EXPECT_FALSE(refresh_wakes("pulse", "pulse"));  // its request is in flight
  r.pulse_running = false;
  // Both cached parts are stale and idle here, so the refusal comes from the section name, which
  // must match exactly: "Pulse" with a capital does not count.
  for (const char* other : {"Pulse", "", "all"}) {
    EXPECT_FALSE(refresh_wakes(other, "pulse")) << other;
    EXPECT_FALSE(refresh_wakes(other, "activity")) << other;
  }

  // refresh_integration wakes the pulse task however fresh, the activity task by its rule, then
  // fetches the totals.
  github_cache().cache.pulse->fetched_at = now_millis();
  github_cache().cache.activity->fetched_at = now_millis();
  r.pulse_wake.clear();
  service.json("/user", 200, {{"public_repos", 2}});
  refresh_integration_now("integration_github");
  EXPECT_TRUE(r.pulse_wake.pending());
  EXPECT_FALSE(r.activity_wake.pending());
  EXPECT_EQ(card()["totalRepos"], 2);
}

TEST_F(GitHubWakes, CredentialHooks) {
  auto& r = github_record();
  {
    auto locked = github_cache();
    locked.cache.totals = GitHubTotals{1, 2};
    locked.cache.pulse = GitHubPulse{};
    locked.cache.activity = GitHubActivity{};
  }
  // The counter is compared relative to its value before the call, so the check does not depend on
  // where it starts.
  const uint64_t generation = r.token_generation;
  set_integration_paused_reader([] { return true; });  // no REST fetch now
  github_token_changed();
  EXPECT_EQ(r.token_generation, generation + 1);
  // A token is still stored, so the totals survive the change while the pulse and activity are
  // emptied.
  EXPECT_EQ(updates().back()["data"].dump(), R"({"totalRepos":1,"totalStars":2})");
  EXPECT_TRUE(r.pulse_wake.pending());
  EXPECT_TRUE(r.activity_wake.pending());
  ASSERT_TRUE(set_api_secret("github-token", ""));
  github_token_changed();
  EXPECT_EQ(updates().back()["data"].dump(), "{}");  // no token left: the totals go too

  // Gitea: the card empties; a fetch follows only when not paused and switched on.
  store("gitea-url", service.base());
  store("gitea-token", "tea");
  // The paused reader set earlier is still in force, so this call publishes the empty card without
  // starting a fetch.
  gitea_credentials_changed();
  EXPECT_EQ(updates().back().dump(), R"({"id":"integration_gitea","data":{},"error":null,"event":null})");
  set_integration_paused_reader({});
  Settings s = default_settings();
  s.activeIntegrations = {"integration_gitea"};
  install_live_settings(s);
  service.json("/api/v1/user", 401, Json::object());
  gitea_credentials_changed();
  // The fetch reports on its own time, so the test polls for the 401 result instead of reading it
  // straight after the call.
  ASSERT_TRUE(test::eventually([&] { return updates().back()["error"] == "Invalid API key (401)"; }));
  // The GitHub API points at this same fake service, so a single target for the whole test shows
  // that none of the calls made while paused sent a request to it.
  EXPECT_EQ(service.targets(), std::vector<std::string>{"/api/v1/user"});
}

}  // namespace
