// The real nubix-hook with "--conta": the request the bridge gets, the answers it prints, and the
// error log and marks it leaves in ~/.bravik-ponte.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "hook/answers.h"
#include "hook/bridge_log.h"
#include "hook/text.h"
#include "platform/loopback_tcp.h"
#include "tests/support/bridge_stand_in.h"
#include "tests/hook/hook_process.h"
#include "tests/hook/pipe_stand_in.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using hook::Json;
using test::BridgeStep;
using test::http_response;

class HookBridge : public ::testing::Test {
 protected:
  test::HookRun run(test::BridgeStandIn& bridge, const std::vector<std::string>& args, const std::string& input,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    // The hook learns the port from this variable. emplace does nothing if the key exists, so a
    // port set by the caller wins.
    env.emplace("NUBIX_PONTE_PORTA", std::to_string(bridge.port()));
    return test::run_hook({.args = args, .input = input, .env = env});
  }
  std::filesystem::path folder() const { return temp.home() / ".bravik-ponte"; }
  std::string log() const { return test::read_file(folder() / "hook-erros.log"); }

  test::TempEnv temp;
};

// The body must arrive byte for byte: the odd spacing, the line break and the number 1.50 would
// all change if the hook parsed the JSON and wrote it out again.
TEST_F(HookBridge, RequestCarriesTheAgentsOwnJsonExactly) {
  test::BridgeStandIn bridge({BridgeStep::respond(http_response(200, R"({"ok":1})"))});
  const std::string body = "{ \"hook_event_name\" : \"PreToolUse\",\n \"transcript_path\": \"/t\", \"x\": 1.50 }";
  // The three bytes put in front are a UTF-8 byte order mark, which must be dropped: neither the
  // body nor Content-Length includes it. The account is percent-encoded byte by byte, so a space
  // becomes %20 and the two bytes of the accented letter become %C3%A9.
  const auto r = run(bridge, {"--conta", "my acct \xC3\xA9"}, "\xEF\xBB\xBF" + body);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(bridge.wait_for(1));
  EXPECT_EQ(bridge.requests()[0],
            "POST /hook?evento=PreToolUse&conta=my%20acct%20%C3%A9&de=bravik-hook HTTP/1.0\r\nHost: 127.0.0.1:" +
                std::to_string(bridge.port()) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(std::filesystem::exists(folder() / "relay-ponte-vista.marca"));
  EXPECT_EQ(log(), "");
}

TEST_F(HookBridge, BridgeAnswersArePrintedAsSent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string event;
    std::string response;
    std::string out;
  };
  // Only answer members are printed, with keys in alphabetical order whatever the order in the
  // response; "ok" is not one of them. In the chunked case the size 11 is hexadecimal: 17 bytes up
  // to "false", then one byte for the closing brace, joined before parsing.
  const Case cases[] = {
      {"PreToolUse hookSpecificOutput", {"--conta", "a"}, "PreToolUse",
       http_response(200, R"({"hookSpecificOutput":{"permissionDecision":"deny","hookEventName":"PreToolUse"}})"),
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"}})" "\n"},
      {"Stop decision, although Stop does not block", {"--conta", "a"}, "Stop",
       http_response(200, R"({"reason":"keep going","decision":"block"})"), R"({"decision":"block","reason":"keep going"})" "\n"},
      {"continue false, chunked", {"--conta", "a"}, "UserPromptSubmit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n{\"continue\":false\r\n1\r\n}\r\n0\r\n\r\n", "{\"continue\":false}\n"},
      {"no answer member", {"--conta", "a"}, "Notification", http_response(200, R"({"ok":1})"), ""},
      {"event that is not a bridge event: no exchange", {"--conta", "a"}, "preToolUse",
       http_response(200, R"({"decision":"x"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::BridgeStandIn bridge({BridgeStep::respond(c.response)});
    const auto r = run(bridge, c.args, R"({"hook_event_name":")" + c.event + "\"}");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // None of these exchanges is a failure, not even the response without an answer, so the log
  // stays empty after all of them.
  EXPECT_EQ(log(), "");
}

// The pipe and the bridge are both asked, and the first usable answer decides. A source that ends
// without one must not end the wait for the other.
TEST_F(HookBridge, PermissionRequestTakesTheFirstRealAnswer) {
  const std::string event = R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})";
  const std::string phone_allow = R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";
  {
    SCOPED_TRACE("the island stays silent; the phone allows");
    test::PipeStandIn pipe({.reply = std::nullopt});
    test::BridgeStandIn bridge({BridgeStep::respond(http_response(200, phone_allow))});
    EXPECT_EQ(run(bridge, {"--conta", "a"}, event).out, phone_allow + "\n");
  }
  {
    SCOPED_TRACE("the island denies while the phone waits");
    test::PipeStandIn pipe({.reply = "deny\n"});
    // This bridge gives no answer, so the run can finish with the denial only if the pipe's reply
    // is enough by itself.
    test::BridgeStandIn bridge({BridgeStep::stall()});
    EXPECT_EQ(run(bridge, {"--conta", "a"}, event).out, std::string(hook::kClaudeDeny) + "\n");
  }
  {
    SCOPED_TRACE("copilot: an unrecognised pipe reply leaves room for the bridge");
    test::PipeStandIn pipe({.reply = "maybe\n"});
    // The bridge's object is printed in its own form and not converted to the "behavior" object
    // that Copilot gets from a pipe reply.
    test::BridgeStandIn bridge({BridgeStep::respond(http_response(200, R"({"decision":"phone"})"))});
    EXPECT_EQ(run(bridge, {"--agent", "copilot", "--conta", "a"}, event).out, "{\"decision\":\"phone\"}\n");
  }
}

