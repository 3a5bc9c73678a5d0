// The code-host fetchers against fake GitHub, GitLab and Gitea servers on loopback.
#include <gtest/gtest.h>

#include "app/foundation/util.h"
#include "app/integrations/code_hosts.h"
#include "app/integrations/fetchers.h"
#include "app/integrations/github.h"
#include "app/integrations/pollers.h"
#include "tests/integrations/fixture.h"

namespace {

using test::request_target;

// Matches a whole header line, with the line breaks on both sides, so a longer value that merely
// starts the same does not pass.
bool has_header(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Points the GitHub API and GitLab's default instance at the fake server and switches the three
// integrations on. Gitea gets no endpoint here: its tests store `gitea-url` themselves.
class CodeHostFetch : public test::IntegrationTest {
 protected:
  void SetUp() override {
    test::IntegrationTest::SetUp();
    // The cached GitHub totals live outside the fixture, so they are cleared before and after each
    // test to keep one test's numbers out of the next.
    reset_github_record();
    auto& e = integration_endpoints();
    e.github_api = e.gitlab = service.base();
    Settings s = default_settings();
    s.activeIntegrations = {"integration_github", "integration_gitlab", "integration_gitea"};
    install_live_settings(s);
  }
  void TearDown() override {
    // An empty reader takes away the pause a test may have set, so it cannot silence fetches in
    // later tests.
    set_integration_paused_reader({});
    reset_github_record();
    test::IntegrationTest::TearDown();
  }
  // Keeps the order in which the requests arrived, so tests can check a result by its index.
  std::vector<std::string> targets_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& t : service.targets())
      if (t.starts_with(prefix)) out.push_back(t);
    return out;
  }
  // Makes `count` projects with consecutive ids that also end their paths: `numbered(100, 101,
  // "g/q")` gives g/q101 to g/q200. They have no stars, address or default branch unless a test
  // adds them.
  static Json numbered(int count, int from, const char* key_prefix) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"id", from + i}, {"path_with_namespace", std::string(key_prefix) + std::to_string(from + i)}});
    return list;
  }
  // Whole days since 1970-01-01 in UTC; a day has 86,400,000 milliseconds.
  static int64_t today() { return static_cast<int64_t>(now_millis() / 86'400'000); }
  // The calendar day with this date, from the last week backwards.
  static Json day_of(const Json& activity, const std::string& date) {
    for (const auto& week : activity["weeks"])
      for (const auto& day : week)
        if (day["date"] == date) return day;
    // Looking up a field in this null gives null again, so a missing day fails the comparison
    // instead of throwing.
    return nullptr;
  }
};

TEST_F(CodeHostFetch, GitHubTotalsFollowTheRepositoryRules) {
  fetch_github();  // no token: nothing is asked, nothing sent
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(updates().empty());

  store("github-token", "ghp_1");
  // With no `owned_private_repos` the total falls back to `total_private_repos`: 3 + 2 = 5.
  service.json("/user", 200, {{"public_repos", 3}, {"total_private_repos", 2}});
  // Only whole star counts are added: 4 + 6 = 10. The 1.5 and the repository without a count add
  // nothing.
  service.json("/user/repos", 200, Json::parse(R"([{"stargazers_count":4},{"stargazers_count":1.5},{"name":"x"},{"stargazers_count":6}])"));
  fetch_github();
  ASSERT_EQ(service.requests().size(), 2u);
  for (const auto& r : service.requests()) {
    EXPECT_TRUE(has_header(r, "Authorization: Bearer ghp_1"));
    EXPECT_TRUE(has_header(r, "Accept: application/vnd.github+json"));
    EXPECT_TRUE(has_header(r, "User-Agent: Nubix"));
  }
  EXPECT_EQ(service.targets()[1], "/user/repos?per_page=100&affiliation=owner&sort=pushed");
  ASSERT_EQ(updates().size(), 1u);
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(updates()[0].dump(), R"({"id":"integration_github","data":{"totalRepos":5,"totalStars":10},"error":null,"event":null})");

  // owned_private_repos present but null counts 0; total_private_repos is then not used.
  service.json("/user", 200, {{"public_repos", 3}, {"owned_private_repos", nullptr}, {"total_private_repos", 2}});
  // A failing repository list is not an error for the card: the totals are still sent, with 0
  // stars.
  service.json("/user/repos", 500, Json::object());
  fetch_github();
  EXPECT_EQ(updates().back()["data"].dump(), R"({"totalRepos":3,"totalStars":0})");
  EXPECT_TRUE(updates().back()["error"].is_null());

  // `owned_private_repos` wins over `total_private_repos` when both are numbers: 1 + 4 = 5, not
  // 10.
  service.json("/user", 200, {{"public_repos", 1}, {"owned_private_repos", 4}, {"total_private_repos", 9}});
  // An object where a list is expected counts as no repositories, so the stars are 0.
  service.json("/user/repos", 200, Json::object());
  fetch_github();
  EXPECT_EQ(updates().back()["data"].dump(), R"({"totalRepos":5,"totalStars":0})");

  // A refused token is reported; the cached totals stay.
  service.json("/user", 401, Json::object());
  fetch_github();
  // The raw string needs the delimiter `j` because its text contains `)"`, which would otherwise
  // end it.
  EXPECT_EQ(updates().back().dump(), R"j({"id":"integration_github","data":{},"error":"Invalid API key (401)","event":null})j");
  service.json("/user", 403, Json::object());
  fetch_github();
  EXPECT_EQ(updates().back()["error"], "Token lacks the needed scope");
  // These are the totals of the last successful fetch (1 + 4 repositories, 0 stars); neither the
  // 401 nor the 403 overwrote them.
  EXPECT_EQ(github_cache().cache.totals, (GitHubTotals{5, 0}));
  ASSERT_TRUE(set_ui_language("de"));
  // The 403 answer is still in place. The message is put into words during the fetch, so a new
  // fetch is needed to see the new language.
  fetch_github();
  EXPECT_EQ(updates().back()["error"], "Dem Token fehlt die nötige Berechtigung");
}

