// The code-host fetchers: GitHub's repository totals over REST, and GitLab's and Gitea's whole cards
// (totals, pull requests, default-branch CI and the contribution calendar) in one run each.

#include "app/foundation/json_read.h"
#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/foundation/url.h"
#include "app/foundation/util.h"
#include "app/integrations/code_hosts.h"
#include "app/integrations/fetchers.h"
#include "app/integrations/github.h"
#include "app/integrations/integrations.h"
#include "app/integrations/json_members.h"
#include "app/integrations/pollers.h"

using namespace json_members;

namespace {

// The length of a UTC day in milliseconds; dividing the clock by it gives the whole day number
// that contribution_calendar takes.
constexpr int64_t kDayMs = 86'400'000;
// Caps both paged loops of fetch_gitlab. At 100 entries a page, at most 1000 projects and 1000
// events are read.
constexpr int kGitLabMaxPages = 10;
// Each repository here costs one more request, made one after another, so this and the next limit
// bound how long a fetch runs.
constexpr size_t kGitLabPipelineRepos = 10;
constexpr size_t kGiteaStatusRepos = 20;

std::string token_lacks_scope() { return translate("Token lacks the needed scope"); }

// The parsed address's text as a browser writes it, without its fragment and without any trailing
// "/"; nullopt unless it is an absolute http or https address with a host.
std::optional<std::string> service_base(const std::string& entry) {
  const auto url = parse_url(trim_space(entry));
  if (!url || (url->scheme != "https" && url->scheme != "http") || !url->host) return std::nullopt;
  std::string text = url->scheme + "://";
  // User name and password are kept in the address, so a server that expects them there still gets
  // them.
  if (url->user) {
    text += *url->user;
    if (url->password) text += ":" + *url->password;
    text += "@";
  }
  text += *url->host;
  // The port is written only when it differs from the scheme's own: https with 443 loses it, https
  // with 8443 keeps it, and so does http with 443.
  const int default_port = url->scheme == "https" ? 443 : 80;
  if (url->port && *url->port != default_port) text += ":" + std::to_string(*url->port);
  text += url->path;
  if (url->query) text += "?" + *url->query;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A client of the code hosts' own: 10 s per request, redirects returned unfollowed.
HttpClient code_host_client() { return integration_client(); }

// nullopt means that no answer came at all. An answer with an error status is returned like any
// other, so callers test ok() themselves.
std::optional<IntegrationAnswer> get(const HttpClient& client, const std::string& url, const HttpHeaders& auth) {
  auto answer = integration_send_once(client, HttpRequest{.url = url, .headers = auth});
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// The answer's body as a JSON array; nullopt for anything else.
std::optional<Json> read_json_list(const IntegrationAnswer& answer) {
  Json body = read_json_or_discarded(answer.body);
  if (body.is_discarded() || !body.is_array()) return std::nullopt;
  return body;
}

// One GET of a list: the array, or an empty list for a failed request, a status outside 200..299
// or a body that is no array.
Json get_list(const HttpClient& client, const std::string& url, const HttpHeaders& auth) {
  // Callers can't tell a failed list from an empty one. One failing request therefore leaves a gap
  // in the card instead of ending the fetch, and in a paged loop it also ends the paging, since 0
  // entries are fewer than 100.
  const auto answer = get(client, url, auth);
  if (!answer || !answer->ok()) return Json::array();
  return read_json_list(*answer).value_or(Json::array());
}

void append_all(Json& list, const Json& more) {
  for (const Json& element : more) list.push_back(element);
}

// Elements for which the reader returns nullopt are left out, and the others keep the order of the
// answer.
template <typename Reader>
std::vector<PullRequestItem> items_of(const Json& list, Reader reader) {
  std::vector<PullRequestItem> out;
  for (const Json& element : list)
    if (auto item = reader(element)) out.push_back(std::move(*item));
  return out;
}

// An element without the key, or with something other than an integer there, adds 0. The numbers
// come from the server, so they go through add_wrapping: plain signed overflow would be undefined.
int64_t sum_of(const Json& list, const char* key) {
  int64_t sum = 0;
  for (const Json& element : list) sum = add_wrapping(sum, i64_member(element, key).value_or(0));
  return sum;
}

// Reports the failed /user request, with an error and no card data. The later requests don't come
// here; their failures only leave parts of the card empty.
void emit_first_request_error(const char* id, uint16_t status) {
  IntegrationUpdate update{.id = id};
  update.error = integration_http_error(status, token_lacks_scope());
  emit_integration(update);
}

}  // namespace

// The entry is returned unchecked; fetch_gitlab passes the result through service_base, which
// refuses an unusable address.
std::string gitlab_url_or_default(const std::optional<std::string>& entry) {
  return entry ? *entry : integration_endpoints().gitlab;
}

// A missing entry and an unusable one give the same nullopt, and fetch_gitea then ends without an
// update.
std::optional<std::string> gitea_api_base() {
  const auto entry = api_secret("gitea-url");
  if (!entry) return std::nullopt;
  const auto base = service_base(*entry);
  if (!base) return std::nullopt;
  return *base + "/api/v1";
}

// Reads the totals with two requests, stores them in the shared cache and lets publish_github
// build the card, so pulse and activity already cached are sent along. The pause flag and the
// active entry are not checked here; the caller does that, as github_token_changed does.
void fetch_github() {
  const auto token = api_secret("github-token");
  if (!token) return;
  const HttpClient client = integration_client();
  const HttpHeaders headers{{"Authorization", "Bearer " + *token},
                            {"Accept", "application/vnd.github+json"},
                            {"User-Agent", "Nubix"}};
  const std::string api = integration_endpoints().github_api;
  const auto user = integration_send(client, HttpRequest{.url = api + "/user", .headers = headers});
  if (!user) return;
  if (!user->ok()) return emit_first_request_error("integration_github", user->status);

  const Json body = read_json_or_discarded(user->body);
  GitHubTotals totals;
  if (body.is_object()) {
    // The fallback applies only when owned_private_repos is absent; a value there that is no
    // integer counts 0. With 12 public, 5 owned private and 9 total private repositories the sum
    // is 17, not 21.
    const int64_t own_private = body.contains("owned_private_repos") ? i64_member(body, "owned_private_repos").value_or(0)
                                                                     : i64_member(body, "total_private_repos").value_or(0);
    totals.repos = add_wrapping(i64_member(body, "public_repos").value_or(0), own_private);
  }
  // One page is read, so the stars are summed over at most 100 repositories, those pushed to last.
  // If this request fails, the repository count is still stored and published.
  const auto repos = integration_send(
      client, HttpRequest{.url = api + "/user/repos?per_page=100&affiliation=owner&sort=pushed", .headers = headers});
  if (repos && repos->ok())
    if (const auto list = read_json_list(*repos)) totals.stars = sum_of(*list, "stargazers_count");
  {
    // The block ends the lock before publish_github, which locks the same cache again and would
    // otherwise wait for this very thread.
    auto locked = github_cache();
    locked.cache.totals = totals;
  }
  publish_github();
}

// The /user request decides whether there is a card at all: no answer ends the fetch silently, an
// error status is reported. After it, each list that can't be read counts as empty, and everything
// is emitted as one update at the end.
void fetch_gitlab() {
  if (integrations_paused() || !is_integration_active("integration_gitlab")) return;
  const auto token = api_secret("gitlab-token");
  if (!token) return;
  const auto base = service_base(gitlab_url_or_default(api_secret("gitlab-url")));
  if (!base) return;
  const HttpClient client = code_host_client();
  const HttpHeaders auth{{"PRIVATE-TOKEN", *token}};
  const std::string api = *base + "/api/v4";

  const auto user_answer = get(client, api + "/user", auth);
  if (!user_answer) return;
  if (!user_answer->ok()) return emit_first_request_error("integration_gitlab", user_answer->status);
  const Json user = read_json_or_discarded(user_answer->body);
  // A successful answer without a username still makes a card, under this general name.
  const std::string login = text_member(user, "username").value_or("GitLab");
  const auto profile = text_member(user, "web_url");

  Json projects = Json::array();
  // A page with fewer than 100 entries is the last. 250 projects take three requests (100, 100,
  // 50); exactly 200 also take three, the third coming back empty.
  for (int page = 1; page <= kGitLabMaxPages; ++page) {
    const Json list = get_list(client,
                               api + "/projects?owned=true&simple=true&order_by=last_activity_at&per_page=100&page=" +
                                   std::to_string(page),
                               auth);
    append_all(projects, list);
    if (list.size() < 100) break;
  }

  const auto my_prs =
      items_of(get_list(client, api + "/merge_requests?scope=created_by_me&state=opened&per_page=20", auth), gitlab_pr_item);
  const auto to_review =
      items_of(get_list(client, api + "/merge_requests?scope=reviews_for_me&state=opened&per_page=20", auth), gitlab_pr_item);

  // Taken once and used for both the event query and the calendar, so a fetch that runs past
  // midnight UTC keeps one last day.
  const int64_t today = static_cast<int64_t>(now_millis()) / kDayMs;
  const std::string after = iso_date_of_day(today - 364);
  Json events = Json::array();
  for (int page = 1; page <= kGitLabMaxPages; ++page) {
    const Json list = get_list(
        client, api + "/events?scope=all&after=" + after + "&per_page=100&page=" + std::to_string(page), auth);
    append_all(events, list);
    if (list.size() < 100) break;
  }

  std::vector<MainCi> main_ci;
  // The list keeps the order of the answers, which were asked for by last activity, so the limit
  // picks from its front. A project passed over for missing fields still uses up one of the ten
  // places.
  for (size_t i = 0; i < projects.size() && i < kGitLabPipelineRepos; ++i) {
    const Json& project = projects[i];
    const auto id = i64_member(project, "id");
    auto repo = text_member(project, "path_with_namespace");
    auto url = text_member(project, "web_url");
    if (!id || !repo || !url) continue;
    const std::string branch = text_member(project, "default_branch").value_or("main");
    // The branch name is encoded because a "&" or "#" in it would otherwise end the ref parameter.
    // One pipeline is enough, as only the first is read.
    const Json pipelines = get_list(
        client, api + "/projects/" + std::to_string(*id) + "/pipelines?ref=" + form_encode(branch) + "&per_page=1", auth);
    // A project without pipelines, or whose request failed, stays in the list with the state
    // unknown.
    const auto status = pipelines.empty() ? std::nullopt : text_member(pipelines.front(), "status");
    main_ci.push_back({.repo = std::move(*repo), .url = std::move(*url), .branch = branch, .ci = gitlab_ci_state(status)});
  }

  const uint64_t fetched_at = now_millis();
  // Pulse and activity carry the same fetched_at, so both sections of the card show one age.
  const GitHubPulse pulse{.login = login, .my_prs = my_prs, .to_review = to_review, .main_ci = main_ci, .fetched_at = fetched_at};

  const auto per_date = gitlab_event_counts(events);
  const GitHubActivity activity = contribution_calendar(
      today,
      [&](int64_t, const std::string& date) {
        // The GitLab counts are keyed by date text, so the lookup uses the date and ignores the
        // day number. A day without events has no key and counts 0.
        const auto found = per_date.find(date);
        return found == per_date.end() ? int64_t{0} : found->second;
      },
      fetched_at);

  IntegrationUpdate update{.id = "integration_gitlab"};
  update.data = Json::object();
  // Both keys carry the number of projects read, which the page limit holds to 1000.
  update.data["projects"] = projects.size();
  update.data["totalRepos"] = projects.size();
  update.data["totalStars"] = sum_of(projects, "star_count");
  update.data["profileUrl"] = text_or_null(profile);
  update.data["pulse"] = to_json(pulse);
  update.data["activity"] = to_json(activity);
  emit_integration(update);
}

// Needs both a token and a usable address, and follows the same course as fetch_gitlab: /user
// decides, later failures leave gaps, one update ends it. The repositories come from a single
// page, so the totals cover just that page.
void fetch_gitea() {
  if (integrations_paused() || !is_integration_active("integration_gitea")) return;
  const auto token = api_secret("gitea-token");
  const auto api = gitea_api_base();
  if (!token || !api) return;
  const HttpClient client = code_host_client();
  const HttpHeaders auth{{"Authorization", "token " + *token}};

  const auto user_answer = get(client, *api + "/user", auth);
  if (!user_answer) return;
  if (!user_answer->ok()) return emit_first_request_error("integration_gitea", user_answer->status);
  const Json user = read_json_or_discarded(user_answer->body);

  const Json repos = get_list(client, *api + "/user/repos?limit=100&sort=updated", auth);
  const std::string profile = text_member(user, "html_url").value_or("");
  // The login is part of the heatmap's path, so without one that request is skipped and the
  // calendar shows zeros.
  const std::string login = text_member(user, "login").value_or("");

  // Server values go into the path as path text: a "?", "#" or "%" in them must not cut the path.
  const Json heatmap =
      login.empty() ? Json::array()
                    : get_list(client, *api + "/users/" + percent_encode_path(login, false) + "/heatmap", auth);
  // Gives the calendar both its last day and its fetched_at. The pulse takes its own time further
  // down, after the remaining requests.
  const uint64_t now = now_millis();
  const int64_t today = static_cast<int64_t>(now) / kDayMs;
  const auto per_day = gitea_heatmap_counts(heatmap);
  const GitHubActivity activity = contribution_calendar(
      today,
      [&](int64_t day, const std::string&) {
        // Gitea's counts are keyed by day number, so here the date text is the unused argument.
        const auto found = per_day.find(day);
        return found == per_day.end() ? int64_t{0} : found->second;
      },
      now);

  const auto my_prs = items_of(
      get_list(client, *api + "/repos/issues/search?state=open&type=pulls&created=true&limit=20", auth), gitea_pr_item);
  const auto to_review = items_of(
      get_list(client, *api + "/repos/issues/search?state=open&type=pulls&review_requested=true&limit=20", auth),
      gitea_pr_item);

  std::vector<MainCi> main_ci;
  for (size_t i = 0; i < repos.size() && i < kGiteaStatusRepos; ++i) {
    const Json& repo = repos[i];
    auto full_name = text_member(repo, "full_name");
    // Only the full name is required, as the status request can't be built without it; a missing
    // html_url becomes an empty text below.
    if (!full_name) continue;
    const std::string branch = text_member(repo, "default_branch").value_or("main");
    // Sorted by latest update and limited to one, so the first element is the newest status of the
    // branch.
    const Json statuses = get_list(client,
                                   *api + "/repos/" + percent_encode_path(*full_name, true) + "/commits/" +
                                       percent_encode_path(branch, true) + "/statuses?limit=1&sort=recentupdate",
                                   auth);
    const auto state = statuses.empty() ? std::nullopt : text_member(statuses.front(), "state");
    main_ci.push_back({.repo = std::move(*full_name),
                       .url = text_member(repo, "html_url").value_or(""),
                       .branch = branch,
                       .ci = gitea_ci_state(state)});
  }
  const GitHubPulse pulse{.login = login, .my_prs = my_prs, .to_review = to_review, .main_ci = main_ci, .fetched_at = now_millis()};

  IntegrationUpdate update{.id = "integration_gitea"};
  update.data = Json::object();
  update.data["totalRepos"] = repos.size();
  update.data["totalStars"] = sum_of(repos, "stars_count");
  update.data["openPRs"] = sum_of(repos, "open_pr_counter");
  update.data["profileUrl"] = profile;
  update.data["pulse"] = to_json(pulse);
  update.data["activity"] = to_json(activity);
  emit_integration(update);
}