TEST_F(HookBridge, QuestionWithABridgeWaitsLongerAndSaysSo) {
  test::PipeStandIn pipe({.reply = "deny\n"});
  test::BridgeStandIn bridge({BridgeStep::stall()});
  const std::string question =
      R"({"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Q"}]}})";
  run(bridge, {"--conta", "a"}, question);
  ASSERT_TRUE(pipe.wait_for(1));
  // The default of 0 turns a missing member into a failed comparison instead of an exception.
  EXPECT_EQ(Json::parse(pipe.received()[0]).value("nubix_wait_s", 0), 578);
  // Without an account: no bridge, no longer wait.
  test::run_hook({.input = question});
  // The same server serves both runs, so the count goes on to 2 and the second line is at index 1.
  ASSERT_TRUE(pipe.wait_for(2));
  EXPECT_FALSE(Json::parse(pipe.received()[1]).contains("nubix_wait_s"));
}

TEST_F(HookBridge, ResponseProblemsAreLoggedInPortuguese) {
  struct Case {
    const char* name;
    std::string event;
    BridgeStep step;
    std::string message;  // empty: nothing logged
  };
  // 262,145 spaces are already one byte over 256 KB, which is 262,144 bytes. In the cut case the
  // chunk promises 5 bytes but only 2 follow, so the two bytes must not be taken as a complete
  // "{}".
  const Case cases[] = {
      {"204", "PreToolUse", BridgeStep::respond("HTTP/1.0 204 No Content\r\n\r\n"), "ponte respondeu 204: "},
      {"over 256 KB", "PostToolUse", BridgeStep::respond(http_response(200, std::string(262145, ' ') + "{}")),
       "resposta da ponte com mais de 256 KB"},
      {"cut chunks", "Stop", BridgeStep::respond("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}"),
       "resposta da ponte cortada no meio"},
      {"closed without a byte", "SessionStart", BridgeStep::drop(), "a ponte fechou a conexão sem responder"},
      {"Notification stall: 0.3 s, nothing logged", "Notification", BridgeStep::stall(), ""},
  };
  // Captures the event and the message. The whole text has to match and the dot does not match a
  // line break, so this also proves that exactly one line was written.
  const std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] (\S+) acct: (.*)\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the log and the marks of the previous case; an old mark could otherwise suppress a
    // message or change what the hook does.
    std::filesystem::remove_all(folder());
    test::BridgeStandIn bridge({c.step});
    const auto r = run(bridge, {"--conta", "acct"}, R"({"hook_event_name":")" + c.event + "\"}");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.elapsed, 2000ms);
    std::smatch m;
    const std::string text = log();
    if (c.message.empty()) {
      EXPECT_EQ(text, "");
      // Leaves before the pattern check, which an empty log could not pass.
      continue;
    }
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(m[1], c.event);
    EXPECT_EQ(m[2], c.message);
  }
}

