// The main road end to end: the real nubix-hook, the real pipe server, and this test acting as
// the island through the approval commands.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <thread>

#include "tests/agents/hook_process.h"
#include "tests/agents/pipe_fixture.h"
#include "tests/support/proc.h"

namespace {

const std::string kPermission =
    R"({"session_id":"e2e-1","hook_event_name":"PermissionRequest","cwd":"/home/me/shop","tool_name":"Bash","tool_input":{"command":"ls"}})";
const std::string kAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})" "\n";
const std::string kDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied from Nubix"}}})" "\n";

class HookRoadTest : public test::PipeServerTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(test::hook_binary())) GTEST_SKIP() << "nubix-hook is not built";
    test::PipeServerTest::SetUp();
  }
};

TEST_F(HookRoadTest, AllowAndDenyPrintTheAgentsAnswer) {
  struct Case {
    const char* decision;
    const std::string& printed;
  };
  size_t n = 0;
  for (const Case c : {Case{"allow", kAllow}, Case{"deny", kDeny}, Case{"always", kAllow}}) {
    test::HookProcess hook(kPermission);
    ASSERT_TRUE(hook.started());
    const std::string id = request_id(n++);
    ASSERT_FALSE(id.empty()) << log_text();
    EXPECT_EQ(*approval_ack(id), Json(nullptr));
    EXPECT_EQ(*approval_decision(id, c.decision), Json(nullptr));
    std::string out;
    const int status = hook.finish(out);
    EXPECT_EQ(out, c.printed) << c.decision;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.decision;
  }
  // What the island saw is the hook's normalised line with the request id last.
  const Json shown = emitter->named("hook").front().payload;
  EXPECT_EQ(shown["session_id"], "e2e-1");
  EXPECT_EQ(shown["tool_name"], "Bash");
  EXPECT_EQ(std::prev(shown.end()).key(), "request_id");
}

TEST_F(HookRoadTest, WithoutAnAcknowledgementTheTerminalTakesOver) {
  test::HookProcess hook(kPermission);
  const std::string id = request_id();
  ASSERT_FALSE(id.empty());
  std::string out;
  const int status = hook.finish(out);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(wait_log("hook id=" + id + " island never acknowledged — terminal takes over\n"));
}

TEST_F(HookRoadTest, KillingTheHookMidWaitClosesTheCard) {
  test::HookProcess hook(kPermission);
  const std::string id = request_id();
  ASSERT_FALSE(id.empty());
  approval_ack(id);
  hook.kill();
  std::string out;
  hook.finish(out);
  ASSERT_TRUE(wait_log("hook id=" + id + " relay gone — settled elsewhere\n"));
  ASSERT_TRUE(test::eventually([&] { return emitter->named("hook").size() == 2; }));
  EXPECT_EQ(emitter->named("hook")[1].payload.dump(),
            R"({"hook_event_name":"PermissionResolved","request_id":")" + id + R"(","session_id":"e2e-1"})");
  EXPECT_EQ(pending().size(), 0u);
}

TEST_F(HookRoadTest, OrdinaryEventsArriveAndTheHookExitsAtOnce) {
  test::HookProcess hook(R"({"session_id":"e2e-2","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})");
  std::string out;
  const int status = hook.finish(out);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(test::eventually([&] { return emitter->named("hook").size() == 1; }));
  EXPECT_EQ(emitter->named("hook")[0].payload["hook_event_name"], "PreToolUse");
  EXPECT_TRUE(wait_log(" hook PreToolUse\n"));
}

// In a burst the hooks queue up and have exited by the time the server reads their lines: the
// session's window is still found, through the parent the hook named.
TEST_F(HookRoadTest, AHookGoneBeforeItsTurnStillFindsTheAgentsWindow) {
  // This test stands for the agent, and its window is the agent's terminal.
  const auto self = static_cast<uint32_t>(getpid());
  set_window_lister([self] { return std::vector<TopWindow>{{1, self, "the agent's terminal"}}; });
  struct Hold {
    std::promise<void> go;
    bool released = false;
    void release() {
      if (!std::exchange(released, true)) go.set_value();
    }
    ~Hold() {
      release();
      set_window_lister(nullptr);
    }
  } hold;
  // The server's thread waits until the hook has gone.
  std::promise<void> holding;
  asio::post(async_runtime().serial_io(), [&holding, go = hold.go.get_future()]() mutable {
    holding.set_value();
    go.wait();
  });
  holding.get_future().wait();
  test::HookProcess hook(R"({"session_id":"gone-1","hook_event_name":"PreToolUse","tool_name":"Read"})");
  std::string out;
  const int status = hook.finish(out);  // reaped: no trace of its process is left
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  hold.release();
  ASSERT_TRUE(test::eventually([&] { return emitter->named("hook").size() == 1; }));
  EXPECT_EQ(lookup_session_hosts("gone-1"), std::vector<uint32_t>{self});
}

