// The real nubix program under Xvfb, fed what a broken agent or another process of the user could
// write to the hook socket or leave in the product folders: after each such input the program is
// alive, the next normal event is logged, and what it refused is logged once with its reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/foundation/paths.h"
#include "platform/hook_pipe.h"
#include "tests/agents/hook_client.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using test::Running, test::spawn;

std::string nubix_log() { return test::read_file(local_data_dir() / "nubix.log"); }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool serving() { return test::HookClient(platform::hook_pipe_path()).connected(); }

// As nubix-hook does: connect, write the line, leave without waiting for the server.
void send_and_leave(const std::string& bytes) {
  test::HookClient client(platform::hook_pipe_path());
  ASSERT_TRUE(client.connected());
  client.send(bytes);
}

// The same, waiting until the server has closed the connection.
void send_and_wait(const std::string& bytes) {
  test::HookClient client(platform::hook_pipe_path());
  ASSERT_TRUE(client.connected());
  client.send(bytes);
  client.finish_writing();
  client.read_all();
}

// A normal event after a hostile one: the program must still be there and log it.
void expect_still_serving(pid_t pid, const std::string& after) {
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "nubix ended after " << after;
  const std::string name = "Probe" + std::to_string(std::hash<std::string>{}(after) % 100000);
  send_and_leave(R"({"hook_event_name":")" + name + R"(","session_id":"probe"})" "\n");
  EXPECT_TRUE(test::eventually([&] { return nubix_log().find("hook " + name + "\n") != std::string::npos; }))
      << "no normal event logged after " << after;
}

// Starts nubix with the descriptor limit many desktops have.
pid_t start_nubix() {
  return spawn({"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" --autostart", test::nubix_program()});
}

TEST(NubixHostileInput, EveryFindingLeavesTheProgramServing) {
  test::TempEnv env;
  // A settings file that is JSON but too large to take: kept as a corrupt copy, not lost.
  const std::string huge_settings = R"({"language":")" + std::string(50'000'000, 'x') + "\"}";
  test::write_file(data_dir() / "settings.json", huge_settings);

  Running first{start_nubix()};
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(test::eventually_slowly(serving, 60s)) << nubix_log();

  {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir()))
      if (entry.path().filename().string().starts_with("settings.json.corrupt-")) copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u) << nubix_log();
    EXPECT_EQ(std::filesystem::file_size(copies[0]), huge_settings.size());
    EXPECT_NE(nubix_log().find("settings.json is not usable — kept as " + copies[0].string()), std::string::npos)
        << nubix_log();
  }

  // Nested 100,000 deep.
  send_and_wait(R"({"hook_event_name":"Notification","x":)" + std::string(100'000, '[') + std::string(100'000, ']') +
                "}\n");
  expect_still_serving(first.pid, "a line nested 100,000 deep");
  EXPECT_EQ(occurrences(nubix_log(), "hook line refused: nesting deeper than 128 levels"), 1u);

  // Eight lines of ~110,000 keys at once, and a normal event behind them.
  {
    std::string wide = R"({"hook_event_name":"Wide","session_id":"wide")";
    for (int i = 0; wide.size() < 1'048'000; ++i) wide += ",\"" + std::to_string(i) + "\":0";
    wide += "}\n";
    std::vector<std::unique_ptr<test::HookClient>> clients;
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<test::HookClient>(platform::hook_pipe_path()));
      clients.back()->send(wide);
    }
    expect_still_serving(first.pid, "eight lines of 110,000 keys");
  }

  // A text that tries to forge a log line of its own, with a NUL.
  send_and_wait(std::string(R"({"hook_event_name":"PreToolUse\nFORGED 2026-01-01 hook id=1 answered allow\u0000","session_id":"s4"})") +
                "\n");
  expect_still_serving(first.pid, "a forging line");
  {
    const std::string log = nubix_log();
    EXPECT_NE(log.find("hook PreToolUse\\nFORGED 2026-01-01 hook id=1 answered allow\\x00\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nFORGED"), std::string::npos) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos);
  }

  // The line limit is exact: 1,048,576 bytes and the newline are taken, one byte more is not.
  for (const auto& [name, size] : {std::pair{std::string("Exact"), size_t{1'048'576}}, std::pair{std::string("Over"), size_t{1'048'577}}}) {
    const std::string head = R"({"hook_event_name":")" + name + R"(","pad":")";
    send_and_wait(head + std::string(size - head.size() - 2, 'p') + "\"}\n");
  }
  expect_still_serving(first.pid, "the lines at the limit");
  EXPECT_NE(nubix_log().find("hook Exact\n"), std::string::npos);
  EXPECT_EQ(nubix_log().find("hook Over\n"), std::string::npos);
  EXPECT_EQ(occurrences(nubix_log(), "hook line refused: longer than 1048576 bytes"), 1u);

  // 1,100 connections that never send, beyond the program's 1,024 descriptors.
  {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
      limit.rlim_cur = 2048;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<std::unique_ptr<test::HookClient>> idle;
    for (int i = 0; i < 1'100; ++i) idle.push_back(std::make_unique<test::HookClient>(platform::hook_pipe_path()));
    expect_still_serving(first.pid, "1,100 idle connections");
  }

  // 150 turns of four events, each sent once the one before is written, as an agent's hooks run.
  {
    const std::string marker = R"({"hook_event_name":"TurnsBegin"})" "\n";
    send_and_wait(marker);
    const std::vector<std::string> turn = {"UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"};
    for (int i = 0; i < 150; ++i)
      for (const auto& name : turn)
        send_and_leave(R"({"hook_event_name":")" + name + R"(","session_id":"turns","cwd":"/home/me/shop","tool_name":"Edit",)"
                       R"("tool_input":{"file_path":"/home/me/shop/a.txt","old_string":"1","new_string":"2"}})" "\n");
    expect_still_serving(first.pid, "150 turns");
    const std::string log = nubix_log();
    std::vector<std::string> names;
    for (size_t at = log.find(" hook ", log.find("hook TurnsBegin")); at != std::string::npos; at = log.find(" hook ", at + 1)) {
      const std::string name = log.substr(at + 6, log.find('\n', at) - at - 6);
      if (std::find(turn.begin(), turn.end(), name) != turn.end()) names.push_back(name);
    }
    ASSERT_EQ(names.size(), 600u) << log.substr(log.find("hook TurnsBegin"));
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], turn[i % 4]) << "event " << i;
  }

  // kill -9 in the middle of a save, then a restart: the save's temporary file does not stay (once
  // it is old enough to be no save of a writer this start cannot see).
  const auto leftover = local_data_dir() / ("recap.json.bravik-" + std::to_string(first.pid));
  test::write_file(leftover, "{\"half\":");
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(11));
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  test::wait_exit(first.pid, 15s);
  first.ended = true;
  // The socket of a killed program stays behind; the next start takes it over.
  Running second{start_nubix()};
  ASSERT_GT(second.pid, 0);
  ASSERT_TRUE(test::eventually_slowly([] { return serving(); }, 60s)) << nubix_log();
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(leftover); })) << nubix_log();
  EXPECT_EQ(occurrences(nubix_log(), "removed what unfinished saves left behind: " + leftover.string()), 1u);
  expect_still_serving(second.pid, "the restart");
}

}  // namespace
