#pragma once
// The forms the three code-host cards (GitHub, GitLab, Gitea) share: open pull requests with their
// CI and review state, the CI of the default branches, and a year of contributions; the calendar
// rule GitLab and Gitea use; and the readers that turn GitLab and Gitea answers into these forms.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/foundation/json.h"

enum class CiState { pending, success, failure, unknown };
enum class ReviewState { approved, changes_requested, pending, unknown };

// "pending", "success", "failure", "unknown".
const char* ci_state_text(CiState state);
// "approved", "changesRequested", "pending", "unknown".
const char* review_state_text(ReviewState state);

struct PullRequestItem {
  std::string id;  // "owner/repo#12"; unique within one list
  std::string title;
  std::string url;
  std::string repo;
  int64_t number = 0;
  bool is_draft = false;
  CiState ci = CiState::unknown;
  ReviewState review = ReviewState::unknown;
  std::optional<std::string> head_sha;
  bool operator==(const PullRequestItem&) const = default;
};

struct MainCi {
  std::string repo;
  std::string url;
  std::string branch;
  CiState ci = CiState::unknown;
  std::optional<std::string> head_sha;
  bool operator==(const MainCi&) const = default;
};

struct GitHubPulse {
  std::string login;
  std::vector<PullRequestItem> my_prs;
  std::vector<PullRequestItem> to_review;
  std::vector<MainCi> main_ci;
  uint64_t fetched_at = 0;  // ms since 1970
  bool operator==(const GitHubPulse&) const = default;
};

struct ActivityDay {
  std::string date;  // "2026-03-07"
  int64_t count = 0;
  int level = 0;  // 0..4
  int weekday = 0;  // 0 = Sunday as both GitHub and the calendar give it; up to 255 as received
  bool operator==(const ActivityDay&) const = default;
};

struct GitHubActivity {
  int64_t total = 0;
  std::vector<std::vector<ActivityDay>> weeks;  // oldest first
  uint64_t fetched_at = 0;
  bool operator==(const GitHubActivity&) const = default;
};

// The card forms, keys in the pages' order: PullRequestItem {id,title,url,repo,number,isDraft,ci,
// review,headSha}, MainCi {repo,url,branch,ci,headSha}, GitHubPulse {login,myPRs,toReview,mainCI,
// fetchedAt}, GitHubActivity {total,weeks,fetchedAt} with days {date,count,level,weekday}.
Json to_json(const PullRequestItem& item);
Json to_json(const MainCi& ci);
Json to_json(const GitHubPulse& pulse);
Json to_json(const GitHubActivity& activity);

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned weekday = 4;  // 0 = Sunday
};
// The proleptic Gregorian date of a day counted from 1970-01-01 (day 0, a Thursday).
CivilDate civil_from_days(int64_t days);
// "YYYY-MM-DD" of that day.
std::string iso_date_of_day(int64_t days);

// 0 for none, 1 for one, 2 up to 3, 3 up to 7, 4 from 8.
int activity_level(int64_t count);

// The year of weeks up to `today` (whole UTC days since 1970): from the Sunday on or before the day
// 364 days back, a new week at every Sunday, so 365 to 371 days. `count_of` gives a day's count
// from its day number and date; the total is the sum of the counts.
GitHubActivity contribution_calendar(int64_t today, const std::function<int64_t(int64_t day, const std::string& date)>& count_of,
                                     uint64_t fetched_at);

// Contributions per day number from Gitea's heatmap: the first entry of a day wins; a timestamp up
// to 10,000,000,000 is seconds, a larger one milliseconds; negative contributions count 0; entries
// without an integer timestamp are passed over.
std::map<int64_t, int64_t> gitea_heatmap_counts(const Json& heatmap);
// Events per UTC date ("YYYY-MM-DD", the first ten bytes of created_at) from GitLab's event list.
std::map<std::string, int64_t, std::less<>> gitlab_event_counts(const Json& events);

// GitLab's pipeline status as a CiState (exact comparison); absent is unknown.
CiState gitlab_ci_state(const std::optional<std::string>& status);
// A Gitea commit status's state, compared after ASCII lower-casing; absent is unknown.
CiState gitea_ci_state(const std::optional<std::string>& state);

// One merge request of GitLab's list, nullopt when it lacks a full reference, iid, title or web_url.
std::optional<PullRequestItem> gitlab_pr_item(const Json& merge_request);
// One pull request of Gitea's issue search, nullopt without repository.full_name or number.
std::optional<PullRequestItem> gitea_pr_item(const Json& issue);