// A sandboxed editor's terminal runs the agent in a pid namespace of its own: the hook names
// itself and its parent by that namespace's ids, which are other processes (or none) here. The
// agent's window is found all the same, through the hook's process as the socket reports it.
TEST_F(HookRoadTest, AHookInAPidNamespaceOfItsOwnStillFindsTheAgentsWindow) {
  if (std::system("unshare --pid --fork true 2>/dev/null") != 0) GTEST_SKIP() << "no pid namespace can be made here";
  // This test stands for the agent's terminal; the shell inside the namespace (its pid 1) for the
  // agent, which runs the hook as its pid 2 and stays while the hook runs.
  const auto self = static_cast<uint32_t>(getpid());
  set_window_lister([self] { return std::vector<TopWindow>{{1, self, "the agent's terminal"}}; });
  struct Reset {
    ~Reset() { set_window_lister(nullptr); }
  } reset;
  const std::string event =
      R"({"session_id":"sandboxed-1","hook_event_name":"PermissionRequest","cwd":"/home/me/shop","tool_name":"Bash","tool_input":{"command":"ls"}})";
  test::HookProcess hook(event, {}, {"unshare", "--pid", "--fork", "sh", "-c", "\"$0\"; exit $?"});
  ASSERT_TRUE(hook.started());
  // The hook waits on its request, so it still runs while its event is handled.
  const std::string id = request_id();
  ASSERT_FALSE(id.empty()) << log_text();
  const Json shown = emitter->named("hook").front().payload;
  EXPECT_EQ(shown["nubix_pid"], 2) << shown.dump();
  EXPECT_EQ(shown["nubix_parent_pid"], 1) << shown.dump();
  EXPECT_EQ(lookup_session_hosts("sandboxed-1"), std::vector<uint32_t>{self});
  EXPECT_EQ(*approval_ack(id), Json(nullptr));
  EXPECT_EQ(*approval_decision(id, "allow"), Json(nullptr));
  std::string out;
  const int status = hook.finish(out);
  EXPECT_EQ(out, kAllow);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(HookRoadTest, FiveHundredHooksAndTwentyWaitingRequests) {
  // Hundreds of processes starting on a busy machine: one can stall for seconds between any two
  // steps, so the island's acknowledgement and each connection's line get far more than their time.
  set_permission_timing({.ack_millis = 120'000});
  set_line_time(std::chrono::seconds(120));
  {
    test::HookProcess warm(R"({"hook_event_name":"Notification","session_id":"warm"})");
    std::string ignored;
    warm.finish(ignored);
  }
  ASSERT_TRUE(test::eventually([&] { return server->live_connections() == 0; }));
  emitter->clear();
  const size_t fds_before = test::open_descriptors();
  const size_t threads_before = test::running_threads();

  constexpr int kEvents = 500, kRequests = 20, kWave = 100;
  // The twenty requests wait for the island while the events arrive in waves of a hundred
  // processes. A hook gives up after two seconds by design; hundreds of sanitizer-built processes
  // started at once on a busy machine can get no processor for that long, so here they wait longer:
  // this test is about events lost or held by the server, not about the hook's speed.
  env.set("NUBIX_HOOK_PIPE_WAIT_MS", "120000");
  std::vector<std::unique_ptr<test::HookProcess>> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(std::make_unique<test::HookProcess>(
        R"({"hook_event_name":"PermissionRequest","session_id":"wait-)" + std::to_string(i) + R"(","tool_name":"Bash"})"));
    ASSERT_TRUE(requests.back()->started());
  }
  // The island answers every request it is shown.
  std::thread island([&] {
    for (int n = 0; n < kRequests; ++n) {
      const std::string id = request_id(static_cast<size_t>(n), std::chrono::seconds(120));
      if (id.empty()) return;
      approval_ack(id);
      approval_decision(id, "allow");
    }
  });
  int allowed = 0, clean_exits = 0;
  for (int first = 0; first < kEvents; first += kWave) {
    std::vector<std::unique_ptr<test::HookProcess>> wave;
    for (int i = first; i < first + kWave; ++i) {
      wave.push_back(std::make_unique<test::HookProcess>(
          R"({"hook_event_name":"PostToolUse","session_id":"load-)" + std::to_string(i) + R"(","tool_name":"Read"})"));
      ASSERT_TRUE(wave.back()->started());
    }
    for (auto& hook : wave) {
      std::string out;
      const int status = hook->finish(out);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean_exits;
    }
  }
  for (auto& hook : requests) {
    std::string out;
    const int status = hook->finish(out);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean_exits;
    if (out == kAllow) ++allowed;
  }
  island.join();
  EXPECT_EQ(clean_exits, kEvents + kRequests);
  EXPECT_EQ(allowed, kRequests);

  // A hook ends once its line is written; the server may still be reading the last ones (slowly
  // under the sanitizers on a busy machine).
  std::map<std::string, int> seen;
  test::eventually(
      [&] {
        seen.clear();
        for (const auto& e : emitter->named("hook")) ++seen[e.payload.value("session_id", "")];
        for (int i = 0; i < kEvents; ++i)
          if (seen["load-" + std::to_string(i)] == 0) return false;
        return true;
      },
      std::chrono::seconds(60));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seen["load-" + std::to_string(i)], 1) << i;
  requests.clear();
  ASSERT_TRUE(test::eventually([&] { return server->live_connections() == 0; }));
  // No descriptor is left behind (one held before, such as the log's, may have been let go meanwhile).
  EXPECT_TRUE(test::eventually([&] { return test::open_descriptors() <= fds_before; }))
      << test::open_descriptors() << " descriptors, " << fds_before << " before";
  EXPECT_EQ(test::running_threads(), threads_before);
}

}  // namespace
