#pragma once
// A loopback TCP server for client tests: for each connection it reads the request head (and a body
// of Content-Length bytes), asks `respond` for the raw bytes to send back, sends them and closes.
// Raw bytes let a test send chunked bodies, wrong lengths or a connection dropped mid-body. A server
// made with a PiecesResponder sends its answer in pieces, each after its own pause, as a slow
// server streaming an answer would.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class RawHttpServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0};  // before these bytes are sent
  };
  using PiecesResponder = std::function<std::vector<Piece>(const std::string& request)>;
  explicit RawHttpServer(Responder respond);
  explicit RawHttpServer(PiecesResponder respond);
  // On a fixed loopback port (a peer whose port is not configurable); throws when it is taken.
  RawHttpServer(int port, Responder respond);
  ~RawHttpServer();

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<std::string> requests() const;
  // The newest request whole, its head (up to the blank line) and its body; "" before any request.
  std::string last_request() const;
  std::string last_head() const;
  std::string last_body() const;
  // When the last answer's final piece went to the socket (the clock's epoch before any answer).
  std::chrono::steady_clock::time_point last_sent() const;

 private:
  void serve();
  void start(int port = 0);
  PiecesResponder respond_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::chrono::steady_clock::time_point last_sent_{};
};

}  // namespace test
