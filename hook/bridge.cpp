#include "hook/bridge.h"

#include <array>
#include <cctype>

#include "platform/env.h"
#include "platform/loopback_tcp.h"

namespace hook {

namespace {

using std::chrono::milliseconds;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Hexadecimal chunk size with an optional leading "+"; nothing for anything else.
std::optional<std::size_t> parse_hex(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : s) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    if (value > (SIZE_MAX >> 4)) return std::nullopt;
    value = value * 16 + static_cast<std::size_t>(digit);
  }
  return value;
}

std::optional<std::string> dechunk(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos || body.size() - pos < 2) return std::nullopt;
    std::string_view size_line = body.substr(pos, crlf - pos);
    if (!is_valid_utf8(size_line)) return std::nullopt;
    if (const auto semi = size_line.find(';'); semi != std::string_view::npos) size_line = size_line.substr(0, semi);
    const auto size = parse_hex(trim_unicode(size_line));
    if (!size) return std::nullopt;
    if (*size == 0) return out;
    const std::size_t data = crlf + 2;
    if (body.size() - data < *size || body.size() - data - *size < 2) return std::nullopt;
    out.append(body.substr(data, *size));
    pos = data + *size + 2;
  }
}

// The first `n` Unicode scalar values of a valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

bool is_answer(const Json& body) {
  if (!body.is_object()) return false;
  if (body.contains("hookSpecificOutput") || body.contains("decision")) return true;
  const auto cont = body.find("continue");
  return cont != body.end() && cont->is_boolean() && !cont->get<bool>();
}

milliseconds time_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return left.count() < 1 ? milliseconds(1) : left;
}

bool logs_stalls(std::string_view raw_event) {
  return raw_event == "PermissionRequest" || raw_event == "PreToolUse" || raw_event == "PostToolUse" ||
         raw_event == "PostToolUseFailure" || raw_event == "UserPromptSubmit" || raw_event == "Stop";
}

BridgeOutcome failed(BridgeFailure failure) { return {BridgeOutcome::Kind::Failed, {}, failure}; }
BridgeOutcome silent() { return {BridgeOutcome::Kind::Silent, {}, {}}; }

}  // namespace

std::uint16_t parse_bridge_port(const std::optional<std::string>& value) {
  if (!value) return kDefaultBridgePort;
  std::string_view s = trim_unicode(*value);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefaultBridgePort;
  unsigned value_read = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return kDefaultBridgePort;
    value_read = value_read * 10 + static_cast<unsigned>(c - '0');
    if (value_read > 65535) return kDefaultBridgePort;
  }
  if (value_read == 0) return kDefaultBridgePort;
  return static_cast<std::uint16_t>(value_read);
}

std::uint16_t bridge_port() {
  // The former name's variable counts only when the new one is absent (or not text): a set but
  // invalid NUBIX_PONTE_PORTA gives the default, like the main program's reading.
  auto value = platform::env_var_raw("NUBIX_PONTE_PORTA");
  if (value && !is_valid_utf8(*value)) value.reset();
  if (!value) {
    value = platform::env_var_raw("BRAVIK_PONTE_PORTA");
    if (value && !is_valid_utf8(*value)) value.reset();
  }
  return parse_bridge_port(value);
}

