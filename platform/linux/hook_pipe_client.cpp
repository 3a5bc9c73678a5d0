/*
 * Connects to the hook socket and exchanges bytes over it without blocking past a deadline.
 * Connecting retries while the server is busy, then checks the peer's user before handing out the
 * connection. Writing and reading try the call first and wait in poll when the socket isn't ready,
 * so the deadline is looked at just in those waits.
 */
#include "platform/hook_pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/hook_pipe.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for fd to be ready for events; false once the deadline has passed.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.3 ms left still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap of one day keeps the value within poll's int; a longer wait goes round the loop
    // again.
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000LL)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One non-blocking connect attempt. Returns the fd, -1 to give up, or -2 when the server is busy.
int try_connect(const sockaddr_un& addr, Clock::time_point deadline) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  const int err = errno;
  // On a Unix socket this means the listener's queue is full, which can pass, so the caller may
  // retry with a new socket.
  if (err == EAGAIN) {
    close(fd);
    return -2;
  }
  if (err != EINPROGRESS) {
    close(fd);
    return -1;
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // POLLOUT also comes when the connect has failed; SO_ERROR holds the actual result.
  if (!wait_ready(fd, POLLOUT, deadline) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 ||
      so_error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HookPipeConnection::~HookPipeConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HookPipeConnection::write_all(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> HookPipeConnection::read_reply(Clock::time_point deadline) {
  std::string buffer;
  char chunk[1024];
  while (buffer.find('\n') == std::string::npos) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd_, POLLIN, deadline)) return std::nullopt;
      continue;
    }
    // End of stream or a receive error returns what has arrived so far, so the reply may be empty
    // or lack its newline.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return buffer;
}

std::optional<HookPipeConnection> connect_hook_pipe(Clock::time_point until) {
  const auto deadline = std::min(until, Clock::now() + kHookPipeConnectDeadline);
  const std::string path = hook_pipe_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >= and the size() + 1 copied below.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int fd = -1;
  for (;;) {
    fd = try_connect(addr, deadline);
    if (fd == -1) return std::nullopt;
    if (fd >= 0) break;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(kHookPipeBusyRetry, deadline - now));
  }
  HookPipeConnection connection(fd);
  const auto peer = peer_credentials(fd);
  // On refusal the connection object goes out of scope and closes the fd.
  if (!peer || !is_own_user(*peer)) return std::nullopt;
  return connection;
}

}  // namespace platform
