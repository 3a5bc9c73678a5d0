/*
 * Checks by value the text handling around the bridge and the status line: what goes into a
 * request, what is read out of a reply, and how log lines are worded. Inputs are literals and
 * fixed time points, and no test here opens a connection itself. The tests share no state, so
 * their order does not matter. Expected texts are whole strings, save where a parser words part of
 * the message or a long text is cut.
 */
#include <gtest/gtest.h>

#include "hook/bridge.h"
#include "hook/status_line.h"
#include "platform/loopback_tcp.h"

namespace hook {
namespace {

TEST(PercentEncode, KeepsUnreservedBytesOnly) {
  EXPECT_EQ(percent_encode("work acct"), "work%20acct");
  // Encoding goes byte by byte: ã is the two UTF-8 bytes C3 A3, so it gives two escapes with
  // upper-case hex digits. In the literal, the o after \xA3 is no hex digit and so ends the
  // escape.
  EXPECT_EQ(percent_encode("Jo\xC3\xA3o"), "Jo%C3%A3o");
  EXPECT_EQ(percent_encode("a-b.c_d~Z9"), "a-b.c_d~Z9");
  EXPECT_EQ(percent_encode("a/b&c=d?+%"), "a%2Fb%26c%3Dd%3F%2B%25");
}

TEST(BridgeRequestHead, IsExact) {
  BridgeRequest r{.account = "my acct", .event = "PreToolUse", .body = "{\"a\":1}", .port = 4000};
  // Content-Length is the byte count of the body, 7 for {"a":1}, and the body itself is not part
  // of the head. The space in the account must be encoded, as a bare one would split the request
  // line.
  EXPECT_EQ(bridge_request_head(r),
            "POST /hook?evento=PreToolUse&conta=my%20acct&de=bravik-hook HTTP/1.0\r\nHost: 127.0.0.1:4000\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n");
}

TEST(BridgePort, DecimalPortOrTheDefault) {
  using O = std::optional<std::string>;
  struct Case {
    O value;
    std::uint16_t port;
  };
  // Blanks around the number, one leading plus and leading zeros are accepted; 00080 is decimal
  // 80. Valid values run from 1 to 65535, so 0, 65536 and a number too long for 64 bits give the
  // default 23340 instead of wrapping round.
  const Case cases[] = {
      {" 4000 ", 4000}, {"+8080", 8080}, {"0", 23340},   {"65536", 23340}, {"-1", 23340},      {"80a", 23340},
      {"", 23340},      {O{}, 23340},    {"+", 23340},   {"65535", 65535}, {"00080", 80},      {"\t7\n", 7},
      {"++1", 23340},   {"1 2", 23340},  {"99999999999999999999", 23340},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bridge_port(c.value), c.port) << c.value.value_or("<unset>");
}

TEST(ReadBridgeResponse, AnswersErrorsAndSilence) {
  // In these cases answer and error exclude each other; neither is set when the bridge replied
  // properly but decided nothing, as with "continue":true.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> answer;
    std::optional<std::string> error;
  };
  const std::string long_body(400, 'z');
  // Chunk sizes are hexadecimal: 5 covers {"dec and +c, its extension ignored, the 12 bytes
  // ision":"ok"}, which join into one JSON text. In the last case the size 9 takes in exactly what
  // is left, from {} through the closing 0 chunk, so no end marker remains and the reply counts as
  // cut. A 204 is reported as an error although it is a success status.
  const Case cases[] = {
      {"decision with reason, sorted", "HTTP/1.0 200 OK\r\nX: y\r\n\r\n{\"reason\":\"r\",\"decision\":\"block\"}",
       R"({"decision":"block","reason":"r"})", std::nullopt},
      {"hookSpecificOutput", "HTTP/1.1 200 OK\r\n\r\n{\"hookSpecificOutput\":null}", R"({"hookSpecificOutput":null})", std::nullopt},
      {"continue false", "HTTP/1.0 200 OK\r\n\r\n{\"continue\":false}", R"({"continue":false})", std::nullopt},
      {"continue true", "HTTP/1.0 200 OK\r\n\r\n{\"continue\":true}", std::nullopt, std::nullopt},
      {"no answer members", "HTTP/1.0 200 OK\r\n\r\n{\"ok\":1}", std::nullopt, std::nullopt},
      {"array", "HTTP/1.0 200 OK\r\n\r\n[1]", std::nullopt, std::nullopt},
      {"204 empty", "HTTP/1.0 204 No Content\r\n\r\n", std::nullopt, "ponte respondeu 204: "},
      {"500 with a long body", "HTTP/1.0 500 X\r\n\r\n" + long_body, std::nullopt, "ponte respondeu 500: " + std::string(300, 'z')},
      {"no status word", "HTTP/1.0\r\n\r\n{}", std::nullopt, "ponte respondeu ?: {}"},
      {"no head end", "HTTP/1.0 200 OK\r\n{}", std::nullopt, "resposta da ponte sem cabeçalho HTTP"},
      {"short", "ab", std::nullopt, "resposta da ponte sem cabeçalho HTTP"},
      {"chunk size missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\n{\"dec\r\n;x\r\n\r\n+c;ext=1\r\nision\":\"ok\"}\r\n0\r\n\r\n",
       std::nullopt, "resposta da ponte cortada no meio"},
      {"chunked, decoded", "HTTP/1.1 200 OK\r\ntransfer-encoding:  gzip, chunked \r\n\r\n5\r\n{\"dec\r\n+c;ext=1\r\nision\":\"ok\"}\r\n0\r\n\r\n",
       R"({"decision":"ok"})", std::nullopt},
      {"chunked without the zero chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", std::nullopt,
       "resposta da ponte cortada no meio"},
      {"chunk shorter than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{}\r\n0\r\n\r\n", std::nullopt,
       "resposta da ponte cortada no meio"},
  };
  for (const auto& c : cases) {
    const auto got = read_bridge_response(c.bytes);
    EXPECT_EQ(got.answer, c.answer) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
  const auto not_json = read_bridge_response("HTTP/1.0 200 OK\r\n\r\nnope");
  // Stops here when there is no error, because the next lines dereference it. The text after the
  // prefix is the parser's own, so it must merely be present.
  ASSERT_TRUE(not_json.error);
  EXPECT_TRUE(not_json.error->starts_with("resposta da ponte não é JSON: ")) << *not_json.error;
  EXPECT_GT(not_json.error->size(), std::string("resposta da ponte não é JSON: ").size());
}

TEST(LoopbackListenerUids, OnlyListenersThatReachLoopbackCount) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:5B6C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:5B6C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0200007F:5B6C 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 3 1 0000000000000000 100 0 0 10 0\n"
      "   3: 0100007F:5B6C 0100007F:D431 01 00000000:00000000 00:00000000 00000000    44        0 4 1 0000000000000000 100 0 0 10 0\n"
      "   4: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    55        0 5 1 0000000000000000 100 0 0 10 0\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:5B6C 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   7        0 6 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:5B6C 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   8        0 7 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0000000000000000FFFF00000100007F:5B6C 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   9        0 8 1 0000000000000000 100 0 0 10 0\n";
  // Port 0x5B6C = 23404: 127.0.0.1 (1000), 0.0.0.0 (0), :: (7), ::ffff:127.0.0.1 (9); not 127.0.0.2,
  // not the established connection, not ::1.
  EXPECT_EQ(platform::loopback_listener_uids(tcp, tcp6, 23404), (std::vector<unsigned>{1000, 0, 7, 9}));
  EXPECT_EQ(platform::loopback_listener_uids(tcp, "", 8080), (std::vector<unsigned>{55}));
  EXPECT_TRUE(platform::loopback_listener_uids(tcp, tcp6, 1).empty());
}

TEST(BridgeLog, TimesAndMessages) {
  using namespace std::chrono;
  EXPECT_EQ(iso_utc_millis(system_clock::time_point(milliseconds(1234))), "1970-01-01T00:00:01.234Z");
  // A time before 1970 is clamped to the epoch.
  EXPECT_EQ(iso_utc_millis(system_clock::time_point(milliseconds(-5000))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_utc_millis(system_clock::time_point(milliseconds(1798243200007))), "2026-12-26T00:00:00.007Z");
  EXPECT_EQ(render({BridgeLogMessage::Kind::NotRunning, {}}, 23340),
            "a ponte não está ligada (nada na porta 23340); o iPhone não recebe os eventos");
  EXPECT_EQ(render({BridgeLogMessage::Kind::NoAnswer, {}}, 1),
            "a ponte não aceitou a conexão a tempo (porta 1; desligada, ou o PC ocupado); o iPhone não recebe os eventos");
}

TEST(BashCandidates, GitBashPathFirstThenAbsolutePathFolders) {
  // Empty and relative PATH entries are skipped, /usr//bin is the same folder as /usr/bin, and
  // /opt/git/bin repeats the first candidate, so the six entries add just two paths.
  EXPECT_EQ(bash_candidates("/opt/git/bin/bash", "/usr/bin::relative:/bin:/usr//bin:/opt/git/bin"),
            (std::vector<std::filesystem::path>{"/opt/git/bin/bash", "/usr/bin/bash", "/bin/bash"}));
  EXPECT_EQ(bash_candidates(std::nullopt, std::nullopt), std::vector<std::filesystem::path>{});
  EXPECT_EQ(bash_candidates("", "/bin"), std::vector<std::filesystem::path>{"/bin/bash"});
}

TEST(StatusLineEvent, CarriesRateLimitsAndSession) {
  // rate_limits decides whether there is an event: an empty object still makes one, null does not.
  // A missing session_id is written as null, a number passes unchanged, and model is left out.
  EXPECT_EQ(status_line_event(R"({"rate_limits":{"five_hour":{"used_percentage":12.5}},"model":{"id":"x"}})"),
            "{\"hook_event_name\":\"StatusLine\",\"rate_limits\":{\"five_hour\":{\"used_percentage\":12.5}},\"session_id\":null}\n");
  EXPECT_EQ(status_line_event(R"({"rate_limits":{},"session_id":7})"),
            "{\"hook_event_name\":\"StatusLine\",\"rate_limits\":{},\"session_id\":7}\n");
  EXPECT_EQ(status_line_event(R"({"rate_limits":null,"session_id":"s"})"), std::nullopt);
  EXPECT_EQ(status_line_event(R"([1])"), std::nullopt);
  // The raw literal ends just inside the string value, and the appended "}} closes it. The search
  // includes the closing quote to show that nothing follows the ellipsis.
  const auto cut = status_line_event(R"({"rate_limits":{"t":")" + std::string(3000, 'x') + "\"}}");
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->find(std::string(2000, 'x') + std::string(kEllipsis) + "\""), std::string::npos);
}

}  // namespace
}  // namespace hook
