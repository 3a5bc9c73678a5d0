#pragma once
// The process-wide GitHub record behind the GitHub card: the repository totals of the REST fetch,
// the pull-request pulse and the contribution calendar of the two background tasks, the wake
// signals and running flags of those tasks, and the token generation that lets a task drop what
// it fetched with a token that has since changed. The record lives until the process ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/foundation/json.h"
#include "app/integrations/code_hosts.h"
#include "app/integrations/wake_signal.h"

struct GitHubTotals {
  int64_t repos = 0;
  int64_t stars = 0;
  bool operator==(const GitHubTotals&) const = default;
};

struct GitHubCache {
  std::optional<GitHubTotals> totals;
  std::optional<GitHubPulse> pulse;
  std::optional<GitHubActivity> activity;
};

struct GitHubRecord {
  WakeSignal pulse_wake;
  WakeSignal activity_wake;
  std::atomic<uint64_t> token_generation{0};
  // Set while the task's GraphQL request is in flight; a wake then would only repeat it.
  std::atomic<bool> pulse_running{false};
  std::atomic<bool> activity_running{false};
  std::mutex cache_mutex;
  GitHubCache cache;
};
GitHubRecord& github_record();

// The cache under its lock, for as long as the value lives. Never held across a request.
struct LockedGitHubCache {
  std::unique_lock<std::mutex> lock;
  GitHubCache& cache;
};
LockedGitHubCache github_cache();

// The GitHub card: {totalRepos, totalStars} when the totals are there, then pulse and activity
// when present; {} for an empty cache.
Json github_card_data(const GitHubCache& cache);
// Emits the GitHub card built from the cache ("integration", error and event null). Takes the lock.
void publish_github();

// After the stored "github-token" changed: raises the generation, clears pulse and activity (the
// totals too when no token is left), publishes, wakes both tasks and, with a token, not paused and
// GitHub active, starts one REST fetch on the blocking pool without waiting for it.
void github_token_changed();
// After "gitea-url" or "gitea-token" was set or cleared: empties the Gitea card and, when not paused
// and Gitea is active, starts one Gitea fetch on the blocking pool.
void gitea_credentials_changed();
// After GitHub left the active integrations: clears pulse and activity (the totals stay) and
// publishes when one of them was there.
void github_integration_removed();

// github_refresh's work: "pulse" or "activity" wakes that task unless its request is in flight or
// its data is fresh (pulse 60 s, activity 300 s); any other section does nothing.
void wake_github_task(std::string_view section);
// Wakes the pulse task unless its request is in flight, however fresh the pulse.
void wake_github_pulse();

// One run of each task's body, blocking: gates (pause, active, token), request, store, publish and
// (pulse) alerts. Returns the wait before the next run in seconds.
int run_github_pulse();
int run_github_activity();

// The schedule of the two tasks. A schedule second lasts `second`; tests lengthen it so that only
// wakes drive the tasks, and read each run's chosen wait from after_run.
struct GitHubTaskOptions {
  std::chrono::milliseconds second{1000};
  std::function<void(int next_wait_seconds)> after_run;
};

// A running task. Production tasks are never stopped; stop() is for tests and returns once the
// task's loop has ended (a run in progress finishes first).
class GitHubTask {
 public:
  virtual ~GitHubTask() = default;
  virtual void stop() = 0;
};

// The pulse task: first wait 10 s, then 60 s while a check is pending, else 300 s. The activity
// task: 15 s, then 1800 s. Both wait on the asynchronous runtime's timers and run on its blocking
// pool; a wake ends a wait early.
std::shared_ptr<GitHubTask> start_github_pulse_task(GitHubTaskOptions options = {});
std::shared_ptr<GitHubTask> start_github_activity_task(GitHubTaskOptions options = {});

// Empties the record (cache, kept wakes, flags) for a test that starts from a fresh process.
void reset_github_record();
