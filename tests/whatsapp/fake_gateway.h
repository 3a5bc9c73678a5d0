#pragma once
// A fake gowa or openwa gateway on loopback: answers per "METHOD /path" (the query ignored unless a
// route names it), records every raw request, and answers anything else with a 404.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/foundation/json.h"
#include "tests/support/raw_http_server.h"

namespace test {

// The gateway program's stand-in: records each start (pid, arguments, folder, two variables) in
// $FAKE_GOWA_RECORD, then sleeps, or ends at once when FAKE_GOWA_EXIT is set.
inline constexpr char kFakeGowa[] = R"SH(#!/bin/sh
{ echo "start $$"; echo "args $*"; echo "cwd $(pwd)"; echo "ui ${APP_UI_ENABLED-unset}"; echo "auth ${APP_BASIC_AUTH-unset}"; } >> "$FAKE_GOWA_RECORD"
[ -n "$FAKE_GOWA_EXIT" ] && exit 0
exec sleep 600
)SH";

inline std::string http_answer(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string head;    // the request line and headers
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
  bool has_header(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
  bool has_header_named(const std::string& name) const;
};

inline RecordedRequest split_request(const std::string& raw) {
  RecordedRequest r;
  const auto a = raw.find(' ');
  const auto b = raw.find(' ', a + 1);
  r.method = raw.substr(0, a);
  r.target = raw.substr(a + 1, b - a - 1);
  const auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end + 2);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  return r;
}

inline bool RecordedRequest::has_header_named(const std::string& name) const {
  std::string lower_head, lower_name = "\r\n";
  for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : name) lower_name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower_head.find(lower_name + ":") != std::string::npos;
}

class FakeGateway {
 public:
  FakeGateway() : server_([this](const std::string& raw) { return respond(raw); }) {}
  // On the gateway's own fixed port (the address the program uses when none is set); throws when
  // it is taken.
  explicit FakeGateway(int port) : server_(port, [this](const std::string& raw) { return respond(raw); }) {}

  void route(const std::string& method_and_target, std::string raw) {
    std::lock_guard lock(mutex_);
    routes_[method_and_target] = std::move(raw);
  }
  // Called with each request before it is answered (on the server's thread).
  void on_request(std::function<void(const RecordedRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void json(const std::string& method_and_target, int status, const Json& body) {
    route(method_and_target, http_answer(status, body.dump()));
  }
  std::string base(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  int port() const { return server_.port(); }
  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    for (const auto& raw : server_.requests()) out.push_back(split_request(raw));
    return out;
  }
  // "METHOD target" of each request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  std::string respond(const std::string& raw) {
    const RecordedRequest r = split_request(raw);
    std::function<void(const RecordedRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(r);
    std::lock_guard lock(mutex_);
    for (const std::string& key : {r.method + " " + r.target, r.method + " " + r.path()})
      if (auto found = routes_.find(key); found != routes_.end()) return found->second;
    return http_answer(404, R"({"code":"NOT_FOUND"})");
  }

  std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  std::function<void(const RecordedRequest&)> hook_;
  RawHttpServer server_;
};

}  // namespace test
