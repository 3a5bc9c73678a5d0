// The bridge worker's retry rules, in-process with shortened timings, against a loopback stand-in.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <regex>
#include <thread>

#include "hook/bridge_worker.h"
#include "tests/support/bridge_stand_in.h"
#include "tests/support/temp_env.h"

namespace hook {
namespace {

using namespace std::chrono_literals;

// The permission budget of 8 s stays far above the 0.6 s away limit and the 0.5 s first-failure
// window, so a test of those rules ends by its own rule and not by the budget.
const BridgeTimings kFast{
    .connect_cap = 300ms,
    .other_events = 300ms,
    .tool_events = 1000ms,
    .permission = 8000ms,
    .away_after_drop = 600ms,
    .first_failure_window = 500ms,
    .retry_pause = 100ms,
};

struct WorkerRun {
  std::optional<std::string> answer;
  Clock::duration elapsed;
};

class BridgeWorker : public ::testing::Test {
 protected:
  // Runs one worker to its end and takes its report. The 30 s deadline is a guard above the
  // longest budget in kFast. join() comes before the clock is read and before the caller looks at
  // the log, so both cover all that the worker did.
  WorkerRun run(std::uint16_t port, const std::string& event, bool seen_recently = false,
                BridgeTimings timings = kFast) {
    BridgeRequest request{.account = "acct", .event = event, .body = R"({"hook_event_name":")" + event + "\"}",
                          .port = port, .bridge_seen_recently = seen_recently, .bridge_folder = bridge_folder()};
    ResultChannel results;
    SignalChannel signal;
    const auto start = Clock::now();
    std::thread worker(bridge_thread, request, timings, results.sender(), signal.sender());
    auto report = results.receive_until(Clock::now() + 30s);
    worker.join();
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning
    // WorkerRun does not allow.
    EXPECT_EQ(report.status, ResultChannel::Status::Value);
    return {report.value ? report.value->answer : std::nullopt, Clock::now() - start};
  }

  // The message part of each hook-erros.log line.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    const std::string text = test::read_file(temp.home() / ".bravik-ponte" / "hook-erros.log");
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      // Without a final newline nl is npos, and substr clamps the huge length to the end of the
      // text.
      const std::string line = text.substr(pos, nl - pos);
      // Cuts at the first ": " alone, so a message that starts with its event name, such as
      // "PermissionRequest: a ponte caiu", keeps its own colon.
      const auto colon = line.find(": ");
      out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  static std::uint16_t closed_port() {
    test::BridgeStandIn gone({});
    gone.stop();
    return gone.port();
  }

  // gtest builds a new fixture for each test, so no log line or mark file carries over from one
  // test to the next.
  test::TempEnv temp;
};

TEST_F(BridgeWorker, PermissionRequestReconnectsAfterADropAndTakesTheAnswer) {
  // Two drops give one log line: the second reconnection is not announced again.
  test::BridgeStandIn bridge({test::BridgeStep::drop(), test::BridgeStep::drop(),
                              test::BridgeStep::respond(test::http_response(200, R"({"hookSpecificOutput":{"x":1}})"))});
  const auto r = run(bridge.port(), "PermissionRequest");
  EXPECT_EQ(r.answer, R"({"hookSpecificOutput":{"x":1}})");
  EXPECT_EQ(bridge.requests().size(), 3u);
  EXPECT_EQ(logged(), (std::vector<std::string>{"PermissionRequest: a ponte caiu no meio; reconectando"}));
}

TEST_F(BridgeWorker, PermissionRequestGivesUpAfterSixDrops) {
  // The last step repeats for later connections, so this one step drops all six attempts.
  test::BridgeStandIn bridge({test::BridgeStep::drop()});
  const auto r = run(bridge.port(), "PermissionRequest");
  EXPECT_EQ(r.answer, std::nullopt);
  EXPECT_EQ(bridge.requests().size(), 6u);
  EXPECT_EQ(logged(), (std::vector<std::string>{"PermissionRequest: a ponte caiu no meio; reconectando",
                                                "PermissionRequest: a ponte caiu 6 vezes; o pedido ficou só no PC"}));
}

TEST_F(BridgeWorker, PermissionRequestWaitsForABridgeThatWentAwayThenGivesUp) {
  test::BridgeStandIn bridge({test::BridgeStep::drop()});
  // Stops the bridge from a second thread because run() blocks. After the third request, short of
  // the limit of six drops, connections are refused instead of dropped, which brings in the away
  // limit.
  std::thread stopper([&] {
    bridge.wait_for(3);
    bridge.stop();
  });
  const auto r = run(bridge.port(), "PermissionRequest");
  stopper.join();
  EXPECT_EQ(r.answer, std::nullopt);
  EXPECT_GE(r.elapsed, kFast.away_after_drop);
  // The whole seconds away: 0 after the 0.6 s here, more when a busy machine stalls the retries.
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "PermissionRequest: a ponte caiu no meio; reconectando");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("PermissionRequest: a ponte ficou fora [0-9]+ s; o pedido ficou só no PC")))
      << lines[1];
}

