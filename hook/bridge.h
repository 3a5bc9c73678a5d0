#pragma once
// One HTTP exchange with the local bridge (the Node.js relay to the user's phone), which can answer
// a hook event, for example with a permission decision taken on the phone. The bridge gets the
// agent's own hook JSON, not the normalised line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hook/bridge_log.h"
#include "hook/waits.h"

namespace hook {

inline constexpr std::uint16_t kDefaultBridgePort = 23340;
inline constexpr std::size_t kBridgeResponseLimit = 262144;

// The port from NUBIX_PONTE_PORTA: trimmed, decimal, one leading "+" allowed, 1..65535; unset,
// empty or anything else gives 23340.
std::uint16_t parse_bridge_port(const std::optional<std::string>& value);
// NUBIX_PONTE_PORTA, else (absent or not UTF-8) BRAVIK_PONTE_PORTA, by the rule above.
std::uint16_t bridge_port();

// The twelve raw event names that are sent to the bridge (exact, case-sensitive).
bool is_bridge_event(std::string_view raw_event);

// Each byte other than ASCII letters, digits, "-", ".", "_" and "~" becomes "%XX" (upper case).
std::string percent_encode(std::string_view text);

struct BridgeRequest {
  std::string account;
  std::string event;  // raw event name
  std::string body;   // the agent's JSON as received, without a byte-order mark
  std::uint16_t port = kDefaultBridgePort;
  bool bridge_seen_recently = false;
  std::optional<std::filesystem::path> bridge_folder;
};

// "POST /hook?evento=…&conta=…&de=bravik-hook HTTP/1.0" and its headers, up to the empty line.
std::string bridge_request_head(const BridgeRequest& request);

// What a whole HTTP/1.0 response means: an answer (a 200 whose JSON object holds
// "hookSpecificOutput", "decision" or "continue": false, re-written compact with sorted keys),
// an error text for the log, or neither.
struct BridgeResponse {
  std::optional<std::string> answer;
  std::optional<std::string> error;
};
BridgeResponse read_bridge_response(std::string_view bytes);

enum class BridgeFailure { NotRunning, NoAnswer, Closed };
struct BridgeOutcome {
  enum class Kind { Answered, Silent, Failed };
  Kind kind = Kind::Silent;
  std::string answer;                               // Answered
  BridgeFailure failure = BridgeFailure::NotRunning;  // Failed
};

// One exchange, bounded by the deadline. Problems after a response started are logged here;
// connection failures are returned for the worker to log. A failed connection also sends one
// signal, so that a pipe worker waiting for the bridge's first attempt goes on at once.
//
// The bridge is reached only when every socket listening where 127.0.0.1:port arrives belongs to
// our own uid: any local program can listen on that port, and whoever does receives the agent's
// hook data and can approve its tool calls. A listener of another user counts as no bridge at all
// (NotRunning), and nothing is sent to it.
BridgeOutcome post_to_bridge(const BridgeRequest& request, const BridgeTimings& timings, Clock::time_point deadline,
                             const BridgeLogContext& log, const SignalChannel::Sender& signal);

}  // namespace hook
