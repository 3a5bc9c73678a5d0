/*
 * Turns GitLab and Gitea answers into the forms the code-host cards share, and those forms into
 * the JSON the pages receive. A fetcher passes each list element to a reader, which drops it or
 * fills in defaults. Event and heatmap answers become count maps, which contribution_calendar
 * reads through a lookup given by the caller. The to_json overloads then build the nested card. No
 * state is kept between calls and nothing is requested here.
 */
#include "app/integrations/code_hosts.h"

#include <algorithm>
#include <cstdio>

#include "app/foundation/util.h"
#include "app/integrations/json_members.h"

using namespace json_members;

namespace {

// The sha is optional, but its key is written either way, so the form has the same keys for every
// item.
Json sha_json(const std::optional<std::string>& sha) { return text_or_null(sha); }

}  // namespace

// The switch has no default, so a compiler can warn when a new state is not handled. The return
// after it serves unknown and any value outside the enumerators.
const char* ci_state_text(CiState state) {
  switch (state) {
    case CiState::pending: return "pending";
    case CiState::success: return "success";
    case CiState::failure: return "failure";
    case CiState::unknown: break;
  }
  return "unknown";
}

const char* review_state_text(ReviewState state) {
  switch (state) {
    case ReviewState::approved: return "approved";
    case ReviewState::changes_requested: return "changesRequested";
    case ReviewState::pending: return "pending";
    case ReviewState::unknown: break;
  }
  return "unknown";
}

Json to_json(const PullRequestItem& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["url"] = item.url;
  out["repo"] = item.repo;
  out["number"] = item.number;
  out["isDraft"] = item.is_draft;
  out["ci"] = ci_state_text(item.ci);
  out["review"] = review_state_text(item.review);
  out["headSha"] = sha_json(item.head_sha);
  return out;
}

Json to_json(const MainCi& ci) {
  Json out = Json::object();
  out["repo"] = ci.repo;
  out["url"] = ci.url;
  out["branch"] = ci.branch;
  out["ci"] = ci_state_text(ci.ci);
  out["headSha"] = sha_json(ci.head_sha);
  return out;
}

Json to_json(const GitHubPulse& pulse) {
  // Picks the to_json overload by element type, so one lambda serves pull requests and branch
  // states alike. An empty vector becomes an empty array, not null.
  auto list = [](const auto& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
  };
  Json out = Json::object();
  out["login"] = pulse.login;
  out["myPRs"] = list(pulse.my_prs);
  out["toReview"] = list(pulse.to_review);
  out["mainCI"] = list(pulse.main_ci);
  out["fetchedAt"] = pulse.fetched_at;
  return out;
}

Json to_json(const GitHubActivity& activity) {
  // Weeks stay an array of arrays, and a week may hold fewer than seven days: the calendar's last
  // one ends at today.
  Json weeks = Json::array();
  for (const auto& week : activity.weeks) {
    Json days = Json::array();
    for (const auto& day : week) {
      Json d = Json::object();
      d["date"] = day.date;
      d["count"] = day.count;
      d["level"] = day.level;
      d["weekday"] = day.weekday;
      days.push_back(std::move(d));
    }
    weeks.push_back(std::move(days));
  }
  Json out = Json::object();
  out["total"] = activity.total;
  out["weeks"] = std::move(weeks);
  out["fetchedAt"] = activity.fetched_at;
  return out;
}

// Year, month and day come from the global function of the same name; only the weekday is worked
// out here.
CivilDate civil_from_days(int64_t days) {
  CivilDate out;
  ::civil_from_days(days, out.year, out.month, out.day);
  // Day 0 is a Thursday, hence the 4. In C++ the remainder of a negative number is negative, so 7
  // is added and the remainder taken again: day -5 gives -1, then 6, a Saturday.
  out.weekday = static_cast<unsigned>(((days + 4) % 7 + 7) % 7);
  return out;
}

std::string iso_date_of_day(int64_t days) {
  const CivilDate d = civil_from_days(days);
  // Room for the longest 64-bit year, 20 characters with its sign, plus month, day and the closing
  // zero.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
  return buf;
}

// Negative counts fall to level 0 as well. The tests run from low to high, so each needs only its
// upper bound.
int activity_level(int64_t count) {
  if (count <= 0) return 0;
  if (count == 1) return 1;
  if (count <= 3) return 2;
  if (count <= 7) return 3;
  return 4;
}

GitHubActivity contribution_calendar(int64_t today,
                                     const std::function<int64_t(int64_t day, const std::string& date)>& count_of,
                                     uint64_t fetched_at) {
  const int64_t year_ago = today - 364;
  // 364 days are 52 whole weeks, so year_ago falls on the same weekday as today. If that is a
  // Wednesday (3), the calendar starts three days earlier and holds 368 days: 52 full weeks and
  // one of four days.
  const int64_t first = year_ago - civil_from_days(year_ago).weekday;
  GitHubActivity out;
  out.fetched_at = fetched_at;
  for (int64_t d = first; d <= today; ++d) {
    const CivilDate civil = civil_from_days(d);
    // A week must exist before weeks.back() is used below; the first day opens one, then each
    // Sunday.
    if (d == first || civil.weekday == 0) out.weeks.emplace_back();
    ActivityDay day;
    day.date = iso_date_of_day(d);
    // Called once per day, oldest first, with both forms of the day, so a caller can look up by
    // whichever its counts are keyed with.
    day.count = count_of(d, day.date);
    day.level = activity_level(day.count);
    day.weekday = static_cast<int>(civil.weekday);
    out.total = add_wrapping(out.total, day.count);
    out.weeks.back().push_back(std::move(day));
  }
  return out;
}

