// The bridge's local client against a stand-in bridge on loopback: the port rule, the probe's
// verdicts and ask_bridge's answers and failures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/bridge/bridge_client.h"
#include "tests/bridge/fixture.h"
#include "tests/support/bridge_stand_in.h"
#include "tests/support/temp_env.h"

namespace {

using test::BridgeStandIn;
using test::BridgeStep;
using Kind = ProbeOutcome::Kind;

// Adds the X-Bravik-Ponte header that marks an answer as the bridge's own. A case that needs a
// stranger's answer calls test::http_response directly and leaves the header out.
std::string bridge_answer(const std::string& body, int code = 200) {
  return test::http_response(code, body, "X-Bravik-Ponte: 1\r\n");
}

// NUBIX_PONTE_PORTA decides alone once it is set to text: "0", "-1", "65536", "80a" and even ""
// give the default 23340, although BRAVIK_PONTE_PORTA holds a valid 9000. The second variable
// counts when the first is unset or not text. Surrounding blanks and a leading plus are accepted,
// so " +8080 " reads as 8080.
TEST(BridgePort, EnvironmentTable) {
  struct Case {
    std::optional<std::string> nubix, bravik;
    std::uint16_t port;
  };
  const Case cases[] = {
      {" +8080 ", std::nullopt, 8080}, {"0", "9000", 23340},      {"-1", "9000", 23340},
      {"65536", "9000", 23340},        {"80a", "9000", 23340},    {"", "9000", 23340},
      {std::nullopt, "9000", 9000},    {std::nullopt, std::nullopt, 23340}, {"65535", std::nullopt, 65535},
      {std::string("\xff", 1), "9000", 9000},  // not text: counts as absent
  };
  for (const auto& c : cases) {
    // Made anew in each pass, so no variable of one row reaches the next.
    test::TempEnv env;
    env.set("NUBIX_PONTE_PORTA", c.nubix);
    env.set("BRAVIK_PONTE_PORTA", c.bravik);
    EXPECT_EQ(bridge_port(), c.port) << c.nubix.value_or("<unset>") << " / " << c.bravik.value_or("<unset>");
  }
}

TEST(ProbeBridge, SendsTheExactRequestAndReadsThePid) {
  BridgeStandIn bridge({BridgeStep::respond(bridge_answer(R"({"pid":4321})"))});
  const auto outcome = probe_bridge(bridge.port());
  EXPECT_EQ(outcome.kind, Kind::answered);
  EXPECT_EQ(outcome.pid, 4321u);
  ASSERT_EQ(bridge.requests().size(), 1u);
  // The probe carries no Content-Length line, unlike the requests of ask_bridge.
  EXPECT_EQ(bridge.requests()[0], "GET /v1/saude HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  // 24 bytes of request line, 17 of Host line and 2 for the blank line, each with its line ends,
  // make 43.
  EXPECT_EQ(kProbeRequest.size(), 43u);
}

// Kind and pid are judged apart. Status 200 with the bridge's header is enough for answered; a
// body that is not JSON, or a pid that is zero, negative, quoted or past 32 bits, just leaves the
// pid empty. 4294967295 is still read, 4294967296 is not. The header's name matches in any case
// and its value may be empty, but a name one letter short makes the answer foreign.
TEST(ProbeBridge, VerdictsOfAnswers) {
  struct Case {
    std::string answer;
    Kind kind;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {bridge_answer(R"({"pid":1})"), Kind::answered, 1u},
      {bridge_answer(R"({"pid":4294967295})"), Kind::answered, 4294967295u},
      {bridge_answer(R"({"pid":4294967296})"), Kind::answered, std::nullopt},
      {bridge_answer(R"({"pid":0})"), Kind::answered, std::nullopt},
      {bridge_answer(R"({"pid":-5})"), Kind::answered, std::nullopt},
      {bridge_answer(R"({"pid":"12"})"), Kind::answered, std::nullopt},
      {bridge_answer("not json"), Kind::answered, std::nullopt},
      {"HTTP/1.0 200 OK\r\nx-bravik-ponte:\r\n\r\n{}", Kind::answered, std::nullopt},
      {test::http_response(200, R"({"pid":12})"), Kind::foreign, std::nullopt},  // no header
      {bridge_answer(R"({"pid":12})", 404), Kind::foreign, std::nullopt},
      {"HTTP/1.0 200 OK\r\nX-Bravik-Pont: 1\r\n\r\n{}", Kind::foreign, std::nullopt},
  };
  for (const auto& c : cases) {
    // Works on the raw answer text, so these rows need no socket.
    const auto outcome = judge_probe_answer(c.answer);
    EXPECT_EQ(outcome.kind, c.kind) << c.answer;
    EXPECT_EQ(outcome.pid, c.pid) << c.answer;
  }
}

TEST(ProbeBridge, SilentClosedAndFreePorts) {
  {
    BridgeStandIn stalled({BridgeStep::stall()});
    // The connection succeeds but no answer comes, which is told apart from a closed connection
    // and from a refused one.
    EXPECT_EQ(probe_bridge(stalled.port()).kind, Kind::silent);
  }
  {
    BridgeStandIn dropping({BridgeStep::drop()});
    EXPECT_EQ(probe_bridge(dropping.port()).kind, Kind::foreign);  // closed without a byte
  }
  EXPECT_EQ(probe_bridge(bridge_test::free_port()).kind, Kind::free);
}

// A listener of another user answers as the bridge would; it is still never taken for ours, and
// nothing is sent to it.
TEST(ProbeBridge, AListenerOfAnotherUserIsForeign) {
  // Only root can switch the child to another uid; elsewhere the test is skipped, not failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::uint16_t port = bridge_test::free_port();
  // The child writes one byte here once it listens, so the parent does not probe a port that is
  // still closed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Made before the fork: the child of a threaded program may not allocate.
  const std::string answer = bridge_answer(R"({"pid":1})");
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change its gid.
    // _exit ends the child without running the test program's exit handlers.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) _exit(3);
    (void)!write(ready[1], "x", 1);
    for (;;) {
      const int conn = accept(fd, nullptr, nullptr);
      // The answer below goes out without reading the request, and it carries a valid header and
      // pid, so nothing in it could give the listener away.
      if (conn < 0) continue;
      (void)!write(conn, answer.data(), answer.size());
      close(conn);
    }
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 and the
  // test fail; otherwise the read would wait forever.
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // The socket's owner outweighs the answer: by its text alone judge_probe_answer would call it
  // answered with pid 1.
  EXPECT_EQ(probe_bridge(port).kind, Kind::foreign);
  const auto asked = ask_bridge_on(port, "GET", "/local/parear", 2);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error(), "the bridge does not answer on port " + std::to_string(port) +
                               ": the port is held by another user's program");
  // The child loops without end, so it has to be killed; waitpid then collects it and leaves no
  // zombie.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(AskBridge, SendsTheRequestAndGivesTheBody) {
  // This answer lacks the bridge's header and its body is still handed over: that header matters
  // to the probe, not to ask_bridge.
  BridgeStandIn bridge({BridgeStep::respond(test::http_response(200, R"([{"id":"a"}])"))});
  test::TempEnv env;
  // ask_bridge finds its port through the environment, whereas ask_bridge_on takes it as an
  // argument.
  env.set("NUBIX_PONTE_PORTA", std::to_string(bridge.port()));
  const auto body = ask_bridge("POST", "/local/abrir?sessao=x", 2);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, R"([{"id":"a"}])");
  EXPECT_EQ(bridge.requests().at(0), "POST /local/abrir?sessao=x HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
}

TEST(AskBridge, FailureTexts) {
  {
    BridgeStandIn bridge({BridgeStep::respond(test::http_response(404, "{}"))});
    EXPECT_EQ(ask_bridge_on(bridge.port(), "GET", "/local/parear", 2).error(), "the bridge answered 404 to /local/parear");
  }
  {
    BridgeStandIn bridge({BridgeStep::respond("garbage")});
    // "garbage" has no status line to read, so the place of the code stays empty and two blanks
    // stand in the text.
    EXPECT_EQ(ask_bridge_on(bridge.port(), "GET", "/local/trabalho", 2).error(), "the bridge answered  to /local/trabalho");
  }
  {
    BridgeStandIn bridge({BridgeStep::stall()});
    // The system's text for EAGAIN, which a socket read gives when its receive timeout runs out.
    EXPECT_EQ(ask_bridge_on(bridge.port(), "GET", "/local/parear", 1).error(),
              "reading the bridge's answer to /local/parear: Resource temporarily unavailable");
  }
  const std::uint16_t port = bridge_test::free_port();
  EXPECT_EQ(ask_bridge_on(port, "GET", "/local/parear", 2).error(),
            "the bridge does not answer on port " + std::to_string(port) + ": Connection refused");
}

// The cap counts the whole answer, head included. The head is 19 bytes, so a body of 262125 makes
// exactly 262144 and passes.
TEST(AskBridge, AnswerCapIs256KiB) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  {
    BridgeStandIn bridge({BridgeStep::respond(head + std::string(262144 - head.size(), 'a'))});
    const auto body = ask_bridge_on(bridge.port(), "GET", "/local/trabalho", 2);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(body->size(), 262144 - head.size());
  }
  {
    // One byte more is an error; the body is not cut to fit.
    BridgeStandIn bridge({BridgeStep::respond(head + std::string(262145 - head.size(), 'a'))});
    EXPECT_EQ(ask_bridge_on(bridge.port(), "GET", "/local/trabalho", 2).error(),
              "the bridge's answer to /local/trabalho passed 256 KB");
  }
}

}  // namespace
