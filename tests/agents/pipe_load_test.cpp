/*
 * Floods one hook server with 520 client threads at once and checks that each numbered event
 * reaches the emitter exactly once, that each permission request is allowed, and that connections,
 * descriptors and threads return to where they were. The emitter queues request ids under a mutex,
 * and a separate answering thread takes them off and replies through the approval functions. The
 * baseline counts are taken after a warm-up exchange but before the answering thread starts, so
 * that thread must be joined before the final comparison.
 */
#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include "tests/agents/pipe_fixture.h"
#include "tests/support/proc.h"

namespace {

// Plays the island: acknowledges and allows every permission request it is shown, from its own
// thread, the way page commands arrive on the main thread.
class IslandEmitter final : public EventEmitter {
 public:
  void emit_to(std::string_view, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (event != "hook") return;
    if (payload.value("hook_event_name", "") == "PermissionRequest") {
      // Only queued here: the thread that emits goes on at once, and answer_until gives the answer
      // later.
      requests_.push_back(payload["request_id"].get<std::string>());
    } else {
      // A count per seq, so an event delivered twice shows as 2. A payload without seq lands under
      // -1 and the warm-up under -2, both outside the 0 to 499 that the test checks.
      ++seen_[payload.value("seq", -1)];
    }
  }
  void emit_all(std::string_view, const Json&) override {}

  void answer_until(const std::atomic<bool>& stop) {
    while (!stop) {
      std::optional<std::string> id;
      {
        // The lock covers only the queue and is released before the approval calls, so emit_to can
        // queue more requests while one is being answered.
        std::lock_guard lock(mutex_);
        if (!requests_.empty()) {
          id = requests_.front();
          requests_.pop_front();
        }
      }
      if (!id) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      approval_ack(*id);
      approval_decision(*id, "allow");
    }
  }
  std::map<int, int> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> requests_;
  std::map<int, int> seen_;
};

using PipeLoadTest = test::PipeServerTest;

TEST_F(PipeLoadTest, FiveHundredEventsAndTwentyWaitingRequests) {
  auto island = std::make_shared<IslandEmitter>();
  set_event_emitter(island);
  // The acknowledgement may queue behind 500 connections on a loaded machine.
  set_permission_timing({.ack_millis = 5000});
  // A first exchange brings up anything the runtime starts lazily before counting.
  exchange(R"({"hook_event_name":"Warmup","seq":-2})" "\n");
  ASSERT_TRUE(test::eventually([&] { return server->live_connections() == 0; }));
  const size_t fds_before = test::open_descriptors();
  const size_t threads_before = test::running_threads();

  std::atomic<bool> stop{false};
  std::thread answerer([&] { island->answer_until(stop); });

  constexpr int kEvents = 500, kRequests = 20;
  std::vector<std::string> answers(kRequests);
  std::atomic<int> unconnected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kEvents + kRequests; ++i) {
    clients.emplace_back([&, i] {
      test::HookClient c(server->path());
      if (!c.connected()) {
        ++unconnected;
        return;
      }
      if (i < kEvents) {
        c.send(R"({"hook_event_name":"PostToolUse","session_id":"load-)" + std::to_string(i % 7) +
               R"(","seq":)" + std::to_string(i) + "}\n");
        c.read_all();
      } else {
        c.send(R"({"hook_event_name":"PermissionRequest","seq":)" + std::to_string(i) + "}\n");
        // Each request thread writes its own element of a vector sized beforehand, so no lock is
        // needed: i = 500 fills answers[0], i = 519 fills answers[19].
        answers[i - kEvents] = c.read_all();
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  answerer.join();

  EXPECT_EQ(unconnected, 0);
  const auto seen = island->seen();
  for (int i = 0; i < kEvents; ++i) {
    auto it = seen.find(i);
    EXPECT_TRUE(it != seen.end() && it->second == 1) << "event " << i;
  }
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(answers[i], "allow\n") << "request " << i;
  EXPECT_EQ(pending().size(), 0u);
  ASSERT_TRUE(test::eventually([&] { return server->live_connections() == 0; }));
  EXPECT_TRUE(test::eventually([&] { return test::open_descriptors() == fds_before; }))
      << test::open_descriptors() << " descriptors, " << fds_before << " before";
  EXPECT_EQ(test::running_threads(), threads_before);
}

}  // namespace