TEST_F(BridgeWorker, FirstFailureIsRetriedOnlyWhenTheBridgeWasSeenLately) {
  const auto port = closed_port();
  const std::string not_running =
      "a ponte não está ligada (nada na porta " + std::to_string(port) + "); o iPhone não recebe os eventos";
  const auto unseen = run(port, "PermissionRequest", false);
  EXPECT_LT(unseen.elapsed, kFast.first_failure_window);
  EXPECT_EQ(logged(), std::vector<std::string>{not_running});

  // The first run left this mark, which holds back the same message for about a minute; without
  // the removal the second run would log nothing.
  std::filesystem::remove(temp.home() / ".bravik-ponte" / "relay-sem-ponte.marca");
  const auto seen = run(port, "PermissionRequest", true);
  EXPECT_GE(seen.elapsed, kFast.first_failure_window);
  EXPECT_EQ(logged(), (std::vector<std::string>{not_running, not_running}));
}

TEST_F(BridgeWorker, NotRunningIsLoggedAboutOnceAMinute) {
  const auto port = closed_port();
  run(port, "SessionStart");
  run(port, "Stop");
  EXPECT_EQ(logged().size(), 1u);
  const auto mark = temp.home() / ".bravik-ponte" / "relay-sem-ponte.marca";
  ASSERT_TRUE(std::filesystem::exists(mark));
  // Dates the mark 61 s back instead of waiting. The next run must then log again and renew the
  // mark, which is why its age ends up below 5 s.
  std::filesystem::last_write_time(mark, std::filesystem::file_time_type::clock::now() - 61s);
  run(port, "Stop");
  EXPECT_EQ(logged().size(), 2u);
  EXPECT_LT(*mark_age_seconds(mark), 5);
}

TEST_F(BridgeWorker, StallsEndAtTheBudget) {
  test::BridgeStandIn bridge({test::BridgeStep::stall()});
  const auto tool = run(bridge.port(), "PreToolUse");
  EXPECT_GE(tool.elapsed, kFast.tool_events);
  BridgeTimings short_permission = kFast;
  // Shortened so that the stall does not take the full 8 s; the different figure also tells the
  // two log lines apart.
  short_permission.permission = 700ms;
  const auto permission = run(bridge.port(), "PermissionRequest", false, short_permission);
  EXPECT_GE(permission.elapsed, 700ms);
  run(bridge.port(), "Notification");  // budget of other events; never logged
  EXPECT_EQ(logged(), (std::vector<std::string>{"sem resposta em 1000 ms", "sem resposta em 700 ms"}));
}

// On a busy machine the ownership check and the connect can use a whole budget before the
// request is sent: that is a bridge that did not answer in time, never one that closed on us.
TEST_F(BridgeWorker, ABudgetSpentBeforeTheSendIsAStallNotAClose) {
  test::BridgeStandIn bridge({test::BridgeStep::stall()});
  BridgeTimings spent = kFast;
  // Zero budgets make the busy-machine case repeatable: the time is gone before the worker has
  // begun.
  spent.other_events = 0ms;
  spent.tool_events = 0ms;
  run(bridge.port(), "Notification", false, spent);
  EXPECT_EQ(logged(), std::vector<std::string>{});
  run(bridge.port(), "PreToolUse", false, spent);
  EXPECT_EQ(logged(), (std::vector<std::string>{"sem resposta em 0 ms"}));
}

TEST_F(BridgeWorker, ConnectionNotAcceptedInTimeIsNoAnswer) {
  // A listener whose accept queue is full drops further connection attempts.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Even with a backlog of 0 Linux queues a connection, hence the four fillers. They are
  // non-blocking, as connect() would otherwise hang here once the queue is full, and they stay
  // open until the run is over.
  ASSERT_EQ(listen(fd, 0), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(100ms);
  const auto port = ntohs(addr.sin_port);
  const auto r = run(port, "Notification");
  // The bound sits below the 300 ms connect limit to leave some slack.
  EXPECT_GE(r.elapsed, 250ms);
  // Unlike a stall after connecting, a connection that is not accepted is logged for Notification
  // too.
  EXPECT_EQ(logged(), std::vector<std::string>{"a ponte não aceitou a conexão a tempo (porta " + std::to_string(port) +
                                               "; desligada, ou o PC ocupado); o iPhone não recebe os eventos"});
  for (const int c : fillers) close(c);
  close(fd);
}

}  // namespace
}  // namespace hook
