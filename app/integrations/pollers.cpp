/*
 * Keeps the service cards fresh by running one fetcher per table row on a fixed-rate timer. A
 * poller waits on the io runtime, fetches on the blocking pool and posts back to the timer's
 * executor, where the next wait is armed, so one poller's fetches never overlap. The pause reader
 * is shared behind a mutex; a manual refresh bypasses timers and pause check and calls the fetcher
 * on the caller's thread.
 */
#include "app/integrations/pollers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "app/foundation/runtime.h"
#include "app/integrations/fetchers.h"
#include "app/integrations/github.h"
#include "app/integrations/integrations.h"

namespace {

std::mutex g_paused_mutex;
std::function<bool()> g_paused_reader;

struct ServiceRow {
  const char* id;
  int first_wait;
  int interval;
  void (*fetcher)();
};

constexpr ServiceRow kServices[] = {
    {"integration_n8n", 3, 15, fetch_n8n},         {"integration_vercel", 5, 30, fetch_vercel},
    {"integration_stripe", 6, 30, fetch_stripe},   {"integration_resend", 6, 60, fetch_resend},
    {"integration_github", 7, 300, fetch_github},  {"integration_gitlab", 7, 300, fetch_gitlab},
    {"integration_gitea", 7, 300, fetch_gitea},    {"integration_calcom", 8, 300, fetch_calcom},
    {"integration_notion", 9, 300, fetch_notion},
};

// Must be owned by a shared_ptr before start(), since the pending wait or fetch holds the
// reference that keeps the poller alive.
struct Poller : std::enable_shared_from_this<Poller> {
  explicit Poller(PollerOptions o) : options(std::move(o)), timer(async_runtime().io()) {}

  void start() {
    due = std::chrono::steady_clock::now() + options.second * options.first_wait_seconds;
    wait();
  }

  void wait() {
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->tick();
    });
  }

  // With an interval of 15 and a fetch from 3 to 43 s, the ticks due at 18 and 33 run late, one
  // after the other, and the one due at 48 is on time again.
  void tick() {
    // Fixed rate: the next tick is due one interval after this one was, however long the fetch.
    due += options.second * options.interval_seconds;
    // The pause flag is read first, then the active list.
    const bool fetch = !integrations_paused() && is_integration_active(options.id);
    if (!fetch) return finish(false);
    boost::asio::post(async_runtime().blocking(), [self = shared_from_this()] {
      try {
        self->options.fetcher();
      } catch (...) {
        // A failed fetch leaves the card as it is; the next tick tries again.
      }
      boost::asio::post(self->timer.get_executor(), [self] { self->finish(true); });
    });
  }

  void finish(bool fetched) {
    if (options.after_tick) options.after_tick(fetched);
    wait();
  }

  PollerOptions options;
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point due;
};

}  // namespace

bool integrations_paused() {
  std::function<bool()> reader;
  {
    std::lock_guard lock(g_paused_mutex);
    // Copied under the lock and called outside it, so a slow reader blocks nobody and may itself
    // replace the reader.
    reader = g_paused_reader;
  }
  return reader && reader();
}

void poll_integration(PollerOptions options) {
  auto poller = std::make_shared<Poller>(std::move(options));
  boost::asio::post(async_runtime().io(), [poller] { poller->start(); });
}

void set_integration_paused_reader(std::function<bool()> reader) {
  std::lock_guard lock(g_paused_mutex);
  g_paused_reader = std::move(reader);
}

void start_integration_pollers() {
  for (const auto& row : kServices) {
    // The schedule second and after_tick keep their defaults here.
    poll_integration({.id = row.id, .first_wait_seconds = row.first_wait, .interval_seconds = row.interval,
                      .fetcher = row.fetcher});
    // The GitHub tasks start between the Gitea and the Cal.com pollers.
    if (std::string_view(row.id) == "integration_gitea") {
      start_github_pulse_task();
      start_github_activity_task();
    }
  }
}

void refresh_integration_now(std::string_view id) {
  if (id == "integration_github") {
    wake_github_pulse();
    wake_github_task("activity");
    return fetch_github();
  }
  for (const auto& row : kServices)
    if (id == row.id) return row.fetcher();
}
