// What the real nubix-hook prints for each agent, with the main program answering, silent, absent,
// busy or running under another user, and for input that is not a hook event at all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "hook/answers.h"
#include "platform/hook_pipe.h"
#include "tests/hook/hook_process.h"
#include "tests/hook/pipe_stand_in.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using hook::Json;

// Far below the 110 s wait of a blocking event, with room for a heavily loaded machine.
constexpr auto kAtOnce = 30000ms;

const std::string kQuestionInput =
    R"({"questions":[{"question":"Which db?","header":"DB","multiSelect":false,"options":[{"label":"Postgres","description":"p"},{"label":"SQLite","description":"s"}]}]})";

// The extra text goes in unescaped just before the closing brace, so it has to begin with a comma
// and hold complete members.
std::string event(const std::string& name, const std::string& extra = "") {
  return R"({"hook_event_name":")" + name + R"(","session_id":"s","cwd":"/c")" + extra + "}";
}

// The answer constants carry no line end, while the hook ends what it prints with one.
std::string with_newline(std::string_view text) { return std::string(text) + "\n"; }

class HookAnswer : public ::testing::Test {
 protected:
  test::TempEnv temp;
};

// Each case starts one server with a fixed reply and runs the hook once. The last check proves
// that the event reached the server, so an empty output means the reply was refused or not used,
// not that nothing was sent.
TEST_F(HookAnswer, RepliesBecomeEachAgentsFormat) {
  const std::string question = event("PermissionRequest", R"(,"tool_name":"AskUserQuestion","tool_input":)" + kQuestionInput);
  // The expected updatedInput is the agent's own tool input with the answers added, so the
  // questions have to come back along with the choice.
  Json updated = Json::parse(kQuestionInput);
  updated["answers"] = {{"Which db?", "SQLite"}};
  // What Copilot CLI 1.0.102 sends its permissionRequest hook (the event is named on the command line).
  const std::string copilot_request =
      R"({"hookName":"permissionRequest","sessionId":"c1","timestamp":1797688221411,"cwd":"/c","toolName":"bash",)"
      R"("toolInput":{"command":"touch x"},"permissionSuggestions":[]})";
  // Output is compared as exact text, which makes key order matter: "decision" comes before
  // "hookEventName", and the same writer is used for the inner object.
  const std::string question_allow =
      R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":)" + hook::write_compact(updated) +
      R"(},"hookEventName":"PermissionRequest"}})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string reply;
    std::string out;
  };
  const Case cases[] = {
      {"claude allow", {}, event("PermissionRequest"), "allow\n", with_newline(hook::kClaudeAllow)},
      {"claude allow with spaces and CR LF", {}, event("PermissionRequest"), "  allow \r\n", with_newline(hook::kClaudeAllow)},
      {"claude always", {}, event("PermissionRequest"), "always\n", with_newline(hook::kClaudeAllow)},
      {"claude deny", {}, event("PermissionRequest"), "deny\n", with_newline(hook::kClaudeDeny)},
      {"claude Allow is not allow", {}, event("PermissionRequest"), "Allow\n", ""},
      {"claude two lines are one unrecognised reply", {}, event("PermissionRequest"), "deny\nsecond\n", ""},
      {"claude question answers", {}, question, R"({"answers":{"Which db?":"SQLite"}})" "\n", with_newline(question_allow)},
      {"claude question answer for another question", {}, question, R"({"answers":{"Other?":"SQLite"}})" "\n", ""},
      {"codex deny", {"--agent", "codex"}, event("permissionRequest"), "deny\n", with_newline(hook::kClaudeDeny)},
      {"codex gets no question answers", {"--agent", "codex"}, question, R"({"answers":{"Which db?":"SQLite"}})" "\n", ""},
      {"copilot allow", {"--agent", "copilot", "permissionRequest"}, copilot_request, "allow\n", "{\"behavior\":\"allow\"}\n"},
      {"copilot always", {"--agent", "copilot"}, event("permissionRequest"), "always\n", "{\"behavior\":\"allow\"}\n"},
      {"copilot deny", {"--agent", "copilot", "permissionRequest"}, copilot_request, "deny\n",
       "{\"behavior\":\"deny\",\"message\":\"Denied from Nubix\"}\n"},
      {"copilot unrecognised: its own prompt runs", {"--agent", "copilot"}, event("permissionRequest"), R"({"answers":{}})" "\n", ""},
      {"copilot preToolUse", {"--agent", "copilot", "preToolUse"}, R"({"toolName":"bash"})", "allow\n", "{}\n"},
      {"muse allow", {"--agent", "muse"}, event("PermissionRequest"), "allow\n", with_newline(hook::kDecisionAllow)},
      {"muse unrecognised", {"--agent", "muse"}, event("PermissionRequest"), "ok\n", ""},
      {"gemini does not wait for replies", {"--agent", "gemini"}, event("PermissionRequest"), "allow\n", ""},
      {"gemini other events", {"--agent", "gemini"}, event("AfterTool"), "allow\n", "{}\n"},
      {"antigravity PreToolUse", {"--agent", "antigravity"}, event("PreToolUse"), "allow\n", with_newline(hook::kAntigravityPreTool)},
      {"claude Stop prints nothing", {}, event("Stop"), "allow\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case makes wait_for(1) count this case's event alone.
    test::PipeStandIn server({.reply = c.reply});
    const auto run = test::run_hook({.args = c.args, .input = c.input});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(server.wait_for(1));
  }
}

