/*
 * Asks GitHub's GraphQL service for data and turns the answers into a pulse, a contribution
 * calendar and the alerts between two pulses. github_graphql hands back the whole answer, so its
 * "data" member has to be taken out before it goes to read_github_pulse or read_github_activity.
 * Both readers walk the Json through borrowed pointers that are null where a level is missing, and
 * they drop an unreadable entry rather than the whole result. No earlier pulse is kept here:
 * github_alerts compares the two it is given.
 */
#include "app/integrations/github_pulse.h"

#include <algorithm>

#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/util.h"
#include "app/integrations/integrations.h"
#include "app/integrations/json_members.h"

using namespace json_members;

// read_github_pulse looks these fields up by name, so the query and the reader must change
// together. commits(last: 1) asks for the newest commit only, whose oid becomes head_sha. The
// alias reviewRequested is the key under which the search result appears in "data".
const std::string_view kGitHubPulseQuery = R"(query {
  viewer {
    login
    pullRequests(states: OPEN, first: 20, orderBy: {field: UPDATED_AT, direction: DESC}) {
      nodes {
        number title url isDraft reviewDecision
        repository { nameWithOwner url }
        commits(last: 1) { nodes { commit { oid statusCheckRollup { state } } } }
      }
    }
    repositories(first: 10, ownerAffiliations: [OWNER], orderBy: {field: PUSHED_AT, direction: DESC}) {
      nodes {
        nameWithOwner url isArchived
        defaultBranchRef { name target { ... on Commit { oid statusCheckRollup { state } } } }
      }
    }
  }
  reviewRequested: search(query: "is:pr is:open review-requested:@me archived:false", type: ISSUE, first: 20) {
    issueCount
    nodes { ... on PullRequest { number title url isDraft author { login } repository { nameWithOwner url } } }
  }
})";

const std::string_view kGitHubActivityQuery = R"(query {
  viewer {
    login
    contributionsCollection {
      contributionCalendar {
        totalContributions
        weeks { contributionDays { date contributionCount contributionLevel weekday } }
      }
    }
  }
})";

namespace {

// Touches only a to z, whatever the locale, so the bytes of non-ASCII characters pass through
// unchanged.
std::string upper_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

ReviewState review_state(const Json* decision) {
  const auto text = as_text(decision);
  if (!text) return ReviewState::unknown;
  const std::string s = upper_ascii(*text);
  if (s == "APPROVED") return ReviewState::approved;
  if (s == "CHANGES_REQUESTED") return ReviewState::changes_requested;
  if (s == "REVIEW_REQUIRED") return ReviewState::pending;
  return ReviewState::unknown;
}

// The common part of a pull-request node (number, title, url, repository.nameWithOwner); nullopt
// for a node without them, which is how the search's non-pull-request results drop out too.
std::optional<PullRequestItem> pull_request_base(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  const auto number = i64_member(node, "number");
  auto title = text_member(node, "title");
  auto url = text_member(node, "url");
  const Json* repository = object_member(node, "repository");
  auto repo = repository ? text_member(*repository, "nameWithOwner") : std::nullopt;
  // All four values are required because the id and the card entry are built from them; only
  // isDraft has a fallback.
  if (!number || !title || !url || !repo) return std::nullopt;
  PullRequestItem item;
  // Gives ids such as "owner/app#12", the key for de-duplication and for matching pulses. It must
  // be built before repo is moved from below.
  item.id = *repo + "#" + std::to_string(*number);
  item.title = std::move(*title);
  item.url = std::move(*url);
  item.repo = std::move(*repo);
  item.number = *number;
  item.is_draft = bool_member(node, "isDraft").value_or(false);
  return item;
}

// A linear scan is enough here, since the query asks for at most 20 pull requests per list.
bool has_id(const std::vector<PullRequestItem>& items, const std::string& id) {
  return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.id == id; });
}

// Lets callers loop without a check: a missing connection or node list yields an empty array. That
// array is static so that the returned reference stays valid after the call.
const Json& nodes_of(const Json* connection) {
  static const Json empty = Json::array();
  if (!connection) return empty;
  const Json* nodes = list_member(*connection, "nodes");
  return nodes ? *nodes : empty;
}

const Json* rollup_state(const Json* commit) {
  const Json* rollup = commit ? object_member(*commit, "statusCheckRollup") : nullptr;
  return rollup ? member(*rollup, "state") : nullptr;
}