TEST_F(CodeHostFetch, GitLabPagesProjectsWithItsTokenAndNoRedirects) {
  store("gitlab-token", "glpat-x");
  // The spaces around the address and its trailing slashes must be dropped, or the requests would
  // not arrive at `/api/v4/...`.
  store("gitlab-url", "  " + service.base() + "//  ");
  service.json("/api/v4/user", 200, {{"username", "ana"}, {"web_url", "https://gl/ana"}});
  // The page number comes last, so adding "1", "2" or "3" gives each page its own answer.
  const std::string projects = "/api/v4/projects?owned=true&simple=true&order_by=last_activity_at&per_page=100&page=";
  Json first = numbered(100, 1, "g/p");
  first[0].erase("path_with_namespace");  // skipped, but counts towards the ten pipeline requests
  // Only this page has stars: 100 projects with 2 each make the 200 expected below.
  for (auto& p : first) p["web_url"] = "https://gl/p", p["star_count"] = 2;
  // A slash, spaces and an ampersand in the branch name show whether it is encoded for the query;
  // a bare `&` would start a new parameter.
  first[1]["default_branch"] = "release/1 & 2";
  service.json(projects + "1", 200, first);
  service.json(projects + "2", 200, numbered(100, 101, "g/q"));
  // A page with fewer than 100 projects ends the paging: 100 + 100 + 37 = 237 after three
  // requests.
  service.json(projects + "3", 200, numbered(37, 201, "g/r"));
  // The second merge request has no `web_url` and is left out of `myPRs`.
  service.json("/api/v4/merge_requests?scope=created_by_me&state=opened&per_page=20", 200,
               Json::parse(R"([{"references":{"full":"team/app!7"},"iid":7,"title":"Mine","web_url":"https://gl/mr/7",
                               "head_pipeline":{"status":"failed"}},{"references":{"full":"team/app!8"},"iid":8,"title":"No url"}])"));
  service.json("/api/v4/merge_requests?scope=reviews_for_me&state=opened&per_page=20", 302, Json::array());
  const std::string today_date = iso_date_of_day(today());
  service.json("/api/v4/events", 200,
               Json::array({{{"created_at", today_date + "T01:00:00Z"}}, {{"created_at", today_date + "T23:00:00Z"}},
                            {{"created_at", today_date + "T12:00:00Z"}}}));
  service.json("/api/v4/projects/2/pipelines", 200, Json::parse(R"([{"status":"manual"}])"));
  // Only the first entry counts: `skipped` is reported as a failure although a success follows it.
  service.json("/api/v4/projects/3/pipelines", 200, Json::parse(R"([{"status":"skipped"},{"status":"success"}])"));
  service.json("/api/v4/projects/4/pipelines", 200, Json::parse(R"([{"status":"success"}])"));
  fetch_gitlab();

  for (const auto& r : service.requests()) EXPECT_TRUE(has_header(r, "PRIVATE-TOKEN: glpat-x")) << r;
  EXPECT_EQ(targets_starting("/api/v4/projects?").size(), 3u);
  // The slash after `projects` leaves out the project list itself, whose target goes on with `?`.
  const auto pipelines = targets_starting("/api/v4/projects/");
  // The first ten projects have ids 1 to 10; id 1 has no path, so requests go out for 2 to 10.
  // Project 11 does not take the free place.
  ASSERT_EQ(pipelines.size(), 9u);
  EXPECT_EQ(pipelines[0], "/api/v4/projects/2/pipelines?ref=release%2F1+%26+2&per_page=1");
  // A project without a default branch is asked about `main`.
  EXPECT_EQ(pipelines[1], "/api/v4/projects/3/pipelines?ref=main&per_page=1");
  EXPECT_EQ(service.targets()[0], "/api/v4/user");
  const auto events = targets_starting("/api/v4/events");
  ASSERT_EQ(events.size(), 1u);
  // The events start 364 days before today. Three events do not fill a page of 100, so there is no
  // second request.
  EXPECT_EQ(events[0], "/api/v4/events?scope=all&after=" + iso_date_of_day(today() - 364) + "&per_page=100&page=1");

  ASSERT_EQ(updates().size(), 1u);
  const Json data = updates()[0]["data"];
  EXPECT_EQ(updates()[0]["error"], nullptr);
  EXPECT_EQ(data["projects"], 237);
  EXPECT_EQ(data["totalRepos"], 237);
  EXPECT_EQ(data["totalStars"], 200);
  EXPECT_EQ(data["profileUrl"], "https://gl/ana");
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"projects", "totalRepos", "totalStars", "profileUrl", "pulse", "activity"}));
  const Json& pulse = data["pulse"];
  EXPECT_EQ(pulse["login"], "ana");
  // The id is built with `#` although GitLab's own reference is `team/app!7`, and the pipeline
  // status `failed` becomes `failure`.
  EXPECT_EQ(pulse["myPRs"].dump(),
            R"([{"id":"team/app#7","title":"Mine","url":"https://gl/mr/7","repo":"team/app","number":7,"isDraft":false,"ci":"failure","review":"unknown","headSha":null}])");
  EXPECT_EQ(pulse["toReview"], Json::array());  // a 302 is an empty list, not followed
  ASSERT_EQ(pulse["mainCI"].size(), 9u);
  EXPECT_EQ(pulse["mainCI"][0].dump(), R"({"repo":"g/p2","url":"https://gl/p","branch":"release/1 & 2","ci":"unknown","headSha":null})");
  EXPECT_EQ(pulse["mainCI"][1]["ci"], "failure");
  EXPECT_EQ(pulse["mainCI"][2]["ci"], "success");
  // Both parts of the card carry the same fetch time.
  EXPECT_EQ(pulse["fetchedAt"], data["activity"]["fetchedAt"]);
  EXPECT_EQ(data["activity"]["total"], 3);
  // Three events on one day give level 2. They carry different times, so they are grouped by their
  // date.
  EXPECT_EQ(day_of(data["activity"], today_date).dump(),
            Json({{"date", today_date}, {"count", 3}, {"level", 2}, {"weekday", civil_from_days(today()).weekday}}).dump());
}

TEST_F(CodeHostFetch, GitLabStopsAtTenFullPagesAndChecksItsAddress) {
  store("gitlab-token", "t");
  service.json("/api/v4/user", 200, Json::object());
  // The same full page answers each page request, so a short page never ends the paging; the limit
  // of ten does, at 10 × 100 = 1,000 projects.
  service.json("/api/v4/projects", 200, numbered(100, 1, "g/p"));  // every page full
  service.json("/api/v4/events", 200, Json::array());
  fetch_gitlab();  // no gitlab-url: the default instance (here the fake)
  EXPECT_EQ(targets_starting("/api/v4/projects?").size(), 10u);
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0]["data"]["projects"], 1000);
  // The user answer is an empty object: the login falls back to "GitLab" and the profile address
  // to null.
  EXPECT_EQ(updates()[0]["data"]["pulse"]["login"], "GitLab");
  EXPECT_EQ(updates()[0]["data"]["profileUrl"], nullptr);
  EXPECT_EQ(updates()[0]["data"]["activity"]["total"], 0);

  const size_t before = service.requests().size();
  // Another scheme, a missing host or plain text: none of these addresses leads to a request.
  for (const char* url : {"ftp://127.0.0.1/", "https://", "not a url", "file:///tmp"}) {
    store("gitlab-url", url);
    fetch_gitlab();
  }
  EXPECT_EQ(service.requests().size(), before);

  // The first request's status is the one reported; a redirect is not followed.
  store("gitlab-url", service.base());
  // The redirect points back to the same fake server, so following it would show up as a request
  // for `/elsewhere`.
  service.route("/api/v4/user", test::http_answer(302, "{}", "Location: " + service.base() + "/elsewhere\r\n"));
  fetch_gitlab();
  EXPECT_EQ(updates().back().dump(), R"({"id":"integration_gitlab","data":{},"error":"API error 302","event":null})");
  EXPECT_EQ(service.targets().back(), "/api/v4/user");
  service.json("/api/v4/user", 403, Json::object());
  fetch_gitlab();
  EXPECT_EQ(updates().back()["error"], "Token lacks the needed scope");

  // Paused, switched off or without a token: nothing at all.
  const size_t asked = service.requests().size(), emitted = updates().size();
  set_integration_paused_reader([] { return true; });
  fetch_gitlab();
  // The pause is lifted before the settings change, so the next fetch is held back by the settings
  // alone.
  set_integration_paused_reader({});
  install_live_settings(default_settings());
  fetch_gitlab();
  EXPECT_EQ(service.requests().size(), asked);
  EXPECT_EQ(updates().size(), emitted);
}

