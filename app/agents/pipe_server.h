#pragma once
// The per-user hook pipe: a Unix socket on which every nubix-hook run delivers one HookEvent line.
// Each connection carries one event; a "PermissionRequest" keeps its connection open until the
// island or the phone answers (see pending.h), and the answer goes back as one line.
// Only clients running under our own uid are served; the socket is 0600 in a 0700 folder.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/json.h"

namespace asio = boost::asio;

class HookPipeServer;

// Starts the listener on io, which one thread runs (the runtime's serial_io in the program): a
// connection is read and handled on the thread that accepts it. On failure logs
// "cannot open the relay pipe: {}" and returns null; nothing is served then.
// path defaults to platform::hook_pipe_path().
std::shared_ptr<HookPipeServer> serve_hook_pipe(asio::io_context& io, std::string path = {});

class HookPipeServer : public std::enable_shared_from_this<HookPipeServer> {
 public:
  virtual ~HookPipeServer() = default;
  // Stops accepting and removes the socket file. Connections in progress run to their end.
  virtual void stop() = 0;
  virtual const std::string& path() const = 0;
  // Connections being served right now.
  virtual size_t live_connections() const = 0;
};

// One line as the server takes it (the bytes before the first "\n", at most 1,048,576 of them):
// the event object, or nothing. A line that is not JSON or not an object is dropped silently; one
// that breaks a limit (too long, nested deeper than 128 levels) comes back with the reason, which
// the server logs once as "hook line refused: {}".
struct HookLine {
  std::optional<Json> event;
  std::string refusal;
  std::string name;  // "hook_event_name" when it is a text, else empty
};
HookLine read_hook_line(std::string_view line);

// What every event gets, in this order: the session host (session_hosts.h), the recap
// tally and, for "UserPromptSubmit" and "SessionStart", "recap-check" to the island. For any event
// but "PermissionRequest" also the log line "hook {}" (never for "StatusLine") and the "hook" emit.
void handle_hook_event(uint32_t client_pid, const Json& event, const std::string& name);

// Timing of a permission wait; the acknowledgement phase is 0.8 s in the program.
struct PermissionTiming {
  int ack_millis = 800;
  // When set, replaces the answer-phase wait computed from `nubix_wait_s` (tests only).
  int answer_millis_override = 0;
};
void set_permission_timing(PermissionTiming timing);

// How long a connection has from its acceptance to send its whole line: 3 s in the program (tests
// that send a mebibyte on a loaded machine give it longer).
void set_line_time(std::chrono::milliseconds time);
