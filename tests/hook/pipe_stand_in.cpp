/*
 * Serves a Unix socket on its own thread, one client at a time, and keeps what they sent for the
 * test to read. The constructor listens before it starts the thread, so clients can connect once
 * it returns. `serve` hands finished input to `received` and `wait_for` under `mutex_`; a byte in
 * the stop pipe ends it.
 */
#include "tests/hook/pipe_stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/hook_pipe.h"

namespace test {

PipeStandIn::PipeStandIn(PipeBehaviour behaviour, std::optional<std::string> path, int backlog)
    : behaviour_(std::move(behaviour)), path_(path.value_or(platform::hook_pipe_path())) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  // A socket file left by an earlier run would make `bind` fail.
  unlink(path_.c_str());
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, backlog) != 0)
    throw std::runtime_error("pipe stand-in cannot listen at " + path_ + ": " + std::strerror(errno));
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

PipeStandIn::~PipeStandIn() {
  (void)!write(stop_pipe_[1], "x", 1);
  // Joined before the descriptors close, because the thread still polls them.
  thread_.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  unlink(path_.c_str());
}

void PipeStandIn::serve() {
  for (;;) {
    if (behaviour_.accept_delay.count() > 0) {
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      // Waiting on the stop pipe rather than sleeping lets the destructor cut a long delay short.
      if (poll(&stop, 1, static_cast<int>(behaviour_.accept_delay.count())) > 0) return;
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string got;
    char buf[4096];
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (const auto nl = got.find('\n'); nl != std::string::npos) got.resize(nl + 1);
    if (behaviour_.hold.count() > 0) std::this_thread::sleep_for(behaviour_.hold);
    // Without MSG_NOSIGNAL a client that has already gone would end the test process with SIGPIPE.
    if (behaviour_.reply) (void)!send(fd, behaviour_.reply->data(), behaviour_.reply->size(), MSG_NOSIGNAL);
    close(fd);
    {
      // Recorded after the reply and the close, so a client can have its answer before its line is
      // listed: call `wait_for` before `received`.
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(got));
    }
    cv_.notify_all();
  }
}

std::vector<std::string> PipeStandIn::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

bool PipeStandIn::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

}  // namespace test