bool is_bridge_event(std::string_view e) {
  static constexpr std::array<std::string_view, 12> kEvents{
      "SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse",  "PostToolUse", "PostToolUseFailure",
      "PermissionRequest", "Notification", "Stop", "StopFailure", "PreCompact", "PostCompact"};
  for (const auto name : kEvents)
    if (name == e) return true;
  return false;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string bridge_request_head(const BridgeRequest& request) {
  return "POST /hook?evento=" + percent_encode(request.event) + "&conta=" + percent_encode(request.account) +
         "&de=bravik-hook HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(request.port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
}

BridgeResponse read_bridge_response(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return {std::nullopt, "resposta da ponte sem cabeçalho HTTP"};
  const std::string head = utf8_lossy(bytes.substr(0, end));
  std::string_view body = bytes.substr(end + 4);

  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos <= head.size();) {
    std::size_t nl = head.find('\n', pos);
    if (nl == std::string::npos) nl = head.size();
    std::string_view line(head.data() + pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }

  std::string code = "?";
  if (!lines.empty()) {
    std::vector<std::string_view> words;
    std::string_view first = lines[0];
    std::size_t i = 0;
    while (i < first.size() && words.size() < 2) {
      while (i < first.size() && std::isspace(static_cast<unsigned char>(first[i]))) ++i;
      const std::size_t start = i;
      while (i < first.size() && !std::isspace(static_cast<unsigned char>(first[i]))) ++i;
      if (i > start) words.emplace_back(first.substr(start, i - start));
    }
    if (words.size() >= 2) code = std::string(words[1]);
  }
  if (code != "200") return {std::nullopt, "ponte respondeu " + code + ": " + first_scalars(utf8_lossy(body), 300)};

  bool chunked = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (lower_ascii(trim_unicode(lines[i].substr(0, colon))) == "transfer-encoding" &&
        lower_ascii(trim_unicode(lines[i].substr(colon + 1))).find("chunked") != std::string::npos)
      chunked = true;
  }
  std::string decoded;
  if (chunked) {
    auto data = dechunk(body);
    if (!data) return {std::nullopt, "resposta da ponte cortada no meio"};
    decoded = std::move(*data);
    body = decoded;
  }
  const auto parsed = parse_json_explained(body);
  if (!parsed.value) return {std::nullopt, "resposta da ponte não é JSON: " + parsed.error};
  if (!is_answer(*parsed.value)) return {};
  return {write_compact(*parsed.value), std::nullopt};
}

BridgeOutcome post_to_bridge(const BridgeRequest& request, const BridgeTimings& timings, Clock::time_point deadline,
                             const BridgeLogContext& log, const SignalChannel::Sender& signal) {
  if (!platform::loopback_listener_is_ours(request.port)) {
    signal.send(true);
    return failed(BridgeFailure::NotRunning);
  }
  const auto connect_limit = std::min(timings.connect_cap, time_left(deadline));
  auto connection = platform::LoopbackTcp::connect(request.port, connect_limit);
  if (!connection) {
    signal.send(true);
    return failed(connection.error() == platform::LoopbackTcp::ConnectError::TimedOut ? BridgeFailure::NoAnswer
                                                                                      : BridgeFailure::NotRunning);
  }
  if (request.bridge_folder) refresh_seen_mark(*request.bridge_folder);
  connection->set_no_delay();
  const auto stalled = [&] {
    if (logs_stalls(request.event))
      log_hook_error(log, BridgeLogMessage::said("sem resposta em " +
                                                 std::to_string(bridge_timeout_for(timings, request.event).count()) +
                                                 " ms"));
    return silent();
  };
  if (!connection->send_all(bridge_request_head(request) + request.body, time_left(deadline))) {
    // A send still waiting at the deadline is a bridge that did not take the request in time (the
    // ownership check and the connect may have used the whole budget on a busy machine), not one
    // that closed the connection.
    if (Clock::now() >= deadline) return stalled();
    return failed(BridgeFailure::Closed);
  }

  std::string received;
  char chunk[4096];
  for (;;) {
    if (Clock::now() >= deadline) break;
    const auto got = connection->receive(chunk, sizeof chunk, time_left(deadline));
    if (got.status == platform::LoopbackTcp::ReceiveStatus::Data) {
      received.append(chunk, got.size);
      if (received.size() > kBridgeResponseLimit) {
        log_hook_error(log, BridgeLogMessage::said("resposta da ponte com mais de 256 KB"));
        return silent();
      }
      continue;
    }
    if (got.status == platform::LoopbackTcp::ReceiveStatus::TimedOut) break;
    if (got.status == platform::LoopbackTcp::ReceiveStatus::Error) return failed(BridgeFailure::Closed);
    // End of stream.
    if (received.empty()) return failed(BridgeFailure::Closed);
    const BridgeResponse response = read_bridge_response(received);
    if (response.error) {
      log_hook_error(log, BridgeLogMessage::said(*response.error));
      return silent();
    }
    if (response.answer) return {BridgeOutcome::Kind::Answered, *response.answer, {}};
    return silent();
  }
  return stalled();
}

}  // namespace hook