std::optional<ActivityDay> read_day(const Json& day) {
  auto date = text_member(day, "date");
  const auto count = i64_member(day, "contributionCount");
  const auto level = text_member(day, "contributionLevel");
  const auto weekday = i64_member(day, "weekday");
  // One missing field drops the day. The weekday range is checked before the cast to int, so a
  // value such as 256 drops the day too.
  if (!date || !count || !level || !weekday || *weekday < 0 || *weekday > 255) return std::nullopt;
  ActivityDay out;
  out.date = std::move(*date);
  out.count = *count;
  // Maps the quartile names to 1 to 4, so THIRD_QUARTILE gives 3; any other text gives 0.
  out.level = *level == "FIRST_QUARTILE"    ? 1
              : *level == "SECOND_QUARTILE" ? 2
              : *level == "THIRD_QUARTILE"  ? 3
              : *level == "FOURTH_QUARTILE" ? 4
                                            : 0;
  out.weekday = static_cast<int>(*weekday);
  return out;
}

}  // namespace

std::optional<Json> github_graphql(const std::string& token, std::string_view query, std::string_view label) {
  const HttpClient client = integration_client();
  Json body = Json::object();
  body["query"] = std::string(query);
  // GitHub refuses API requests without a User-Agent, and integration_client sets none, so the
  // header is given here.
  HttpRequest request{.method = "POST",
                      .url = integration_endpoints().github_graphql,
                      .headers = {{"Authorization", "Bearer " + token},
                                  {"Content-Type", "application/json"},
                                  {"User-Agent", "Nubix"}},
                      .body = body.dump()};
  const auto answer = integration_send(client, std::move(request));
  if (!answer) {
    app_log("github " + std::string(label) + ": no connection");
    return std::nullopt;
  }
  if (!answer->ok()) {
    app_log("github " + std::string(label) + " HTTP " + std::to_string(answer->status));
    return std::nullopt;
  }
  Json response = read_json_or_discarded(answer->body);
  if (response.is_discarded() || !response.is_object()) return std::nullopt;
  // GraphQL can report errors next to partial data in a 200 answer. They are therefore only
  // counted in the log, and the check for "data" below decides whether the answer is used.
  if (const Json* errors = list_member(response, "errors"); errors && !errors->empty())
    app_log("github " + std::string(label) + " GraphQL errors: " + std::to_string(errors->size()));
  if (!object_member(response, "data")) return std::nullopt;
  return response;
}

CiState github_ci_state(const Json* state) {
  const auto text = as_text(state);
  if (!text) return CiState::unknown;
  const std::string s = upper_ascii(*text);
  if (s == "SUCCESS") return CiState::success;
  if (s == "FAILURE" || s == "ERROR") return CiState::failure;
  // EXPECTED is a check that has yet to report, so it counts as pending and makes
  // pulse_has_pending true like a running one.
  if (s == "PENDING" || s == "EXPECTED") return CiState::pending;
  return CiState::unknown;
}

std::optional<GitHubPulse> read_github_pulse(const Json& data, uint64_t fetched_at) {
  const Json* viewer = object_member(data, "viewer");
  if (!viewer) return std::nullopt;
  GitHubPulse pulse;
  pulse.fetched_at = fetched_at;
  pulse.login = text_member(*viewer, "login").value_or("");

  for (const Json& node : nodes_of(member(*viewer, "pullRequests"))) {
    auto item = pull_request_base(node);
    // The first node with an id wins; later duplicates are skipped.
    if (!item || has_id(pulse.my_prs, item->id)) continue;
    item->review = review_state(member(node, "reviewDecision"));
    const Json* commits = object_member(node, "commits");
    const Json* commit_nodes = commits ? list_member(*commits, "nodes") : nullptr;
    const Json* last = commit_nodes && !commit_nodes->empty() && commit_nodes->back().is_object() ? &commit_nodes->back() : nullptr;
    const Json* commit = last ? member(*last, "commit") : nullptr;
    // Without a commit, ci and head_sha keep the defaults of PullRequestItem.
    if (commit) {
      item->ci = github_ci_state(rollup_state(commit));
      item->head_sha = text_member(*commit, "oid");
    }
    pulse.my_prs.push_back(std::move(*item));
  }

  for (const Json& node : nodes_of(member(*viewer, "repositories"))) {
    // Only an explicit true skips the repository; a missing isArchived counts as not archived.
    if (bool_member(node, "isArchived") == true) continue;
    auto repo = text_member(node, "nameWithOwner");
    auto url = text_member(node, "url");
    const Json* branch_ref = object_member(node, "defaultBranchRef");
    auto branch = branch_ref ? text_member(*branch_ref, "name") : std::nullopt;
    // A repository without a default branch, such as an empty one, drops out here. Past this line
    // branch_ref cannot be null, because branch is only set through it.
    if (!repo || !url || !branch) continue;
    const Json* target = member(*branch_ref, "target");
    MainCi ci{.repo = std::move(*repo), .url = std::move(*url), .branch = std::move(*branch)};
    ci.ci = github_ci_state(rollup_state(target));
    ci.head_sha = target ? text_member(*target, "oid") : std::nullopt;
    pulse.main_ci.push_back(std::move(ci));
  }

  for (const Json& node : nodes_of(member(data, "reviewRequested"))) {
    auto item = pull_request_base(node);
    if (!item || has_id(pulse.to_review, item->id)) continue;
    // The search selects no reviewDecision; being in its results already means that a review is
    // awaited.
    item->review = ReviewState::pending;
    pulse.to_review.push_back(std::move(*item));
  }
  return pulse;
}

