#pragma once
// A loopback stand-in for a local model server (Ollama, LM Studio, a custom one): answers by method
// and path ("POST /v1/chat/completions", "GET /v1/models"), in timed pieces when a test wants a slow
// stream, and keeps each request for the checks. A path without an answer gets 404.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/foundation/json.h"
#include "tests/support/raw_http_server.h"

namespace test {

using Piece = RawHttpServer::Piece;

// A 200 streamed answer: the pieces become the chunks of a chunked body, each after its pause.
inline std::vector<Piece> sse_answer(const std::vector<Piece>& body_pieces) {
  std::vector<Piece> out{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n",
                          std::chrono::milliseconds(0)}};
  for (const Piece& p : body_pieces) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", p.bytes.size());
    out.push_back({std::string(size) + "\r\n" + p.bytes + "\r\n", p.pause});
  }
  out.push_back({"0\r\n\r\n", std::chrono::milliseconds(0)});
  return out;
}

// One "data:" line of a chat-completions stream carrying a text piece, ended by CR LF.
inline std::string delta_line(const std::string& piece) {
  return "data: " + Json{{"choices", Json::array({Json{{"delta", {{"content", piece}}}}})}}.dump() + "\r\n";
}

inline std::vector<Piece> plain_answer(int status, const std::string& body) {
  return {{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
           std::chrono::milliseconds(0)}};
}

// A models list: {"data":[{"id":…}…]}.
inline std::vector<Piece> models_answer(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back(Json{{"id", id}, {"object", "model"}});
  return plain_answer(200, Json{{"object", "list"}, {"data", data}}.dump());
}

class FakeLocalServer {
 public:
  FakeLocalServer() : server_(RawHttpServer::PiecesResponder([this](const std::string& r) { return respond(r); })) {}

  void on(const std::string& method_path, std::vector<Piece> answer) {
    std::lock_guard lock(mutex_);
    answers_[method_path] = std::move(answer);
  }
  int port() const { return server_.port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  size_t count() const { return server_.requests().size(); }
  std::string last_request() const { return server_.last_request(); }
  std::string last_head() const { return server_.last_head(); }
  Json last_body() const {
    const std::string r = server_.last_request();
    return r.find("\r\n\r\n") == std::string::npos ? Json() : Json::parse(server_.last_body(), nullptr, false);
  }

 private:
  std::vector<Piece> respond(const std::string& request) {
    const size_t space = request.find(' ');
    const size_t end = request.find_first_of(" ?", space + 1);
    const std::string key = request.substr(0, end);
    std::lock_guard lock(mutex_);
    const auto it = answers_.find(key);
    return it == answers_.end() ? plain_answer(404, "") : it->second;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<Piece>> answers_;
  RawHttpServer server_;
};

}  // namespace test