std::map<int64_t, int64_t> gitea_heatmap_counts(const Json& heatmap) {
  std::map<int64_t, int64_t> out;
  if (!heatmap.is_array()) return out;
  for (const Json& entry : heatmap) {
    const auto stamp = i64_member(entry, "timestamp");
    if (!stamp) continue;
    // Both units lead to the same day: 1,700,000,000 seconds and 1,700,000,000,000 milliseconds
    // each give 19675.
    const int64_t day = *stamp <= 10'000'000'000 ? *stamp / 86'400 : *stamp / 86'400'000;
    // emplace leaves a day that is already there untouched, which is what makes the first entry
    // win.
    out.emplace(day, std::max<int64_t>(0, i64_member(entry, "contributions").value_or(0)));
  }
  return out;
}

std::map<std::string, int64_t, std::less<>> gitlab_event_counts(const Json& events) {
  std::map<std::string, int64_t, std::less<>> out;
  if (!events.is_array()) return out;
  for (const Json& event : events) {
    const auto created = text_member(event, "created_at");
    // The date is the first ten bytes, when they end on a character boundary.
    if (!created || created->size() < 10) continue;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so finding one in eleventh place
    // means the cut would split a character; the event is passed over. The "T" of a timestamp
    // passes.
    if (created->size() > 10 && (static_cast<unsigned char>((*created)[10]) & 0xC0) == 0x80) continue;
    // "2026-03-07T10:15:00Z" counts for "2026-03-07". The ten bytes are not checked to be a date;
    // other text only makes a key the calendar does not look up.
    ++out[created->substr(0, 10)];
  }
  return out;
}

CiState gitlab_ci_state(const std::optional<std::string>& status) {
  if (!status) return CiState::unknown;
  const std::string& s = *status;
  if (s == "success") return CiState::success;
  // Canceled and skipped pipelines are shown as failures. A status named in none of these tests,
  // such as "manual", ends as unknown.
  if (s == "failed" || s == "canceled" || s == "skipped") return CiState::failure;
  if (s == "running" || s == "pending" || s == "created" || s == "preparing" || s == "waiting_for_resource")
    return CiState::pending;
  return CiState::unknown;
}

CiState gitea_ci_state(const std::optional<std::string>& state) {
  if (!state) return CiState::unknown;
  const std::string s = ascii_lower(*state);
  if (s == "success") return CiState::success;
  if (s == "pending") return CiState::pending;
  if (s == "failure" || s == "error") return CiState::failure;
  return CiState::unknown;
}

std::optional<PullRequestItem> gitlab_pr_item(const Json& merge_request) {
  const Json* references = object_member(merge_request, "references");
  const auto full = references ? text_member(*references, "full") : std::nullopt;
  const auto iid = i64_member(merge_request, "iid");
  auto title = text_member(merge_request, "title");
  auto url = text_member(merge_request, "web_url");
  // Without these four there is no usable entry, so the item is dropped. Everything read below may
  // be missing and then keeps a default.
  if (!full || !iid || !title || !url) return std::nullopt;
  PullRequestItem item;
  // "group/app!12" is cut before the "!" to "group/app", and the id becomes "group/app#12".
  // Without a "!" find returns npos and the whole text is kept.
  item.repo = full->substr(0, full->find('!'));
  item.id = item.repo + "#" + std::to_string(*iid);
  item.title = std::move(*title);
  item.url = std::move(*url);
  item.number = *iid;
  item.is_draft = bool_member(merge_request, "draft").value_or(false);
  // A merge request with no pipeline object goes through the same reader as an absent status and
  // comes out as unknown.
  const Json* pipeline = object_member(merge_request, "head_pipeline");
  item.ci = gitlab_ci_state(pipeline ? text_member(*pipeline, "status") : std::nullopt);
  item.review = ReviewState::unknown;
  item.head_sha = text_member(merge_request, "sha");
  return item;
}

// Less strict than gitlab_pr_item: only the parts of the id are required, while title and address
// may be empty. CI, review and head sha are not read and keep their defaults, unknown and absent.
std::optional<PullRequestItem> gitea_pr_item(const Json& issue) {
  const Json* repository = object_member(issue, "repository");
  const auto full_name = repository ? text_member(*repository, "full_name") : std::nullopt;
  const auto number = i64_member(issue, "number");
  if (!full_name || !number) return std::nullopt;
  PullRequestItem item;
  item.id = *full_name + "#" + std::to_string(*number);
  item.title = text_member(issue, "title").value_or("");
  item.url = text_member(issue, "html_url").value_or("");
  item.repo = *full_name;
  item.number = *number;
  item.is_draft = bool_member(issue, "is_draft").value_or(false);
  return item;
}