std::optional<GitHubActivity> read_github_activity(const Json& data, uint64_t fetched_at) {
  const Json* viewer = object_member(data, "viewer");
  const Json* collection = viewer ? object_member(*viewer, "contributionsCollection") : nullptr;
  const Json* calendar = collection ? object_member(*collection, "contributionCalendar") : nullptr;
  const auto total = calendar ? i64_member(*calendar, "totalContributions") : std::nullopt;
  const Json* weeks = calendar ? list_member(*calendar, "weeks") : nullptr;
  // A level missing anywhere above leaves the later pointers null, so this one check covers the
  // whole chain.
  if (!total || !weeks) return std::nullopt;
  GitHubActivity activity;
  // GitHub's own total is kept rather than a sum of the days, so dropping an unreadable day does
  // not change it.
  activity.total = *total;
  activity.fetched_at = fetched_at;
  for (const Json& week : *weeks) {
    const Json* days = list_member(week, "contributionDays");
    if (!days) continue;
    std::vector<ActivityDay> read;
    for (const Json& day : *days)
      if (auto d = read_day(day)) read.push_back(std::move(*d));
    // Weeks can differ in length: a current week with three days so far is stored with three
    // entries, so use the weekday and not the position.
    if (!read.empty()) activity.weeks.push_back(std::move(read));
  }
  return activity;
}

bool pulse_has_pending(const GitHubPulse& pulse) {
  return std::any_of(pulse.my_prs.begin(), pulse.my_prs.end(), [](const auto& p) { return p.ci == CiState::pending; }) ||
         std::any_of(pulse.main_ci.begin(), pulse.main_ci.end(), [](const auto& m) { return m.ci == CiState::pending; });
}

// An empty previous pulse turns every passed or failed pull request, failed default branch and
// review request into an alert, so the caller must decide what to do with a first pulse.
std::vector<GitHubAlert> github_alerts(const GitHubPulse& previous, const GitHubPulse& next) {
  std::vector<GitHubAlert> out;
  for (const auto& p : next.my_prs) {
    // Same pull request on the same head commit (two unknown heads count as the same).
    const auto q = std::find_if(previous.my_prs.begin(), previous.my_prs.end(),
                                [&](const auto& q) { return q.id == p.id && q.head_sha == p.head_sha; });
    if (q != previous.my_prs.end()) {
      // On the same head, pending to success gives ciPassed, while failure to success stays
      // silent. Failure is reported from any other state, but not again while it lasts.
      if (p.ci == CiState::success && q->ci == CiState::pending) out.push_back({"ciPassed", p.id});
      else if (p.ci == CiState::failure && q->ci != CiState::failure) out.push_back({"ciFailed", p.id});
    } else if (p.ci == CiState::success) {
      out.push_back({"ciPassed", p.id});
    } else if (p.ci == CiState::failure) {
      out.push_back({"ciFailed", p.id});
    }
  }
  for (const auto& m : next.main_ci) {
    if (m.ci != CiState::failure) continue;
    const auto n = std::find_if(previous.main_ci.begin(), previous.main_ci.end(),
                                [&](const auto& n) { return n.repo == m.repo && n.head_sha == m.head_sha; });
    // A branch that still fails on the same head is not repeated; a new failing head is reported
    // again.
    if (n == previous.main_ci.end() || n->ci != CiState::failure) out.push_back({"mainFailed", m.repo});
  }
  // Matches by id alone, so a push to a listed pull request raises nothing. One that left the list
  // and returned is reported again.
  for (const auto& r : next.to_review)
    if (!has_id(previous.to_review, r.id)) out.push_back({"reviewRequested", r.id});
  return out;
}

Json to_json(const std::vector<GitHubAlert>& alerts) {
  Json out = Json::array();
  for (const auto& a : alerts) {
    Json item = Json::object();
    item["kind"] = a.kind;
    // The kind picks the key of the subject: mainFailed gives {"kind": "mainFailed", "repo":
    // "owner/app"}, the other kinds use "prId".
    item[a.kind == "mainFailed" ? "repo" : "prId"] = a.subject;
    out.push_back(std::move(item));
  }
  return out;
}
