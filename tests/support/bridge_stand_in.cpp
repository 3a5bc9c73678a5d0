/*
 * Serves scripted HTTP answers from a background thread, one connection at a time. For each
 * connection the thread picks a script step, reads the request, records it and only then answers,
 * closes or holds the socket, so a client that has its answer finds its request already recorded.
 * The mutex guards the recorded requests, and the condition variable wakes tests waiting for a
 * number of them. A byte in the stop pipe ends the thread.
 */
#include "tests/support/bridge_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace test {

namespace {
// Reads a whole HTTP request: the head, then Content-Length bytes of body.
std::string read_request(int fd) {
  std::string got;
  char buf[65536];
  std::size_t want = std::string::npos;
  for (;;) {
    if (want == std::string::npos) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = got.find("Content-Length: ");
        // The header name with its colon and space is 16 characters. A match beyond the head is
        // body text and is ignored; without the header the body counts as empty. A blank line at
        // 100 and a length of 20 make 124 bytes.
        if (at != std::string::npos && at < end) length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
        want = end + 4 + length;
      }
    }
    if (want != std::string::npos && got.size() >= want) return got;
    pollfd p{fd, POLLIN, 0};
    // After five seconds of silence, the partial request is returned and recorded as it is.
    if (poll(&p, 1, 5000) <= 0) return got;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}
}  // namespace

// Each extra header must bring its own CRLF, because the blank line follows directly.
std::string http_response(int code, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.0 " + std::to_string(code) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

BridgeStandIn::BridgeStandIn(std::vector<BridgeStep> script) : script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, so the system picks one and getsockname reads it back.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("bridge stand-in cannot listen");
  port_ = ntohs(addr.sin_port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

BridgeStandIn::~BridgeStandIn() {
  stop();
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  for (const int fd : stalled_) close(fd);
}

void BridgeStandIn::stop() {
  if (!thread_.joinable()) return;
  (void)!write(stop_pipe_[1], "x", 1);
  thread_.join();
  // Closed after the join, because the thread polls and accepts on this descriptor until it ends.
  close(listen_fd_);
}

void BridgeStandIn::serve() {
  std::size_t served = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const BridgeStep& step = script_.empty() ? BridgeStep{} : script_[std::min(served, script_.size() - 1)];
    ++served;
    std::string request = read_request(fd);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    cv_.notify_all();
    switch (step.kind) {
      case BridgeStep::Kind::Respond: {
        std::string_view rest = step.response;
        while (!rest.empty()) {
          // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client
          // that has gone into an error instead of a SIGPIPE that would end the test program.
          const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        close(fd);
        break;
      }
      case BridgeStep::Kind::Drop:
        close(fd);
        break;
      case BridgeStep::Kind::Stall:
        // Kept open until the destructor, so the client sees neither data nor an end, even after
        // stop().
        stalled_.push_back(fd);
        break;
    }
  }
}

std::vector<std::string> BridgeStandIn::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool BridgeStandIn::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace test
