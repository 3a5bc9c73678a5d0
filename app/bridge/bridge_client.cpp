/*
 * Sends single HTTP/1.0 requests to the bridge's loopback port and turns what comes back into a
 * body, an error text or a probe verdict. The asking and the probing path both connect, confirm
 * that the listener belongs to this user, send, and then read until the peer closes, a size limit
 * is reached or a deadline passes. The collected bytes go through the same splitting and status
 * helpers; asking then demands status 200, while probing also demands the bridge's marker header.
 * Nothing is kept between calls.
 */
#include "app/bridge/bridge_client.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/foundation/json.h"
#include "hook/bridge.h"
#include "platform/loopback_tcp.h"
#include "platform/utf8.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectLimit{500};
constexpr milliseconds kSendLimit{2000};
constexpr std::size_t kAnswerLimit = 262144;
// The size is tested before each read, so a probe can hold up to 16383 + 4096 = 20479 bytes before
// it stops and judges them.
constexpr std::size_t kProbeCollect = 16384;

struct Split {
  std::string head;
  std::string body;
};
Split split_answer(std::string_view bytes) {
  std::string text = platform::utf8_lossy(bytes);
  const auto gap = text.find("\r\n\r\n");
  // Without a blank line the whole text counts as head, so the status can still be read from a
  // cut-off answer.
  if (gap == std::string::npos) return {std::move(text), {}};
  return {text.substr(0, gap), text.substr(gap + 4)};
}

// The second white-space separated word of the first line; empty when there is none.
std::string status_word(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t i = 0;
  auto next_word = [&]() -> std::string_view {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    return line.substr(start, i - start);
  };
  (void)next_word();
  // For "HTTP/1.0 404 Not Found" the call above drops "HTTP/1.0" and this one returns "404"; a
  // one-word line leaves nothing and gives an empty string.
  return std::string(next_word());
}

std::string errno_text(int error) { return std::strerror(error); }

// Reads errno, so the caller must zero it before connecting, or a stale value from earlier work
// would be reported.
std::string connect_error_text(platform::LoopbackTcp::ConnectError error) {
  if (error == platform::LoopbackTcp::ConnectError::TimedOut) return errno_text(ETIMEDOUT);
  return errno_text(errno != 0 ? errno : ECONNREFUSED);
}

}  // namespace

std::uint16_t bridge_port() { return hook::bridge_port(); }

std::expected<std::string, std::string> ask_bridge(std::string_view method, std::string_view path,
                                                   unsigned deadline_secs) {
  return ask_bridge_on(bridge_port(), method, path, deadline_secs);
}

std::expected<std::string, std::string> ask_bridge_on(std::uint16_t port, std::string_view method,
                                                      std::string_view path, unsigned deadline_secs) {
  const std::string where = std::to_string(port);
  errno = 0;
  auto conn = platform::LoopbackTcp::connect(port, kConnectLimit);
  if (!conn) return std::unexpected("the bridge does not answer on port " + where + ": " + connect_error_text(conn.error()));
  if (!platform::loopback_listener_is_ours(port))
    return std::unexpected("the bridge does not answer on port " + where + ": the port is held by another user's program");
  // The clock starts after the connect: with 5 s given, connecting may add up to 0.5 s, while
  // sending and all reads share the 5 s.
  const auto deadline = Clock::now() + std::chrono::seconds(deadline_secs);
  // The read loop below ends on the peer's close, which HTTP/1.0 without keep-alive brings after
  // the answer.
  const std::string request = std::string(method) + " " + std::string(path) +
                              " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  errno = 0;
  if (!conn->send_all(request, kSendLimit))
    return std::unexpected("could not ask the bridge " + std::string(path) + ": " + errno_text(errno != 0 ? errno : ETIMEDOUT));

  std::string bytes;
  std::vector<char> buffer(8192);
  for (;;) {
    // Recomputed on each pass, so an answer that trickles in cannot stretch the total wait.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected("the bridge took more than " + std::to_string(deadline_secs) + " s to answer " + std::string(path));
    const auto got = conn->receive(buffer.data(), buffer.size(), left);
    using Status = platform::LoopbackTcp::ReceiveStatus;
    if (got.status == Status::End) break;
    if (got.status == Status::TimedOut)
      return std::unexpected("reading the bridge's answer to " + std::string(path) + ": " + errno_text(EAGAIN));
    if (got.status == Status::Error)
      return std::unexpected("reading the bridge's answer to " + std::string(path) + ": " + errno_text(got.error));
    bytes.append(buffer.data(), got.size);
    if (bytes.size() > kAnswerLimit) return std::unexpected("the bridge's answer to " + std::string(path) + " passed 256 KB");
  }
  auto answer = split_answer(bytes);
  const std::string status = status_word(answer.head);
  if (status != "200") return std::unexpected("the bridge answered " + status + " to " + std::string(path));
  return std::move(answer.body);
}

ProbeOutcome judge_probe_answer(std::string_view bytes) {
  const auto answer = split_answer(bytes);
  bool marked = false;
  std::size_t at = answer.head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t start = at + 2;
    const std::size_t end = answer.head.find("\r\n", start);
    // The last header line has no line break of its own, because the split cut the head there.
    std::string line = answer.head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the header's presence counts; its value is not looked at.
    if (line.size() >= 15 && line.starts_with("x-bravik-ponte:")) marked = true;
    at = end;
  }
  if (!marked || status_word(answer.head) != "200") return {ProbeOutcome::Kind::foreign, {}};
  // Parsing without exceptions yields a non-object for bad JSON, which ends as answered without a
  // pid.
  const Json body = Json::parse(answer.body, nullptr, false);
  if (body.is_object()) {
    const auto pid = body.find("pid");
    if (pid != body.end() && pid->is_number_unsigned()) {
      const auto value = pid->get<std::uint64_t>();
      // The range is checked before narrowing: 4294967296 would otherwise become pid 0.
      if (value >= 1 && value <= 4294967295ULL) return {ProbeOutcome::Kind::answered, static_cast<std::uint32_t>(value)};
    }
  }
  return {ProbeOutcome::Kind::answered, {}};
}

ProbeOutcome probe_bridge(std::uint16_t port) {
  auto conn = platform::LoopbackTcp::connect(port, kConnectLimit);
  if (!conn) return {ProbeOutcome::Kind::free, {}};
  // A listener of another user is never taken for the bridge: it is someone else's program.
  if (!platform::loopback_listener_is_ours(port)) return {ProbeOutcome::Kind::foreign, {}};
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  if (!conn->send_all(kProbeRequest, kSendLimit)) return {ProbeOutcome::Kind::foreign, {}};
  std::string bytes;
  std::vector<char> buffer(4096);
  bool timed_out = false;
  while (bytes.size() < kProbeCollect) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const auto got = conn->receive(buffer.data(), buffer.size(), left);
    using Status = platform::LoopbackTcp::ReceiveStatus;
    if (got.status == Status::TimedOut) {
      timed_out = true;
      break;
    }
    // A close or a read error ends the collecting, and whatever arrived is judged; no bytes at all
    // then lacks the marker and counts as foreign.
    if (got.status != Status::Data) break;
    bytes.append(buffer.data(), got.size);
  }
  // Silent needs a timeout with nothing received. If the head came but the body did not, the
  // answer is still judged.
  if (timed_out && bytes.empty()) return {ProbeOutcome::Kind::silent, {}};
  return judge_probe_answer(bytes);
}
