#pragma once
// A local stand-in of the model hub for the download tests: it serves the tiny recognizer set and
// two small diarizer files, and NUBIX_MODEL_TABLE points the download at it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "app/foundation/paths.h"
#include "app/speech/models.h"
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

}  // namespace speech_test
