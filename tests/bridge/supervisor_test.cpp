// The bridge supervisor on its own thread against real peers: the fake bridge in Node (adopted or
// started as ponte.js), stand-in servers of other programs, and a ponte.js that exits at once.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "app/bridge/bridge_launch.h"
#include "app/bridge/supervisor.h"
#include "app/foundation/events.h"
#include "platform/process_snapshot.h"
#include "tests/bridge/fixture.h"
#include "tests/support/bridge_stand_in.h"
#include "tests/support/recording_emitter.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using test::BridgeStandIn;
using test::BridgeStep;

// Runs the real supervisor thread against live processes and sockets. SetUp prepares a bridge
// folder with the fake bridge as ponte.js, start() sets the port and launches the supervisor, and
// the tests then watch three outputs: the status slot, the recorded status events and the app log.
// As the supervisor works on its own thread, most checks poll until a deadline instead of reading
// once. Settings and ponte.js have to be in place before start(), and TearDown stops the thread
// before the fixture's members go away.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the supervisor starts, so that its first status events are recorded too.
    set_event_emitter(events_);
    folder_ = env_.root() / "ponte";
    fs::create_directories(folder_);
    fs::copy_file(bridge_test::fake_bridge_script(), folder_ / "ponte.js");
    settings_.ponteDir = folder_.string();
    settings_.nodePath = bridge_test::node_path();
  }
  void TearDown() override {
    // The stop comes first: the supervisor holds a callback that uses this fixture, and it may
    // still send events while it ends.
    stop_bridge_supervisor(12s);
    set_event_emitter(nullptr);
  }
  void start(std::uint16_t port) {
    env_.set("NUBIX_PONTE_PORTA", std::to_string(port));
    // The settings are handed over here; a later change to settings_ has to be sent as a command,
    // as OffAndBlockedLaunches does.
    start_bridge_supervisor(settings_, [this] { ++phone_pages_; });
  }
  // Compares the whole record as text, so pid, error and falls must match along with the state.
  // Gives up after 30 s.
  bool status_is(const std::string& expected_json) {
    return test::eventually([&] { return bridge_status_json(bridge_status()).dump() == expected_json; }, 30s);
  }
  bool log_has(const std::string& line) { return bridge_test::log_has(env_, line); }
  // The pid of the own bridge once it answers on the port. The status slot keeps the last record of
  // an earlier supervisor, so the pid must also be named in this test's log.
  std::optional<std::uint32_t> running_pid(std::uint16_t port) {
    // Stays empty when the time runs out, so callers must check it before use.
    std::optional<std::uint32_t> pid;
    test::eventually(
        [&] {
          const auto status = bridge_status();
          if (status.state != "running" || !status.pid) return false;
          const std::string line = "bridge: PID " + std::to_string(*status.pid) + " answers on port " + std::to_string(port);
          if (bridge_test::app_log_text(env_).find(line) == std::string::npos) return false;
          pid = status.pid;
          return true;
        },
        20s);
    return pid;
  }
  // The payloads of the status events so far, for tests that look at the steps in between and not
  // just the last state.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (const auto& e : events_->named("bridge-status")) out.push_back(e.payload);
    return out;
  }

  test::TempEnv env_;
  std::shared_ptr<test::RecordingEmitter> events_ = std::make_shared<test::RecordingEmitter>();
  fs::path folder_;
  Settings settings_;
  // Atomic because the callback can run on the supervisor's thread while the test polls the count.
  std::atomic<int> phone_pages_{0};
};