TEST_F(HookAnswer, ServerThatClosesWithoutAnsweringGivesTheDefault) {
  // With no reply set, the connection ends after the 300 ms hold without a verdict, which has to
  // be treated like a missing answer: exit code 0 and nothing printed, so Copilot falls back to
  // its own prompt.
  test::PipeStandIn server({.reply = std::nullopt, .hold = 300ms});
  const auto run = test::run_hook({.args = {"--agent", "copilot"}, .input = event("PermissionRequest")});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_GE(run.elapsed, 300ms);  // it did wait for the server's verdict
}

TEST_F(HookAnswer, WithoutTheMainProgramEveryEventEndsAtOnceWithTheDefault) {
  struct Case {
    std::vector<std::string> args;
    std::string event;
    std::string out;
  };
  const Case cases[] = {
      {{}, "PermissionRequest", ""},
      {{}, "PreToolUse", ""},
      {{"--agent", "copilot"}, "permissionRequest", ""},
      {{"--agent", "copilot"}, "Stop", "{}\n"},
      {{"--agent", "codex"}, "PermissionRequest", ""},
      {{"--agent", "muse"}, "PermissionRequest", ""},
      {{"--agent", "gemini"}, "BeforeTool", "{}\n"},
      {{"--agent", "antigravity"}, "PreToolUse", with_newline(hook::kAntigravityPreTool)},
  };
  // The pass without a socket file has to come first, because the second pass creates the file and
  // nothing in the loop removes it. The passes reach different connect errors: no such file, then
  // connection refused.
  for (const bool stale_socket : {false, true}) {
    if (stale_socket) {
      // A socket file left behind by a main program that is gone: nobody listens on it.
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copying at most one byte less than the field leaves the last byte zero, as the structure
      // was zeroed, so the path is terminated even if it is cut.
      std::strncpy(addr.sun_path, platform::hook_pipe_path().c_str(), sizeof addr.sun_path - 1);
      // Binding creates the file, and closing the descriptor below does not remove it. Without a
      // listen() call, connects to it are refused.
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      close(fd);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.event + (stale_socket ? " (stale socket)" : ""));
      const auto run = test::run_hook({.args = c.args, .input = event(c.event)});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.out, c.out);
      EXPECT_LT(run.elapsed, kAtOnce);
    }
  }
}

