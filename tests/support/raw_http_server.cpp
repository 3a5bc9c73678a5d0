/*
 * Answers connections one at a time on a background thread. start() binds and listens before it
 * launches serve(), which reads a request, stores it, asks respond_ for the pieces and sends them
 * in order. The accessors run on the test's thread and share requests_ and last_sent_ with serve()
 * under mutex_. A request is stored before its answer is made, so a client that has its answer
 * will find the request in requests().
 */
#include "tests/support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace test {

RawHttpServer::RawHttpServer(Responder respond)
    : respond_([respond = std::move(respond)](const std::string& request) {
        // A plain answer becomes one piece with no pause, so serve() has a single form to handle.
        return std::vector<Piece>{{respond(request), std::chrono::milliseconds(0)}};
      }) {
  start();
}

RawHttpServer::RawHttpServer(PiecesResponder respond) : respond_(std::move(respond)) { start(); }

RawHttpServer::RawHttpServer(int port, Responder respond)
    : respond_([respond = std::move(respond)](const std::string& request) {
        return std::vector<Piece>{{respond(request), std::chrono::milliseconds(0)}};
      }) {
  start(port);
}

void RawHttpServer::start(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("RawHttpServer: bind/listen failed");
  // With port 0 the kernel picks a free port at bind, so the real number has to be read back for
  // url() and port().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  // stop_ is set before the join, or serve() would keep looping. The descriptor is closed after
  // the join, so the thread can't poll a number that was closed or reused.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string RawHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string RawHttpServer::last_request() const {
  std::lock_guard lock(mutex_);
  return requests_.empty() ? std::string() : requests_.back();
}

std::string RawHttpServer::last_head() const {
  const std::string r = last_request();
  // Without a blank line find() gives npos, and substr then returns the whole request.
  return r.substr(0, r.find("\r\n\r\n"));
}

std::string RawHttpServer::last_body() const {
  const std::string r = last_request();
  const size_t at = r.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : r.substr(at + 4);
}

std::chrono::steady_clock::time_point RawHttpServer::last_sent() const {
  std::lock_guard lock(mutex_);
  return last_sent_;
}

void RawHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit bounds how long an idle server takes to see stop_.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string req;
    char buf[4096];
    // npos means the head is not complete yet, so the total size is still unknown.
    size_t need = std::string::npos;
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      const size_t head_end = req.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      if (need == std::string::npos) {
        size_t body_len = 0;
        const size_t cl = req.find("Content-Length:");
        // 15 is the length of "Content-Length:", and strtoul skips the space after it. With
        // head_end at 60 and a length of 5, need is 60 + 4 + 5 = 69 bytes.
        if (cl != std::string::npos && cl < head_end) body_len = std::strtoul(req.c_str() + cl + 15, nullptr, 10);
        need = head_end + 4 + body_len;
      }
      if (req.size() >= need) break;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    bool sent = true;
    const std::vector<Piece> pieces = respond_(req);
    for (size_t i = 0; i < pieces.size() && sent; ++i) {
      const Piece& piece = pieces[i];
      if (piece.pause.count() > 0) std::this_thread::sleep_for(piece.pause);
      // The time is taken after the pause but before the send, so the client can't receive the
      // final piece earlier than last_sent_.
      if (i + 1 == pieces.size()) {
        std::lock_guard lock(mutex_);
        last_sent_ = std::chrono::steady_clock::now();
      }
      size_t off = 0;
      while (off < piece.bytes.size()) {
        // send() may take part of the bytes, hence the offset. MSG_NOSIGNAL makes a closed peer an
        // error here instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, piece.bytes.data() + off, piece.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          sent = false;
          break;
        }
        off += static_cast<size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace test
