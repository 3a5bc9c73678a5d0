#pragma once
// Local stand-ins of the model hub for the download tests: a plain one that serves the tiny
// recognizer set and two small diarizer files and can answer anything, and one over HTTPS that
// sends every file on to a content store of another host name, as the real hub does.
// NUBIX_MODEL_TABLE points the download at them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "app/foundation/paths.h"
#include "app/speech/models.h"
#include "tests/support/program.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"

namespace speech_test {

namespace fs = std::filesystem;

inline std::string ok_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

inline std::string request_path(const std::string& request) {
  const auto first = request.find(' ');
  const auto second = request.find(' ', first + 1);
  return request.substr(first + 1, second - first - 1);
}

// The hub serves the tiny recognizer set and two small diarizer files; `answers` replaces the
// answer for one path.
struct Hub {
  test::TempEnv env;
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  fs::path files = env.root() / "hub";
  fs::path table = env.root() / "table.json";
  std::mutex mutex;
  std::map<std::string, std::string> answers;
  std::function<void(const std::string&)> on_request;
  test::RawHttpServer server{[this](const std::string& request) { return answer(request); }};

  Hub() {
    set_event_emitter(emitter);
    EXPECT_TRUE(test::make_tiny_recognizer(files, table, server.url("")));
    test::write_file(files / "segmentation.int8.onnx", std::string(1'000, 's'));
    test::write_file(files / "embedding.onnx", std::string(2'000, 'e'));
    Json rows = Json::parse(test::read_file(table));
    for (const char* name : {"segmentation.int8.onnx", "embedding.onnx"})
      rows.push_back({{"set", "diarizer"},
                      {"file", name},
                      {"url", server.url(std::string("/") + name)},
                      {"sha256", *file_sha256(files / name)},
                      {"size", fs::file_size(files / name)}});
    test::write_file(table, rows.dump());
    env.set("NUBIX_MODEL_TABLE", table.string());
    remove_speech_models();  // a clean status for each test
    emitter->clear();
  }
  ~Hub() { set_event_emitter(nullptr); }

  std::string answer(const std::string& request) {
    const std::string path = request_path(request);
    if (on_request) on_request(path);
    {
      std::lock_guard lock(mutex);
      if (auto it = answers.find(path); it != answers.end()) return it->second;
    }
    const fs::path file = files / path.substr(1);
    if (!fs::exists(file)) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return ok_response(test::read_file(file));
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(request_path(r));
    return out;
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
};

// The hub over HTTPS (tests/support/https_file_server.py) under names of its own, all pinned to
// the local server, whose certificate names them: "hub.test" answers each file of the table, at
// the path the real hub uses, with a redirect to "store.test/store/<file>"; "elsewhere.test" is a
// host the download must not be sent to. `files` are the files the store serves; the table rows
// are made from them by `publish`.
struct HttpsHub {
  static constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
  test::TempEnv env;
  fs::path root = env.root() / "https-hub";
  fs::path files = root / "served" / "store";
  fs::path table = root / "table.json";
  fs::path redirects = root / "redirects.json";
  std::string port;
  test::Running server;

  HttpsHub() {
    fs::create_directories(files);
    const std::string cert = (root / "cert.pem").string(), key = (root / "key.pem").string();
    const std::string make_cert = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=hub.test "
                                  "-addext subjectAltName=DNS:hub.test,DNS:store.test,DNS:elsewhere.test -keyout " +
                                  key + " -out " + cert + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(make_cert.c_str()), 0);
    test::write_file(redirects, "{}");
    test::write_file(table, "[]");
    const char* source = std::getenv("NUBIX_SOURCE_DIR");
    const fs::path port_file = root / "port";
    server.pid = test::spawn({"/usr/bin/python3", std::string(source ? source : ".") + "/tests/support/https_file_server.py",
                              (root / "served").string(), cert, key, port_file.string(), redirects.string()});
    EXPECT_TRUE(test::eventually([&] { return fs::exists(port_file); }));
    port = test::read_file(port_file);
    set_model_download_source(ModelDownloadSource{
        .host_allowed = [](std::string host) { return host == "hub.test" || host == "store.test"; },
        .extra_ca_file = cert,
        .pinned_addresses = {"hub.test:" + port + ":127.0.0.1", "store.test:" + port + ":127.0.0.1",
                             "elsewhere.test:" + port + ":127.0.0.1"}});
    env.set("NUBIX_MODEL_TABLE", table.string());
  }
  ~HttpsHub() { set_model_download_source(std::nullopt); }

  std::string url(const std::string& host, const std::string& path) const { return "https://" + host + ":" + port + path; }
  static std::string hub_path(const std::string& file) {
    std::string path = "/models/resolve/";
    path.append(kRevision).append("/").append(file);
    return path;
  }
  std::string store_url(const std::string& file) const { return url("store.test", "/store/" + file); }

  // Table rows for every file in `files` of both sets (their digests and sizes), each at the hub's
  // address, and a redirect from there to the store.
  void publish() {
    Json rows = Json::array();
    Json moves = Json::object();
    for (const auto& set : model_sets())
      for (const auto& file : set.files) {
        rows.push_back({{"set", set.name},
                        {"file", file.name},
                        {"url", url("hub.test", hub_path(file.name))},
                        {"sha256", *file_sha256(files / file.name)},
                        {"size", fs::file_size(files / file.name)}});
        moves[hub_path(file.name)] = store_url(file.name);
      }
    test::write_file(table, rows.dump());
    set_redirects(moves);
  }
  void set_redirects(const Json& moves) {
    test::write_file(redirects.string() + ".tmp", moves.dump());
    fs::rename(redirects.string() + ".tmp", redirects);
  }
  Json redirect_map() const { return Json::parse(test::read_file(redirects)); }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
};

}  // namespace speech_test
