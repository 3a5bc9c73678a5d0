/*
 * Keeps the GitHub card up to date from one process-wide record, whose cache holds totals, pulse
 * and activity. Two background loops, one for the pulse and one for the activity, wait for a timer
 * or a wake signal, fetch on the blocking pool, store the result under the cache lock and publish.
 * Each publish builds the whole card from the cache, so a change in one section sends the others
 * again. The lock must be released before publish_github, which takes it itself. A generation
 * number, raised at each token change, keeps results of an earlier token out of the cache.
 */
#include "app/integrations/github.h"

#include <boost/asio/post.hpp>
#include <future>

#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/island/emit.h"
#include "app/integrations/fetchers.h"
#include "app/integrations/github_pulse.h"
#include "app/integrations/integrations.h"
#include "app/integrations/pollers.h"

namespace {

constexpr std::string_view kGitHub = "integration_github";
// The ages up to which wake_github_task treats a cached section as new enough and sends no signal.
constexpr uint64_t kPulseFreshMs = 60'000;
constexpr uint64_t kActivityFreshMs = 300'000;
// Waits between runs, in seconds. A pulse with something pending is fetched again after 60 instead
// of 300, so that the outcome shows sooner.
constexpr int kPulseFirstWait = 10;
constexpr int kPulsePendingWait = 60;
constexpr int kPulseWait = 300;
constexpr int kActivityFirstWait = 15;
constexpr int kActivityWait = 1800;

bool fresh(uint64_t now, uint64_t fetched_at, uint64_t limit) {
  // A fetched_at later than now, as after the clock was set back, counts as age 0; the unsigned
  // subtraction would otherwise wrap to a huge age.
  return (now > fetched_at ? now - fetched_at : 0) <= limit;
}

// Whether a task may fetch now; the token when it may.
std::optional<std::string> task_token() {
  // Asked anew at every run, so pausing or removing the integration stops the requests while the
  // loop itself goes on waiting.
  if (integrations_paused() || !is_integration_active(kGitHub)) return std::nullopt;
  return api_secret("github-token");
}

// Clears `flag` when the request ends, however it ends.
struct RunningFlag {
  explicit RunningFlag(std::atomic<bool>& f) : flag(f) { flag = true; }
  ~RunningFlag() { flag = false; }
  std::atomic<bool>& flag;
};

// Goes round in one circle: wait() arms the timer, woken() moves the run to the blocking pool, and
// its end posts the next wait(). A new wait is armed only after the run, so runs of one task never
// overlap. Each handler holds a shared pointer to the task, which keeps it alive until the circle
// ends. The WakeSignal is held by reference and must outlive the task.
class TaskLoop final : public GitHubTask, public std::enable_shared_from_this<TaskLoop> {
 public:
  TaskLoop(WakeSignal& wake, int first_wait, int (*run)(), GitHubTaskOptions options)
      : wake_(wake), run_(run), options_(std::move(options)), timer_(async_runtime().io()), wait_seconds_(first_wait) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() {
    boost::asio::post(async_runtime().io(), [self = shared_from_this()] { self->wait(); });
  }

  void stop() override {
    {
      // Under the same lock as the check and the arming in wait(): a stop can't fall between them
      // and leave a wait armed that nothing cancels.
      std::lock_guard lock(arming_);
      stopped_ = true;
      wake_.cancel_wait();
    }
    // Waits outside the lock, since wait() needs it to see stopped_ and finish. A run under way is
    // completed first, so this can block for a whole request. Call it once, as a promise hands out
    // its future a single time, and not from after_run, which would wait for itself.
    ended_.get_future().wait();
  }

 private:
  void wait() {
    std::lock_guard lock(arming_);
    if (stopped_) return end();
    wake_.async_wait(timer_, options_.second * wait_seconds_, [self = shared_from_this()] { self->woken(); });
  }