TEST_F(CodeHostFetch, GiteaCardWithHeatmapAndEncodedPaths) {
  store("gitea-token", "tea");
  store("gitea-url", service.base() + "/");
  // The `?` in the login must reach the heatmap path as `%3F`; left bare, it would start the
  // query.
  service.json("/api/v1/user", 200, {{"login", "me?x"}, {"html_url", "https://tea/me"}});
  // All four entries count as repositories, but the one without `full_name` gets no status
  // request. Stars add up to 3 + 2 = 5. Of the open pull request counters only the whole number 1
  // counts, not the 2.5.
  service.json("/api/v1/user/repos?limit=100&sort=updated", 200, Json::parse(R"([
    {"full_name":"me/a","default_branch":"a#b","html_url":"https://tea/me/a","stars_count":3,"open_pr_counter":1},
    {"full_name":"me/b","stars_count":2,"open_pr_counter":2.5},
    {"default_branch":"x"},
    {"full_name":"me/c%d","default_branch":"rel/1?","html_url":"https://tea/me/c"}
  ])"));
  const int64_t day = today() - 3;
  const std::string date = iso_date_of_day(day);
  // The first timestamp is in seconds and the other two are in milliseconds. Both units must land
  // on the right day: two entries on `date`, one on the day before.
  service.json("/api/v1/users/me%3Fx/heatmap", 200,
               Json::array({{{"timestamp", day * 86'400 + 60}, {"contributions", 10}},
                            {{"timestamp", (day * 86'400 + 7'200) * 1000}, {"contributions", 5}},
                            {{"timestamp", (day - 1) * 86'400'000 + 1}, {"contributions", 1}}}));
  // The second result has only a number, with no repository, title or address, and is left out of
  // `myPRs`.
  service.json("/api/v1/repos/issues/search?state=open&type=pulls&created=true&limit=20", 200,
               Json::parse(R"([{"repository":{"full_name":"me/a"},"number":4,"title":"Mine","html_url":"https://tea/pr/4"},{"number":5}])"));
  // This failure empties only `toReview`; the rest of the card is still sent.
  service.json("/api/v1/repos/issues/search?state=open&type=pulls&review_requested=true&limit=20", 500, Json::object());
  // The state is matched without regard to case: `SUCCESS` is read as success. The `warning` of
  // the next repository becomes unknown.
  service.json("/api/v1/repos/me/a/commits/a%23b/statuses", 200, Json::parse(R"([{"state":"SUCCESS"}])"));
  service.json("/api/v1/repos/me/b/commits/main/statuses", 200, Json::parse(R"([{"state":"warning"}])"));
  fetch_gitea();

  for (const auto& r : service.requests()) EXPECT_TRUE(has_header(r, "Authorization: token tea")) << r;
  // The full list also fixes the order: the user comes first because the heatmap path needs the
  // login. In paths the slashes of names and branches stay, while `%`, `?` and `#` are encoded:
  // `me/c%d` becomes `me/c%25d`, and `rel/1?` becomes `rel/1%3F`.
  EXPECT_EQ(service.targets(), (std::vector<std::string>{
                                   "/api/v1/user",
                                   "/api/v1/user/repos?limit=100&sort=updated",
                                   "/api/v1/users/me%3Fx/heatmap",
                                   "/api/v1/repos/issues/search?state=open&type=pulls&created=true&limit=20",
                                   "/api/v1/repos/issues/search?state=open&type=pulls&review_requested=true&limit=20",
                                   "/api/v1/repos/me/a/commits/a%23b/statuses?limit=1&sort=recentupdate",
                                   "/api/v1/repos/me/b/commits/main/statuses?limit=1&sort=recentupdate",
                                   "/api/v1/repos/me/c%25d/commits/rel/1%3F/statuses?limit=1&sort=recentupdate",
                               }));
  ASSERT_EQ(updates().size(), 1u);
  const Json data = updates()[0]["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"totalRepos", "totalStars", "openPRs", "profileUrl", "pulse", "activity"}));
  EXPECT_EQ(data["totalRepos"], 4);
  EXPECT_EQ(data["totalStars"], 5);
  EXPECT_EQ(data["openPRs"], 1);
  EXPECT_EQ(data["profileUrl"], "https://tea/me");
  EXPECT_EQ(data["pulse"]["login"], "me?x");
  EXPECT_EQ(data["pulse"]["myPRs"].dump(),
            R"([{"id":"me/a#4","title":"Mine","url":"https://tea/pr/4","repo":"me/a","number":4,"isDraft":false,"ci":"unknown","review":"unknown","headSha":null}])");
  EXPECT_EQ(data["pulse"]["toReview"], Json::array());
  // A missing address becomes an empty string and a missing branch `main`. The third repository
  // has no status answer set up, so its result is unknown.
  EXPECT_EQ(data["pulse"]["mainCI"].dump(),
            R"([{"repo":"me/a","url":"https://tea/me/a","branch":"a#b","ci":"success","headSha":null},)"
            R"({"repo":"me/b","url":"","branch":"main","ci":"unknown","headSha":null},)"
            R"({"repo":"me/c%d","url":"https://tea/me/c","branch":"rel/1?","ci":"unknown","headSha":null}])");
  // 10 then 5 on one day (seconds, then milliseconds): the first wins.
  EXPECT_EQ(day_of(data["activity"], date)["count"], 10);
  // Ten contributions reach level 4, where the three events in the GitLab test gave level 2.
  EXPECT_EQ(day_of(data["activity"], date)["level"], 4);
  EXPECT_EQ(day_of(data["activity"], iso_date_of_day(day - 1))["count"], 1);
  // 10 + 1: the dropped second entry of 5 is missing from the total too.
  EXPECT_EQ(data["activity"]["total"], 11);
}

TEST_F(CodeHostFetch, GiteaWithoutLoginAsksNoHeatmap) {
  store("gitea-token", "tea");
  // Unlike GitLab, Gitea has no default instance, so a token without an address asks nothing.
  fetch_gitea();  // no gitea-url
  store("gitea-url", "ftp://127.0.0.1/");
  fetch_gitea();
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(gitea_api_base());

  store("gitea-url", service.base() + "/tea//");
  // A path in the address is kept, its trailing slashes are dropped, and `/api/v1` is added.
  EXPECT_EQ(gitea_api_base(), service.base() + "/tea/api/v1");
  // An array is no user object, so there is no login to build a heatmap path from; the card is
  // still sent, with empty names and zero totals.
  service.json("/tea/api/v1/user", 200, Json::array());
  fetch_gitea();
  // Checks each request, since a heatmap request with an empty login could come anywhere in the
  // order.
  for (const auto& t : service.targets()) EXPECT_EQ(t.find("heatmap"), std::string::npos) << t;
  ASSERT_EQ(updates().size(), 1u);
  const Json data = updates()[0]["data"];
  EXPECT_EQ(data["pulse"]["login"], "");
  EXPECT_EQ(data["profileUrl"], "");
  EXPECT_EQ(data["totalRepos"], 0);
  EXPECT_EQ(data["activity"]["total"], 0);

  service.json("/tea/api/v1/user", 401, Json::object());
  // A refused user request ends in an error with empty data, just as with GitHub.
  fetch_gitea();
  EXPECT_EQ(updates().back().dump(), R"j({"id":"integration_gitea","data":{},"error":"Invalid API key (401)","event":null})j");
}

}  // namespace
