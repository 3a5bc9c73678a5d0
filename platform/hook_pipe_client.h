#pragma once
// Client end of the per-user hook pipe (on Windows a named-pipe client that checked the serving
// process's user). One connection carries one line to the main program and, for a permission
// request, one answer back. Nothing is written before the server is known to run under our uid.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A server busy with a full accept queue is retried this often, until the deadline.
inline constexpr std::chrono::milliseconds kHookPipeBusyRetry{15};
inline constexpr std::chrono::milliseconds kHookPipeConnectDeadline{300};

class HookPipeConnection {
 public:
  explicit HookPipeConnection(int fd) : fd_(fd) {}
  HookPipeConnection(HookPipeConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HookPipeConnection& operator=(HookPipeConnection&&) = delete;
  HookPipeConnection(const HookPipeConnection&) = delete;
  ~HookPipeConnection();

  // Writes all bytes; false when the server went away or the deadline passed first.
  bool write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  // Reads chunks of up to 1,024 bytes until the bytes read hold a "\n", the server closes or a
  // read fails; returns everything read, or nothing when the deadline passed first.
  std::optional<std::string> read_reply(std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
};

// Connects to hook_pipe_path(). No server (no socket, nobody listening) gives nothing at once; a
// full accept queue is retried every kHookPipeBusyRetry until kHookPipeConnectDeadline (or the
// caller's deadline, when that comes first); a server that does not run under our own uid
// (SO_PEERCRED) is refused. The connection's socket is non-blocking: its reads and writes wait in
// poll, up to their deadlines.
std::optional<HookPipeConnection> connect_hook_pipe(std::chrono::steady_clock::time_point deadline);

}  // namespace platform
