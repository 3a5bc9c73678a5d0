#pragma once
// A loopback stand-in for the model providers' APIs: it answers every request with the answer set
// last (or holds it until released) and keeps each request for the checks.
#include <condition_variable>
#include <mutex>
#include <string>

#include "app/foundation/json.h"
#include "tests/support/raw_http_server.h"

namespace test {

inline std::string http_answer(int status, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A Messages answer whose content is one text block.
inline std::string claude_text_answer(const std::string& text) {
  return http_answer(200, Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                               {"stop_reason", "end_turn"}}
                              .dump());
}

// A chat-completions answer with one choice.
inline std::string completion_answer(const std::string& text) {
  return http_answer(200, Json{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", text}}}}})}}
                              .dump());
}

class FakeModelServer {
 public:
  FakeModelServer() : server_([this](const std::string&) { return next(); }) {}

  void answer(std::string raw) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(raw);
  }
  // Requests wait until release() (a reply that must arrive after something the test does).
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }

  int port() const { return server_.port(); }
  std::string url(const std::string& path = "/") const { return server_.url(path); }
  size_t count() const { return server_.requests().size(); }
  std::string last_request() const { return server_.last_request(); }
  std::string last_head() const { return server_.last_head(); }
  Json last_body() const {
    const std::string r = server_.last_request();
    return r.find("\r\n\r\n") == std::string::npos ? Json() : Json::parse(server_.last_body(), nullptr, false);
  }

 private:
  std::string next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !held_; });
    return answer_;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::string answer_ = http_answer(500, "");
  RawHttpServer server_;
};

}  // namespace test
