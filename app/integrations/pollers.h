#pragma once
// The poll schedule: one task per service on the asynchronous runtime, each running its fetcher
// on the blocking pool at a fixed rate while the service is switched on and the program is not
// paused. Ticks run on the monotonic clock, which stands still while the machine sleeps, so waking
// up brings no burst of fetches; a tick that fell due during a long fetch fires right after it.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

using IntegrationFetcher = std::function<void()>;

struct PollerOptions {
  std::string id;
  int first_wait_seconds = 0;
  int interval_seconds = 0;
  IntegrationFetcher fetcher;
  // Length of one schedule second; tests shorten it.
  std::chrono::milliseconds second{1000};
  // Called after every tick with whether it fetched (tests wait on it).
  std::function<void(bool fetched)> after_tick;
};

// Starts one poller; it runs until the runtime stops.
void poll_integration(PollerOptions options);

// The reader of the program's pause flag the pollers consult (the shell hands in app_paused);
// nothing is paused until one is set.
void set_integration_paused_reader(std::function<bool()> reader);

// Whether the program is paused, through that reader; false while none is set.
bool integrations_paused();

// The nine pollers in their start order, with their first waits and intervals, and the two GitHub
// tasks between the Gitea and the Cal.com pollers.
void start_integration_pollers();

// refresh_integration's work: runs the fetch of one of the nine services now, whatever the pause
// flag and the active list say (GitLab and Gitea check both themselves); for GitHub it first wakes
// the pulse task and the activity task (unless fresh). Any other id does nothing. Blocks until the
// fetch ends.
void refresh_integration_now(std::string_view id);