// One server stays up through all the cases, so a single check at the end covers them together.
// What is printed then depends on the agent and the event named on the command line, since the
// input yields none.
TEST_F(HookAnswer, BadInputNeverReachesThePipe) {
  test::PipeStandIn server({.reply = "allow\n"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  // 50 shifted left by 20 bits is 52,428,800 bytes. The hook has to take this much input and still
  // exit with 0.
  std::string garbage(50u << 20, 'x');
  // The brackets balance, so this is well-formed JSON; its depth is the difficulty, because a
  // parser that recurses per level could run out of stack.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const Case cases[] = {
      {"not JSON, gemini", {"--agent", "gemini", "Stop"}, "x", "{}\n"},
      {"array", {"--agent", "gemini"}, "[{\"hook_event_name\":\"Stop\"}]", "{}\n"},
      {"number", {}, "12", ""},
      {"empty", {"--agent", "copilot", "preToolUse"}, "", "{}\n"},
      {"antigravity fallback event is normalised", {"--agent", "antigravity", "BeforeTool"}, "", with_newline(hook::kAntigravityPreTool)},
      {"object cut short", {}, "{\"hook_event_name\":\"PermissionRequest\"", ""},
      {"invalid UTF-8 inside a string", {"--agent", "muse"}, "{\"a\":\"\xFF\"}", "{}\n"},
      {"50 MB of garbage", {"--agent", "gemini"}, garbage, "{}\n"},
      {"nesting 100,000 deep", {"--agent", "gemini"}, deep, "{}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = test::run_hook({.args = c.args, .input = c.input});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.out);
  }
  // Waiting 300 ms more gives a late line time to show up before its absence is accepted.
  EXPECT_FALSE(server.wait_for(1, 300ms));
}

TEST_F(HookAnswer, HugeEventArrivesCut) {
  test::PipeStandIn server;
  // The prompt is 8,388,608 characters long. The line that arrives must still parse as JSON, with
  // the prompt cut to 2,000 characters plus the ellipsis, so the cut is made on the value and not
  // on the finished line.
  Json input = {{"hook_event_name", "UserPromptSubmit"}, {"prompt", std::string(8u << 20, 'p')}};
  const auto run = test::run_hook({.input = input.dump()});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(server.wait_for(1));
  const Json line = Json::parse(server.received()[0]);
  EXPECT_EQ(line["prompt"], std::string(2000, 'p') + std::string(hook::kEllipsis));
}

TEST_F(HookAnswer, BusyServerIsRetriedForAShortWhileOnly) {
  // Backlog 0 with nobody accepting: one queued connection fills it, so the hook's connects are
  // refused as busy until the server starts accepting.
  {
    SCOPED_TRACE("never accepts: given up after about 0.3 s, nothing written");
    // A delay of 5 s is far beyond the hook's retries, so it has to give up by itself. The lower
    // bound of 290 ms shows that it did retry, with a little slack below 0.3 s.
    test::PipeStandIn server({.accept_delay = 5000ms}, std::nullopt, 0);
    const int filler = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, server.path().c_str(), sizeof addr.sun_path - 1);
    // The filler has to be connected before the hook starts and stay open until it ends, or the
    // queue would have room for the hook.
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto run = test::run_hook({.args = {"--agent", "copilot"}, .input = event("PermissionRequest")});
    EXPECT_EQ(run.out, "");
    EXPECT_GE(run.elapsed, 290ms);
    EXPECT_LT(run.elapsed, kAtOnce);
    close(filler);
  }
  {
    SCOPED_TRACE("accepts after 0.1 s: the retry gets through");
    // 100 ms lies well inside the retry time of about 0.3 s, so the first tries find the queue
    // full and a later one gets in.
    test::PipeStandIn server({.reply = "deny\n", .accept_delay = 100ms}, std::nullopt, 0);
    const int filler = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, server.path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Ending the filler's sending side gives the server end of input when it reads that
    // connection, so it need not wait for a line before turning to the hook.
    shutdown(filler, SHUT_WR);
    const auto run = test::run_hook({.args = {"--agent", "copilot"}, .input = event("PermissionRequest")});
    EXPECT_EQ(run.out, "{\"behavior\":\"deny\",\"message\":\"Denied from Nubix\"}\n");
    close(filler);
  }
}

// The parent binds the socket as root and a child listens on it as another user. The child counts
// the bytes it gets and reports the total through a pipe; the hook has to find out whose server it
// is before it writes anything.
TEST_F(HookAnswer, ServerOfAnotherUserNeverReceivesTheLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string path = platform::hook_pipe_path();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Opens the socket file to all users, so that file permissions are not what keeps the line from
  // arriving.
  chmod(path.c_str(), 0777);
  const pid_t pid = fork();
  // The group is changed first because a process that has given up root can no longer change it.
  // The child leaves with _exit, which skips the destructors and exit handlers it inherited, such
  // as the cleanup of the temporary environment.
  if (pid == 0) {
    // The listening socket's credentials are taken at listen(): under uid nobody.
    if (setgid(65534) != 0 || setuid(65534) != 0 || listen(fd, 4) != 0) _exit(1);
    const int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    ssize_t total = 0, n;
    while ((n = read(c, buf, sizeof buf)) > 0) total += n;
    (void)!write(report[1], &total, sizeof total);
    _exit(0);
  }
  // The child alone should hold the listening socket. Closing the write end here lets the read
  // below see end of file, and fail the test, if the child exits early.
  close(fd);
  close(report[1]);
  const auto run = test::run_hook({.args = {"--agent", "copilot"}, .input = event("PermissionRequest")});
  EXPECT_EQ(run.out, "");
  // Starts at -1 so that an unread total cannot pass for a count of 0 bytes.
  ssize_t total = -1;
  ASSERT_EQ(read(report[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  EXPECT_EQ(total, 0) << "the hook wrote to a server of another user";
  close(report[0]);
  waitpid(pid, nullptr, 0);
}

}  // namespace
