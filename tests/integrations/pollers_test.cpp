/*
 * Checks two ways an integration gets fetched: by a background poller that ticks on its own, and
 * by the refresh_integration command sent through the dispatcher. The poller test installs a
 * paused reader and a list of active ids, then compares the ticks reported through the after_tick
 * hook with the calls its fetcher counted. The command tests look at the updates and requests the
 * fixture recorded, and at the URLs handed to a fake shell opener. Both fixtures change
 * process-wide hooks, so their TearDown puts these back before the base class cleans up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "app/commands/commands.h"
#include "app/integrations/pollers.h"
#include "app/shell/shell_commands.h"
#include "tests/integrations/fixture.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/program.h"

namespace {

using namespace std::chrono_literals;

// Counts a poller's ticks and fetches; tests wait on the counts, never on the clock.
struct TickLog {
  // Guards ticks and fetched, which the poller writes while the test thread reads them.
  std::mutex mutex;
  std::condition_variable cv;
  int ticks = 0;
  int fetches = 0;
  std::vector<bool> fetched;

  static std::function<void(bool)> hook(const std::shared_ptr<TickLog>& log) {
    // The lambda holds its own shared_ptr, so the log stays alive for ticks that come after the
    // test has ended.
    return [log](bool f) {
      std::lock_guard lock(log->mutex);
      ++log->ticks;
      log->fetched.push_back(f);
      log->cv.notify_all();
    };
  }
  bool wait_ticks(int n) {
    std::unique_lock lock(mutex);
    // After a minute without enough ticks this gives false, so a stuck poller fails the test
    // instead of hanging it.
    return cv.wait_for(lock, 60s, [&] { return ticks >= n; });
  }
};

class Pollers : public test::IntegrationTest {
 protected:
  void TearDown() override {
    set_integration_paused_reader({});
    test::IntegrationTest::TearDown();
  }
  void set_active(std::vector<std::string> ids) {
    Settings s = default_settings();
    s.activeIntegrations = std::move(ids);
    install_live_settings(s);
  }
};

// The poller outlives the test (it runs until the process ends), so all it touches is shared.
struct PollState {
  // Starts paused, so the first ticks have to pass without a fetch.
  std::atomic<bool> paused{true};
  std::atomic<int> paused_reads{0};
  std::atomic<int> fetches{0};
};

TEST_F(Pollers, TicksFetchOnlyWhileActiveAndNotPaused) {
  auto state = std::make_shared<PollState>();
  set_integration_paused_reader([state] {
    ++state->paused_reads;
    return state->paused.load();
  });
  set_active({"integration_x"});
  auto log = std::make_shared<TickLog>();
  // A "second" is passed as 5 ms, so waits of one second make for a tick every few milliseconds.
  poll_integration({.id = "integration_x", .first_wait_seconds = 1, .interval_seconds = 1,
                    .fetcher = [state] { ++state->fetches; }, .second = 5ms, .after_tick = TickLog::hook(log)});
  ASSERT_TRUE(log->wait_ticks(3));
  EXPECT_EQ(state->fetches.load(), 0);  // paused: nothing fetched
  EXPECT_GE(state->paused_reads.load(), 3);

  // Cleared before the mark is read. A tick already under way may still have seen the pause, so
  // three more ticks promise just two fetches.
  state->paused = false;
  int mark = 0;
  {
    std::lock_guard lock(log->mutex);
    mark = log->ticks;
  }
  ASSERT_TRUE(log->wait_ticks(mark + 3));
  EXPECT_GE(state->fetches.load(), 2);

  // Switched off: ticks go on and fetch nothing.
  set_active({});
  {
    std::lock_guard lock(log->mutex);
    mark = log->ticks;
  }
  ASSERT_TRUE(log->wait_ticks(mark + 2));  // one tick may have read the list before the change
  // By now the empty list has been seen, so the count taken here must hold for the ticks that
  // follow.
  const int fetched_then = state->fetches.load();
  ASSERT_TRUE(log->wait_ticks(mark + 5));
  EXPECT_EQ(state->fetches.load(), fetched_then);
  std::lock_guard lock(log->mutex);
  EXPECT_FALSE(log->fetched.back());
}

class IntegrationCommands : public test::IntegrationTest {
 protected:
  void SetUp() override {
    test::IntegrationTest::SetUp();
    shell_ports() = {};
    register_all_commands(h.dispatcher);
    // Set after the ports were reset above, which would otherwise wipe it. It captures this, so
    // TearDown has to remove it.
    shell_ports().shell_open_url = [this](std::string_view url) { opened.emplace_back(url); };
  }
  void TearDown() override {
    shell_ports() = {};
    test::IntegrationTest::TearDown();
  }
  test::Harness h;
  std::vector<std::string> opened;
};

TEST_F(IntegrationCommands, RefreshFetchesTheNineEvenWhenInactiveOrPaused) {
  Settings s = default_settings();
  s.activeIntegrations.clear();
  install_live_settings(s);
  set_app_paused(true);
  store("notion-api-key", "secret_n");
  service.json("/v1/search", 200, {{"results", Json::array()}});
  EXPECT_TRUE(h.ok("island", "refresh_integration", {{"id", "integration_notion"}}).is_null());
  set_app_paused(false);
  // The reply comes after the fetch, so its update is already out.
  auto u = updates();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].dump(), R"({"id":"integration_notion","data":{"pages":[]},"error":null,"event":null})");

  // Ids must match exactly: a trailing space, other case or an empty id is answered with null and
  // leaves the update and request counts at 1.
  for (const char* id : {"integration_spotify", "activity", "integration_notion ", "INTEGRATION_NOTION", ""})
    EXPECT_TRUE(h.ok("island", "refresh_integration", {{"id", id}}).is_null()) << id;
  EXPECT_EQ(updates().size(), 1u);
  EXPECT_EQ(service.requests().size(), 1u);

  // A missing id is an error, unlike an unknown one.
  auto missing = h.call("island", "refresh_integration", Json::object());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, CommandReply::Kind::error);
}

// Three calls leave one opened URL: with nothing stored nothing opens, the https address opens,
// and the file: address is refused while the command still answers.
TEST_F(IntegrationCommands, OpenN8nOpensTheStoredServerOnly) {
  EXPECT_TRUE(h.ok("island", "open_n8n").is_null());
  EXPECT_TRUE(opened.empty());
  store("n8n-url", "https://n8n.example.com:5678");
  h.ok("island", "open_n8n");
  store("n8n-url", "file:///etc/passwd");
  h.ok("island", "open_n8n");
  EXPECT_EQ(opened, std::vector<std::string>{"https://n8n.example.com:5678"});
}

}  // namespace
