#pragma once
// A stand-in for the bridge: a real TCP listener on 127.0.0.1 that records every request and
// answers each connection as scripted (the last step repeats).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct BridgeStep {
  enum class Kind { Respond, Drop, Stall };
  Kind kind = Kind::Respond;
  std::string response;  // Respond: written whole, then the connection is closed
  static BridgeStep respond(std::string bytes) { return {Kind::Respond, std::move(bytes)}; }
  static BridgeStep drop() { return {Kind::Drop, {}}; }    // reads the request, closes without a byte
  static BridgeStep stall() { return {Kind::Stall, {}}; }  // reads the request, never answers
};

// "HTTP/1.0 200 OK" with the body and a Content-Length.
std::string http_response(int code, const std::string& body, const std::string& extra_headers = "");

class BridgeStandIn {
 public:
  explicit BridgeStandIn(std::vector<BridgeStep> script);
  ~BridgeStandIn();
  BridgeStandIn(const BridgeStandIn&) = delete;
  BridgeStandIn& operator=(const BridgeStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests();  // each whole request: head and body
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops listening: later connections are refused.
  void stop();

 private:
  void serve();
  std::vector<BridgeStep> script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<int> stalled_;
  std::thread thread_;
};

}  // namespace test