// The limit is kept across separate hook processes by the time of a mark file,
// relay-sem-ponte.marca, so the test ages that file instead of waiting a minute.
TEST_F(HookBridge, BridgeOffIsLoggedOncePerMinute) {
  test::BridgeStandIn bridge({});
  bridge.stop();
  const std::string not_running =
      "a ponte não está ligada (nada na porta " + std::to_string(bridge.port()) + "); o iPhone não recebe os eventos\n";
  const auto count_lines = [&] {
    const std::string text = log();
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto first = run(bridge, {"--conta", "acct"}, R"({"hook_event_name":"PreToolUse"})");
  EXPECT_LT(first.elapsed, 1500ms);
  EXPECT_TRUE(log().ends_with("] PreToolUse acct: " + not_running)) << log();
  // A different event within the minute adds no line either, so the limit is not kept per event.
  run(bridge, {"--conta", "acct"}, R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(count_lines(), 1);
  // 61 s puts the mark just past the minute, so the next failure is logged again.
  std::filesystem::last_write_time(folder() / "relay-sem-ponte.marca", std::filesystem::file_time_type::clock::now() - 61s);
  run(bridge, {"--conta", "acct"}, R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(count_lines(), 2);
}

TEST_F(HookBridge, SeenMarkIsRewrittenOnlyWhenTenSecondsOldOrInTheFuture) {
  test::BridgeStandIn bridge({BridgeStep::respond(http_response(200, "{}"))});
  const auto mark = folder() / "relay-ponte-vista.marca";
  const auto call = [&] { run(bridge, {"--conta", "acct"}, R"({"hook_event_name":"Notification"})"); };
  const auto now = std::filesystem::file_time_type::clock::now;
  call();
  ASSERT_TRUE(std::filesystem::exists(mark));
  // The mark is empty because only its modification time carries information.
  EXPECT_EQ(std::filesystem::file_size(mark), 0u);
  struct Case {
    std::chrono::seconds age;
    bool rewritten;
  };
  // The age is subtracted from the present, so -100 s puts the mark 100 s in the future. Such a
  // mark has to be rewritten, or it would look fresh until the clock caught up with it.
  for (const Case c : {Case{5s, false}, Case{11s, true}, Case{-100s, true}}) {
    std::filesystem::last_write_time(mark, now() - c.age);
    call();
    // A mark written by the call just made is under 3 s old, while one left alone still shows its
    // 5 s.
    const auto age = hook::mark_age_seconds(mark);
    EXPECT_EQ(age && *age < 3, c.rewritten) << c.age.count() << " s";
  }
}

// The time of the last sighting decides whether a failed connection is worth trying again: after
// 61 s the hook gives up at once, after 10 s it keeps trying for about 5 s. The elapsed times are
// what tells the two apart.
TEST_F(HookBridge, PermissionRequestRetriesAFirstFailureOnlyAfterARecentSighting) {
  test::BridgeStandIn bridge({});
  bridge.stop();
  const std::string request = R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})";
  const auto seen = folder() / "relay-ponte-vista.marca";
  test::write_file(seen, "");
  const auto now = std::filesystem::file_time_type::clock::now;

  std::filesystem::last_write_time(seen, now() - 61s);
  const auto stale = run(bridge, {"--conta", "acct"}, request);
  EXPECT_EQ(stale.out, "");
  EXPECT_LT(stale.elapsed, 2000ms);

  // The first run left this mark less than a minute ago. Without removing it the second failure
  // would not be logged, and the count of 2 below would fail.
  std::filesystem::remove(folder() / "relay-sem-ponte.marca");
  std::filesystem::last_write_time(seen, now() - 10s);
  const auto recent = run(bridge, {"--conta", "acct"}, request);
  EXPECT_EQ(recent.out, "");
  EXPECT_GE(recent.elapsed, 4500ms);
  EXPECT_LT(recent.elapsed, 9000ms);

  const std::string text = log();
  // Two runs give two lines, so the retries within the second run add none of their own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("] PermissionRequest acct: a ponte não está ligada"), std::string::npos) << text;
}

TEST_F(HookBridge, WithoutAHomeFolderProblemsGoToStandardError) {
  test::BridgeStandIn bridge({BridgeStep::drop()});
  struct Case {
    std::optional<std::string> userprofile, home;
  };
  // In the second case USERPROFILE is empty while HOME is valid, and the error is the same: an
  // empty USERPROFILE is not passed over in favour of HOME.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", temp.home().string()}}) {
    const auto r = run(bridge, {"--conta", "acct"}, R"({"hook_event_name":"SessionEnd"})",
                       {{"USERPROFILE", c.userprofile}, {"HOME", c.home}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "nubix-hook: no USERPROFILE or HOME, hook-erros.log not written: "
                     "Said(\"a ponte fechou a conexão sem responder\")\n");
  }
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(HookBridge, UnwritableFolderIsReportedOnStandardError) {
  // A regular file under the folder's name makes it impossible to create the folder or anything in
  // it, whatever rights the test runs with.
  test::write_file(folder(), "a file where the folder should be");
  test::BridgeStandIn bridge({BridgeStep::drop()});
  const auto r = run(bridge, {"--conta", "acct"}, R"({"hook_event_name":"SessionEnd"})");
  EXPECT_EQ(r.exit_code, 0);
  // The mark is tried first and its failure does not stop the attempt at the log, so both are
  // reported. Neither changes the exit code, which stays 0 for the agent.
  EXPECT_TRUE(r.err.starts_with("nubix-hook: could not write the bridge mark: ")) << r.err;
  EXPECT_NE(r.err.find("nubix-hook: could not write hook-erros.log: "), std::string::npos) << r.err;
}

TEST_F(HookBridge, OwnListenerCountsAndAClosedPortDoesNot) {
  test::BridgeStandIn bridge({});
  EXPECT_TRUE(platform::loopback_listener_is_ours(bridge.port()));
  bridge.stop();
  EXPECT_FALSE(platform::loopback_listener_is_ours(bridge.port()));
}

// A listener of another user on the bridge's port gets nothing: no connection, so none of the
// agent's data; the call behaves as when no bridge runs.
TEST_F(HookBridge, ListenerOfAnotherUserIsNoBridge) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The child sends the port and later its connection count through "report". "done" carries no
  // data: closing its write end tells the child to stop.
  int report[2], done[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // The child has to close its own copy of this write end, or the pipe would stay open after the
    // parent closes its copy and the signal to stop would never come.
    close(done[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address holds port 0, so the system picks a free port, and getsockname reads back which
    // one. The port is reported only after listen() has succeeded, so the parent cannot run the
    // hook too early.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      _exit(1);
    const std::uint16_t port = ntohs(addr.sin_port);
    (void)!write(report[1], &port, sizeof port);
    // Until the test is done: count the connections that arrive, answering each as a bridge would.
    int connections = 0;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {done[0], POLLIN, 0}};
      // Closing the write end of "done" sets revents on the second entry and ends the loop. 30 s
      // without activity ends it too, so the child does not outlive a failed test for long.
      if (poll(fds, 2, 30000) <= 0 || fds[1].revents) break;
      const int c = accept(fd, nullptr, nullptr);
      ++connections;
      // An answer the hook would print if it took it, so the check for empty output would fail as
      // well as the connection count.
      const char* answer = "HTTP/1.0 200 OK\r\n\r\n{\"decision\":\"approve\"}";
      (void)!write(c, answer, std::strlen(answer));
      close(c);
    }
    (void)!write(report[1], &connections, sizeof connections);
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that exits early shows up as a short
  // read instead of a wait without end.
  close(report[1]);
  close(done[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  EXPECT_FALSE(platform::loopback_listener_is_ours(port));
  const auto r = test::run_hook({.args = {"--conta", "acct"},
                                 .input = R"({"hook_event_name":"Stop"})",
                                 .env = {{"NUBIX_PONTE_PORTA", std::to_string(port)}}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Has to come before the next read, because the child sends its count only after leaving its
  // loop.
  close(done[1]);
  int connections = -1;
  ASSERT_EQ(read(report[0], &connections, sizeof connections), static_cast<ssize_t>(sizeof connections));
  EXPECT_EQ(connections, 0) << "the hook connected to another user's listener";
  EXPECT_NE(log().find("Stop acct: a ponte não está ligada (nada na porta " + std::to_string(port) + ")"),
            std::string::npos)
      << log();
  // A listener that was turned down must not count as a sighting, since a fresh mark would make
  // later permission requests retry for seconds.
  EXPECT_FALSE(std::filesystem::exists(folder() / "relay-ponte-vista.marca"));
  close(report[0]);
  waitpid(pid, nullptr, 0);
}

}  // namespace
