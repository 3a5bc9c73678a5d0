#pragma once
// The bridge's local HTTP client: plain HTTP/1.0 to 127.0.0.1 on the bridge port, one connection
// per call. Before a byte is sent the port must be held only by listeners of our own user, so a
// request (and what it asks the bridge to do) never reaches another user's program.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// NUBIX_PONTE_PORTA, else BRAVIK_PONTE_PORTA (only when the first is absent or not text): trimmed,
// decimal, one leading "+", 1 to 65535; anything else 23340. Read afresh on every call; the same
// rule as the hook program's.
std::uint16_t bridge_port();

// One request without a body; the answer's body when its status is 200, else an English error text
// ("the bridge does not answer on port …", "the bridge answered 404 to /local/parear", …).
// `deadline_secs` bounds the wait for the whole answer, which may hold at most 256 KiB.
std::expected<std::string, std::string> ask_bridge(std::string_view method, std::string_view path,
                                                   unsigned deadline_secs);
// The same against a given port (the supervisor reads its port once).
std::expected<std::string, std::string> ask_bridge_on(std::uint16_t port, std::string_view method,
                                                      std::string_view path, unsigned deadline_secs);

// One health probe of the port (GET /v1/saude).
struct ProbeOutcome {
  enum class Kind { answered, foreign, silent, free };
  Kind kind = Kind::free;
  std::optional<std::uint32_t> pid;  // answered: the pid the bridge gave, when valid
};
ProbeOutcome probe_bridge(std::uint16_t port);
// How an answer read by the probe is judged (the bytes collected; no bytes is not handled here).
ProbeOutcome judge_probe_answer(std::string_view bytes);

inline constexpr std::string_view kProbeRequest = "GET /v1/saude HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
