#include "platform/hook_pipe_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/hook_pipe.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// One non-blocking connect attempt. Returns the fd, -1 to give up, or -2 when the server is busy.
int try_connect(const sockaddr_un& addr, Clock::time_point deadline) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  const int err = errno;
  if (err == EAGAIN) {
    close(fd);
    return -2;
  }
  if (err != EINPROGRESS) {
    close(fd);
    return -1;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd, POLLOUT, 0};
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HookPipeConnection::~HookPipeConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HookPipeConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string HookPipeConnection::read_reply() {
  std::string buffer;
  char chunk[1024];
  while (buffer.find('\n') == std::string::npos) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return buffer;
}

std::optional<HookPipeConnection> connect_hook_pipe() {
  const auto deadline = Clock::now() + kHookPipeConnectDeadline;
  const std::string path = hook_pipe_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int fd = -1;
  for (;;) {
    fd = try_connect(addr, deadline);
    if (fd == -1) return std::nullopt;
    if (fd >= 0) break;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kHookPipeBusyRetry);
  }
  HookPipeConnection connection(fd);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  const auto peer = peer_credentials(fd);
  if (!peer || !is_own_user(*peer)) return std::nullopt;
  return connection;
}

}  // namespace platform