  void woken() {
    // A timer that ran out, a signal and a cancelled wait all arrive here alike; only stopped_
    // tells the end from a normal wake.
    if (stopped_) return end();
    boost::asio::post(async_runtime().blocking(), [self = shared_from_this()] {
      // Stands when run_ throws, in the activity task too, which then tries again after 300
      // seconds rather than 1800.
      int next = kPulseWait;
      try {
        next = self->run_();
      } catch (...) {
        // A run that threw leaves the cache as it was; the next one tries again.
      }
      if (self->options_.after_run) self->options_.after_run(next);
      // Back to the timer's executor, where the next wait is armed. A stop that came during the
      // run is noticed there by wait().
      boost::asio::post(self->timer_.get_executor(), [self, next] {
        self->wait_seconds_ = next;
        self->wait();
      });
    });
  }

  void end() {
    // Setting a promise twice throws, so only the first caller gets through.
    if (!ended_set_.exchange(true)) ended_.set_value();
  }

  WakeSignal& wake_;
  int (*run_)();
  GitHubTaskOptions options_;
  boost::asio::steady_timer timer_;
  int wait_seconds_;
  std::mutex arming_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_set_{false};
  std::promise<void> ended_;
};

std::shared_ptr<GitHubTask> start_task(WakeSignal& wake, int first_wait, int (*run)(), GitHubTaskOptions options) {
  auto task = std::make_shared<TaskLoop>(wake, first_wait, run, std::move(options));
  task->start();
  return task;
}

}  // namespace

GitHubRecord& github_record() {
  // Built on first use, which C++ makes safe between threads, and kept until the program ends.
  static GitHubRecord record;
  return record;
}

LockedGitHubCache github_cache() {
  auto& record = github_record();
  // The lock lasts as long as the returned object, so keep that object in a small block and call
  // nothing from there that locks the cache again.
  return {std::unique_lock(record.cache_mutex), record.cache};
}

// A section not fetched yet has no key at all, rather than a null. The caller holds the cache
// lock.
Json github_card_data(const GitHubCache& cache) {
  Json data = Json::object();
  if (cache.totals) {
    data["totalRepos"] = cache.totals->repos;
    data["totalStars"] = cache.totals->stars;
  }
  if (cache.pulse) data["pulse"] = to_json(*cache.pulse);
  if (cache.activity) data["activity"] = to_json(*cache.activity);
  return data;
}

void publish_github() {
  Json data;
  {
    auto locked = github_cache();
    // The card is built under the lock but emitted after it, so sending doesn't hold up the tasks.
    data = github_card_data(locked.cache);
  }
  emit_integration({.id = std::string(kGitHub), .data = std::move(data)});
}

void github_token_changed() {
  auto& record = github_record();
  // Raised before the cache is cleared. A run that began at generation 4 finds 5 when it gets the
  // lock and drops its result, so it can't refill the cleared sections.
  ++record.token_generation;
  const bool token = api_secret("github-token").has_value();
  {
    auto locked = github_cache();
    locked.cache.pulse.reset();
    locked.cache.activity.reset();
    // With a new token the old totals stay visible until fetch_github replaces them; without a
    // token nothing would replace them.
    if (!token) locked.cache.totals.reset();
  }
  publish_github();
  // Both loops run at once instead of waiting out their intervals; the totals belong to neither
  // loop and are fetched separately below.
  record.pulse_wake.signal();
  record.activity_wake.signal();
  if (token && !integrations_paused() && is_integration_active(kGitHub))
    boost::asio::post(async_runtime().blocking(), [] { fetch_github(); });
}

void gitea_credentials_changed() {
  emit_integration({.id = "integration_gitea"});
  if (!integrations_paused() && is_integration_active("integration_gitea"))
    boost::asio::post(async_runtime().blocking(), [] { fetch_gitea(); });
}

// The totals stay cached. The card is published only if there was a section to clear, so a
// repeated call sends nothing.
void github_integration_removed() {
  bool had = false;
  {
    auto locked = github_cache();
    had = locked.cache.pulse || locked.cache.activity;
    locked.cache.pulse.reset();
    locked.cache.activity.reset();
  }
  if (had) publish_github();
}

