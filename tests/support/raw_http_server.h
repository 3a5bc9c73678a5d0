#pragma once
// A loopback TCP server for client tests: for each connection it reads the request head (and a body
// of Content-Length bytes), asks `respond` for the raw bytes to send back, sends them and closes.
// Raw bytes let a test send chunked bodies, wrong lengths or a connection dropped mid-body.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class RawHttpServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;
  explicit RawHttpServer(Responder respond);
  ~RawHttpServer();

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<std::string> requests() const;

 private:
  void serve();
  Responder respond_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace test
