#pragma once
// A loopback Messages API that answers requests from a script, one scripted answer per request in
// order (a 500 once the script is used up), and keeps every request body for the checks.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/foundation/json.h"
#include "tests/support/raw_http_server.h"
#include "tests/voice/fake_model_server.h"

namespace test {

inline Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }
inline Json tool_use_block(const std::string& id, const std::string& name, const Json& input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}
// A 200 answer with this content and stop reason.
inline std::string claude_reply(const Json& content, const std::string& stop = "end_turn") {
  return http_answer(200, Json{{"content", content}, {"stop_reason", stop}}.dump());
}

class MessagesScript {
 public:
  MessagesScript() : server_([this](const std::string&) { return next(); }) {}

  void script(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::string url(const std::string& path = "/") const { return server_.url(path); }
  size_t count() const { return server_.requests().size(); }
  // Every request's body as JSON, oldest first.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const std::string& r : server_.requests()) {
      const size_t end = r.find("\r\n\r\n");
      out.push_back(end == std::string::npos ? Json() : Json::parse(r.substr(end + 4), nullptr, false));
    }
    return out;
  }
  // When the last answer went out (a request is answered as soon as it is read).
  std::chrono::steady_clock::time_point last_sent() const { return server_.last_sent(); }
  Json last_body() const {
    const auto all = bodies();
    return all.empty() ? Json() : all.back();
  }

 private:
  std::string next() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return http_answer(500, R"({"error":{"message":"nothing scripted"}})");
    std::string out = std::move(answers_.front());
    answers_.pop_front();
    return out;
  }

  std::mutex mutex_;
  std::deque<std::string> answers_;
  RawHttpServer server_;
};

}  // namespace test