void wake_github_task(std::string_view section) {
  auto& record = github_record();
  const uint64_t now = now_millis();
  auto locked = github_cache();
  if (section == "activity") {
    const auto& a = locked.cache.activity;
    // A request under way will bring new data anyway, so no second one is asked for. An activity
    // 200 seconds old is left alone; one of 301 seconds is fetched again.
    if (!record.activity_running && !(a && fresh(now, a->fetched_at, kActivityFreshMs))) record.activity_wake.signal();
  } else if (section == "pulse") {
    const auto& p = locked.cache.pulse;
    if (!record.pulse_running && !(p && fresh(now, p->fetched_at, kPulseFreshMs))) record.pulse_wake.signal();
  }
}

// Asks for a fetch whatever the age of the cached pulse, unless a request is already running.
void wake_github_pulse() {
  auto& record = github_record();
  if (!record.pulse_running) record.pulse_wake.signal();
}

// Returns the seconds until the next run. Any failure on the way leaves the cached pulse in place
// and publishes nothing.
int run_github_pulse() {
  auto& record = github_record();
  const auto token = task_token();
  if (!token) return kPulseWait;
  const uint64_t generation = record.token_generation;
  std::optional<Json> response;
  {
    // The flag covers the request alone and is cleared by the block's end, also when the request
    // throws.
    RunningFlag running(record.pulse_running);
    response = github_graphql(*token, kGitHubPulseQuery, "pulse");
  }
  if (!response) return kPulseWait;
  auto pulse = read_github_pulse((*response)["data"], now_millis());
  if (!pulse) return kPulseWait;
  // Worked out now because the pulse is moved into the cache below.
  const int next = pulse_has_pending(*pulse) ? kPulsePendingWait : kPulseWait;
  std::vector<GitHubAlert> alerts;
  {
    auto locked = github_cache();
    // A result fetched with a token that has since changed must not reach the cache.
    if (record.token_generation != generation) return next;
    // The old pulse has to be compared before it is overwritten. With none cached, as after a
    // start or a token change, there are no alerts.
    if (locked.cache.pulse) alerts = github_alerts(*locked.cache.pulse, *pulse);
    locked.cache.pulse = std::move(*pulse);
  }
  publish_github();
  if (!alerts.empty()) emit_island("github-alerts", to_json(alerts));
  return next;
}

// Works like run_github_pulse, but raises no alerts and has the same wait whatever the outcome.
int run_github_activity() {
  auto& record = github_record();
  const auto token = task_token();
  if (!token) return kActivityWait;
  const uint64_t generation = record.token_generation;
  std::optional<Json> response;
  {
    RunningFlag running(record.activity_running);
    response = github_graphql(*token, kGitHubActivityQuery, "activity");
  }
  if (!response) return kActivityWait;
  auto activity = read_github_activity((*response)["data"], now_millis());
  if (!activity) return kActivityWait;
  {
    auto locked = github_cache();
    if (record.token_generation != generation) return kActivityWait;
    locked.cache.activity = std::move(*activity);
  }
  publish_github();
  return kActivityWait;
}

std::shared_ptr<GitHubTask> start_github_pulse_task(GitHubTaskOptions options) {
  return start_task(github_record().pulse_wake, kPulseFirstWait, run_github_pulse, std::move(options));
}

std::shared_ptr<GitHubTask> start_github_activity_task(GitHubTaskOptions options) {
  return start_task(github_record().activity_wake, kActivityFirstWait, run_github_activity, std::move(options));
}

// Stops no task and leaves token_generation as it is, so a run still under way could fill the
// cache again; stop the tasks first if the record has to stay empty.
void reset_github_record() {
  auto& record = github_record();
  record.pulse_wake.clear();
  record.activity_wake.clear();
  record.pulse_running = false;
  record.activity_running = false;
  auto locked = github_cache();
  locked.cache = {};
}
