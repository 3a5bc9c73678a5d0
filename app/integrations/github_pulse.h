#pragma once
// GitHub's GraphQL side: the request with its log lines, the pulse and activity queries, the
// readers of their answers and the alerts raised between two pulses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"
#include "app/integrations/code_hosts.h"

// The two query texts (unnamed, without variables).
extern const std::string_view kGitHubPulseQuery;
extern const std::string_view kGitHubActivityQuery;

// POSTs {"query": query} to GitHub's GraphQL address. The whole answer when its "data" is an
// object; nullopt otherwise. Logs "github <label>: no connection" without an answer, "github
// <label> HTTP <status>" outside 200..299 and "github <label> GraphQL errors: <n>" beside data.
std::optional<Json> github_graphql(const std::string& token, std::string_view query, std::string_view label);

// GitHub's check state (ASCII upper-cased): SUCCESS, FAILURE/ERROR, PENDING/EXPECTED; else unknown.
CiState github_ci_state(const Json* state);

// The pulse from the answer's "data"; nullopt when data.viewer is no object. Malformed nodes are
// skipped one by one; pull requests are de-duplicated by id within each list.
std::optional<GitHubPulse> read_github_pulse(const Json& data, uint64_t fetched_at);
// The calendar from the answer's "data"; nullopt without a readable calendar. Days are taken as
// GitHub gives them; unreadable days are dropped, and weeks left empty with them.
std::optional<GitHubActivity> read_github_activity(const Json& data, uint64_t fetched_at);

// Whether a pulse should be fetched again soon: a pull request or a default branch with checks pending.
bool pulse_has_pending(const GitHubPulse& pulse);

struct GitHubAlert {
  std::string kind;  // "ciFailed", "ciPassed", "mainFailed", "reviewRequested"
  std::string subject;  // the pull request's id, or the repository for mainFailed
  bool operator==(const GitHubAlert&) const = default;
};
// What changed between two pulses that the user should notice, in the order: pull-request checks,
// default branches, new review requests.
std::vector<GitHubAlert> github_alerts(const GitHubPulse& previous, const GitHubPulse& next);
// [{"kind", "prId" or "repo"}…], the "github-alerts" payload.
Json to_json(const std::vector<GitHubAlert>& alerts);