TEST_F(Supervisor, AdoptsTheBridgeAlreadyAnsweringAndLeavesItAtExit) {
  const std::uint16_t port = bridge_test::free_port();
  auto outside = bridge_test::start_fake_bridge(port);
  ASSERT_TRUE(outside.running());
  const auto pid = std::to_string(outside.pid());
  // A link planted at a temporary name beside vigia.json is not written through.
  fs::create_directories(bridge_home());
  const fs::path victim = env_.root() / "victim";
  test::write_file(victim, "kept");
  fs::create_symlink(victim, bridge_home() / "vigia.json.novo");
  // The process id and a counter starting at 0 form this temporary name, so the link has to use
  // the id of the test process, in which the supervisor runs.
  fs::create_symlink(victim, bridge_home() / ("vigia.json.bravik-" + std::to_string(getpid()) + "-0"));
  start(port);
  EXPECT_TRUE(status_is(R"({"state":"adopted","pid":)" + pid + R"(,"error":null,"falls":0})"));
  EXPECT_TRUE(log_has("bridge: adopted the one already running on port " + std::to_string(port) + " (PID " + pid + ")"));
  // vigia.json: compact, our pid, then the two times.
  const Json watch = Json::parse(test::read_file(bridge_home() / "vigia.json"));
  // Parsing and dumping again gives the same text only if the file has no extra blanks.
  EXPECT_EQ(watch.dump(), test::read_file(bridge_home() / "vigia.json"));
  ASSERT_EQ(watch.size(), 3u);
  EXPECT_EQ(watch.begin().key(), "pid");
  EXPECT_EQ(watch["pid"], getpid());
  EXPECT_TRUE(watch["desde"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(watch["visto"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(test::read_file(victim), "kept");
  EXPECT_FALSE(fs::is_symlink(bridge_home() / "vigia.json"));

  stop_bridge_supervisor(12s);
  EXPECT_TRUE(outside.running());
  // The outer value says that the poll worked; the empty inner one says that the process hasn't
  // ended.
  EXPECT_FALSE(outside.poll_exit().value().has_value());  // exit does not end an adopted bridge
  EXPECT_FALSE(fs::exists(bridge_home() / "vigia.json"));
}

TEST_F(Supervisor, AnotherProgramOnThePortIsBlockedAndNeverTouched) {
  // A valid HTTP 200 with JSON and even a pid, but not the answer of a bridge. Neither the status
  // code nor the pid alone may lead to adoption.
  BridgeStandIn other({BridgeStep::respond(test::http_response(200, R"({"pid":1})"))});
  start(other.port());
  const std::string taken = "Port " + std::to_string(other.port()) + " is taken by another program.";
  EXPECT_TRUE(status_is(R"({"state":"blocked","pid":null,"error":")" + taken + R"(","falls":0})"));
  // The exact bytes of the probe, the one thing the other program gets to see.
  EXPECT_EQ(other.requests().at(0), "GET /v1/saude HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(Supervisor, ASilentPortCountsAsTakenOnlyAtTheSecondProbe) {
  BridgeStandIn silent({BridgeStep::stall()});
  start(silent.port());
  // Waits for the first probe to arrive, so that the clock below starts there and not at the
  // launch of the thread.
  ASSERT_TRUE(silent.wait_for(1));
  const auto first = std::chrono::steady_clock::now();
  const std::string taken = "Port " + std::to_string(silent.port()) + " is taken by another program.";
  EXPECT_TRUE(status_is(R"({"state":"blocked","pid":null,"error":")" + taken + R"(","falls":0})"));
  EXPECT_EQ(silent.requests().size(), 2u);
  // The 4 s are a lower bound on the time from the first probe to the verdict: a single unanswered
  // probe must not be enough.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 4s);
  // No bridge may be started while it is unclear who holds the port.
  for (const auto& s : statuses()) EXPECT_NE(s["state"], "starting");
}

TEST_F(Supervisor, ABridgeThatExitsAtOnceIsRestartedWithBackOff) {
  test::write_file(folder_ / "ponte.js", "process.exit(3)\n");
  start(bridge_test::free_port());
  // Node may take a second or more to start on a loaded machine: the run's length is not checked.
  for (const int delay : {1, 2, 5, 30}) {
    const std::regex line("bridge: PID [0-9]+ ended with code 3 after [0-9]+ s; next start in " + std::to_string(delay) + " s\\n");
    EXPECT_TRUE(test::eventually([&] { return std::regex_search(bridge_test::app_log_text(env_), line); }, 30s))
        << delay << "\n" << bridge_test::app_log_text(env_);
  }
  // Four exits give four falls. The 30 s wait leaves ample time to see this state before the next
  // start.
  EXPECT_TRUE(status_is(R"({"state":"waiting","pid":null,"error":null,"falls":4})"));
  // Between the tries: starting, then waiting with one more fall each time.
  std::vector<std::string> seen;
  // Joins state and falls into one label, such as "waiting1", and drops a label equal to the one
  // before it, so repeated events don't matter.
  for (const auto& s : statuses())
    if (seen.empty() || seen.back() != s["state"].get<std::string>() + std::to_string(s["falls"].get<int>()))
      seen.push_back(s["state"].get<std::string>() + std::to_string(s["falls"].get<int>()));
  // The count goes up when the bridge exits, not when it starts: "starting1" is the second start,
  // after one fall.
  const std::vector<std::string> expected{"starting0", "waiting1", "starting1", "waiting2",
                                          "starting2", "waiting3", "starting3", "waiting4"};
  EXPECT_EQ(seen, expected);
}

TEST_F(Supervisor, OwnBridgeRunsAsksTheFirstRunAndEndsAtExitLeavingAForeignTunnel) {
  const std::uint16_t port = bridge_test::free_port();
  env_.set("FAKE_BRIDGE_ABRIR", "1");
  start(port);
  const auto running = running_pid(port);
  ASSERT_TRUE(running.has_value());
  const auto pid = *running;
  EXPECT_TRUE(test::eventually([&] { return phone_pages_ == 1; }));
  EXPECT_TRUE(log_has("bridge: started PID " + std::to_string(pid)));

  // A living process that isn't the tunnel. Its pid goes into tunel.pid as if the number had been
  // reused, and the supervisor must look at the program behind it before ending anything.
  auto sleeper = platform::spawn({"sleep", {"60"}});
  ASSERT_TRUE(sleeper.has_value());
  test::write_file(bridge_home() / "tunel.pid", std::to_string(sleeper->pid()));
  // Asks the system for the path, because the file behind "sleep" differs between machines and the
  // log line names it in full.
  const std::string image = platform::process_image_path(static_cast<std::uint32_t>(sleeper->pid())).value();

  stop_bridge_supervisor(12s);
  EXPECT_TRUE(log_has("bridge: PID " + std::to_string(pid) + " ended with the app"));
  EXPECT_TRUE(log_has("bridge: left the tunnel alone (PID " + std::to_string(sleeper->pid()) + " is " + image +
                      ", not cloudflared)"));
  EXPECT_TRUE(sleeper->running());
  EXPECT_FALSE(sleeper->poll_exit().value().has_value());
  // A free port shows that the app's own bridge is gone, unlike an adopted one, which outlives the
  // supervisor.
  EXPECT_EQ(probe_bridge(port).kind, ProbeOutcome::Kind::free);
}

TEST_F(Supervisor, RestartEndsTheOwnBridgeAndStartsAnother) {
  const std::uint16_t port = bridge_test::free_port();
  start(port);
  const auto running = running_pid(port);
  ASSERT_TRUE(running.has_value());
  const auto first = *running;
  const auto restarted = restart_bridge();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_TRUE(log_has("bridge: PID " + std::to_string(first) + " (the app's) ended by Restart"))
      << bridge_test::app_log_text(env_);
  // This check has no wait of its own: a successful restart_bridge() must leave the new pid in the
  // status.
  ASSERT_TRUE(bridge_status().pid.has_value());
  EXPECT_NE(*bridge_status().pid, first);
}

TEST_F(Supervisor, OffAndBlockedLaunches) {
  // Left over from an earlier run. With the bridge off, the supervisor has to remove it.
  test::write_file(bridge_home() / "vigia.json", "{}");
  settings_.ponteDir.clear();
  start(bridge_test::free_port());
  EXPECT_TRUE(status_is(R"({"state":"off","pid":null,"error":null,"falls":0})"));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(bridge_home() / "vigia.json"); }));
  EXPECT_EQ(restart_bridge().error(), "The bridge is off: no bridge folder is set.");

  // A folder without ponte.js: blocked until the script appears.
  const fs::path later = env_.root() / "later";
  fs::create_directories(later);
  settings_.ponteDir = later.string();
  // Changes the settings of the running supervisor; it goes from "off" to "blocked" without a new
  // start.
  ASSERT_TRUE(send_to_supervisor({SupervisorCommand::NewSettings{settings_}}));
  const std::string missing = "Bridge off: " + (later / "ponte.js").string() + " was not found.";
  EXPECT_TRUE(status_is(R"({"state":"blocked","pid":null,"error":")" + missing + R"(","falls":0})"));
  // Restart gives the same text as the status, so the user reads one reason in both places.
  EXPECT_EQ(restart_bridge().error(), missing);
  fs::copy_file(bridge_test::fake_bridge_script(), later / "ponte.js");
  // No command follows the copy, so the supervisor has to notice the script by itself while
  // blocked.
  EXPECT_TRUE(test::eventually([&] { return bridge_status().state == "running"; }, 30s));
}

}  // namespace
