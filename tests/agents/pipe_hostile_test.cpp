// Hostile and broken clients on the hook socket: huge, deep and wide lines, forged log text, idle
// connections, and one agent's events sent one after another.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <memory>
#include <thread>
#include <vector>

#include "tests/agents/pipe_fixture.h"

namespace {

using test::HookClient;
using test::PipeServerTest;

constexpr size_t kLimit = 1'048'576;
constexpr char kTooLong[] = "hook line refused: longer than 1048576 bytes";
constexpr char kTooDeep[] = "hook line refused: nesting deeper than 128 levels";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An event line of exactly `size` bytes (without its newline), tagged with n.
std::string line_of(size_t size, int n) {
  std::string head = R"({"hook_event_name":"Big","n":)" + std::to_string(n) + R"(,"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

std::vector<int> emitted_numbers(const test::RecordingEmitter& emitter) {
  std::vector<int> out;
  for (const auto& e : emitter.named("hook")) out.push_back(e.payload.value("n", -1));
  return out;
}

TEST_F(PipeServerTest, TheLineLimitIsExactHoweverTheBytesArrive) {
  // A mebibyte in two sends can take a loaded, sanitized run longer than the program's 3 s.
  set_line_time(std::chrono::seconds(120));
  struct Case {
    size_t size;
    bool newline;
    size_t first_send;  // bytes in the first send; the rest follows in a second one
    bool taken;
  };
  const Case cases[] = {
      {kLimit, true, 0, true},          {kLimit + 1, true, 0, false},     // all in one read-sized stream
      {kLimit, true, 1, true},          {kLimit + 1, true, 1, false},     // one byte, then the rest
      {kLimit, true, kLimit, true},     {kLimit + 1, true, kLimit, false},  // the newline on its own
      {kLimit, false, 4095, true},      {kLimit + 1, false, 4095, false},   // no newline: the end counts
  };
  std::vector<int> expected;
  size_t refused = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string bytes = line_of(c.size, static_cast<int>(i)) + (c.newline ? "\n" : "");
    HookClient client(server->path());
    ASSERT_TRUE(client.connected());
    std::thread writer([&] {
      if (c.first_send == 0) {
        client.send(bytes);
      } else {
        client.send(bytes.substr(0, c.first_send));
        client.send(bytes.substr(c.first_send));
      }
      client.finish_writing();
    });
    EXPECT_EQ(client.read_all(), "");
    writer.join();
    if (c.taken) {
      expected.push_back(static_cast<int>(i));
    } else {
      ++refused;
    }
    EXPECT_EQ(emitted_numbers(*emitter), expected) << "case " << i;
    EXPECT_EQ(count(log_text(), kTooLong), refused) << "case " << i;
  }
}

TEST_F(PipeServerTest, DeepAndWideLinesAreHandledOrRefusedAndTheServerGoesOn) {
  // The mebibyte lines below must not run into the time a connection has for its line on a
  // loaded machine: that limit is another test's subject.
  set_line_time(std::chrono::seconds(120));
  // 100,000 levels once crashed the program in the writer; beyond 128 the line is refused.
  const std::string deep = R"({"hook_event_name":"Notification","x":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}\n";
  EXPECT_EQ(exchange(deep), "");
  EXPECT_EQ(count(log_text(), kTooDeep), 1u);
  EXPECT_TRUE(emitter->named("hook").empty());

  const std::string at_limit = R"({"hook_event_name":"Notification","x":)" + std::string(127, '[') +
                               std::string(127, ']') + "}\n";
  EXPECT_EQ(exchange(at_limit), "");
  ASSERT_EQ(emitter->named("hook").size(), 1u);

  // A line of 1 MiB holding ~110,000 keys: every key reaches the island, in order.
  std::string wide = R"({"hook_event_name":"Notification")";
  int keys = 0;
  while (wide.size() < kLimit - 32) wide += ",\"k" + std::to_string(keys) + "\":" + std::to_string(keys), ++keys;
  wide += "}\n";
  EXPECT_EQ(exchange(wide), "");
  ASSERT_EQ(emitter->named("hook").size(), 2u);
  const Json got = emitter->named("hook")[1].payload;
  ASSERT_EQ(got.size(), static_cast<size_t>(keys) + 1);
  EXPECT_EQ(std::prev(got.end()).key(), "k" + std::to_string(keys - 1));

  exchange(R"({"hook_event_name":"Stop"})" "\n");
  EXPECT_TRUE(log_has(" hook Stop\n"));
}

TEST_F(PipeServerTest, ATextFromTheLineCannotForgeALogLine) {
  exchange(R"({"hook_event_name":"PreToolUse\nFORGED 2026-01-01 hook id=1 answered allow\r\u0000","session_id":"s4"})" "\n");
  const std::string log = log_text();
  EXPECT_NE(log.find(" hook PreToolUse\\nFORGED 2026-01-01 hook id=1 answered allow\\r\\x00\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos);
  EXPECT_EQ(log.find('\0'), std::string::npos);
}

TEST_F(PipeServerTest, IdleConnectionsAreClosedAndCannotKeepEventsOut) {
  // More idle connections than the server keeps reading.
  std::vector<std::unique_ptr<HookClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<HookClient>(server->path()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // A real event behind them is served while they are still open.
  EXPECT_EQ(exchange(R"({"hook_event_name":"PreToolUse","n":1})" "\n"), "");
  EXPECT_EQ(emitted_numbers(*emitter), std::vector<int>{1});
  EXPECT_TRUE(log_has(" hook PreToolUse\n"));
  // Each of them is closed by the server without a line: reading ends.
  for (auto& client : idle) EXPECT_EQ(client->read_all(), "");
  EXPECT_TRUE(test::eventually([&] { return server->live_connections() == 0; }));
  EXPECT_EQ(emitted_numbers(*emitter), std::vector<int>{1});
}

TEST_F(PipeServerTest, OutOfDescriptorsIdleConnectionsGiveWayToAnEvent) {
  // The server may hold only a few more descriptors; a child process opens a hundred idle
  // connections, then one that carries an event, and waits for the server to close that one. The
  // idle ones would not time out during the test.
  set_line_time(std::chrono::seconds(120));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlim_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, server->path().c_str(), sizeof addr.sun_path - 1);
  const std::string line = R"({"hook_event_name":"PreToolUse","n":7})" "\n";

  rlimit low = saved;
  low.rlim_cur = open_now + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const pid_t child = ::fork();
  if (child == 0) {  // only system calls from here: the parent has other threads
    ::setrlimit(RLIMIT_NOFILE, &saved);
    auto dial = [&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      return fd;
    };
    for (int i = 0; i < 100; ++i) dial();
    const int fd = dial();
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) ::_exit(3);
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  const std::optional<int> status = child > 0 ? test::wait_exit(child, std::chrono::seconds(30)) : std::nullopt;
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_GT(child, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(emitted_numbers(*emitter), std::vector<int>{7});
  EXPECT_TRUE(test::eventually([&] { return server->live_connections() == 0; }));
}

TEST_F(PipeServerTest, OneAgentsEventsAreHandledInTheOrderItSentThem) {
  manage_recap_store(load_recap(static_cast<int64_t>(::time(nullptr))));
  const char* const names[] = {"UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"};
  constexpr int kTurns = 150;
  // As the agent runs its hooks: one after another, each hook gone once its line is written.
  for (int turn = 0; turn < kTurns; ++turn) {
    for (int step = 0; step < 4; ++step) {
      std::string line = std::string(R"({"hook_event_name":")") + names[step] + R"(","session_id":"order","cwd":"/home/me/shop","n":)" +
                         std::to_string(turn * 4 + step);
      if (step >= 1 && step <= 2)
        line += R"(,"tool_name":"Edit","tool_input":{"file_path":"/home/me/shop/a.txt","old_string":"1","new_string":"2"})";
      HookClient client(server->path());
      ASSERT_TRUE(client.connected());
      client.send(line + "}\n");
    }
  }
  ASSERT_TRUE(test::eventually([&] { return emitter->named("hook").size() == kTurns * 4; }, std::chrono::seconds(60)))
      << emitter->named("hook").size();
  std::vector<int> expected(kTurns * 4);
  for (int i = 0; i < kTurns * 4; ++i) expected[i] = i;
  EXPECT_EQ(emitted_numbers(*emitter), expected);

  std::vector<std::string> logged;
  const std::string log = log_text();
  for (size_t at = log.find(" hook "); at != std::string::npos; at = log.find(" hook ", at + 1))
    logged.push_back(log.substr(at + 6, log.find('\n', at) - at - 6));
  ASSERT_EQ(logged.size(), static_cast<size_t>(kTurns * 4));
  for (int i = 0; i < kTurns * 4; ++i) EXPECT_EQ(logged[i], names[i % 4]) << "line " << i;

  with_recap_store([&](recap::Store& s) {
    ASSERT_EQ(s.turns.size(), static_cast<size_t>(kTurns));
    for (const auto& turn : s.turns) EXPECT_EQ(turn.files_changed, 1) << "a turn lost its edit";
  });
}

}  // namespace
