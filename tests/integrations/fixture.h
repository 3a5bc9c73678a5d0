/*
 * Gives integration tests a scripted HTTP server and a gtest base class that swaps process-wide
 * app state for test doubles. A test registers raw answers by target, the code under test reaches
 * them through the endpoint table, and the server callback looks them up under the same mutex that
 * guards registration. Published events and received requests are then read back for the
 * assertions. A derived fixture has to run the base SetUp before its own changes and the base
 * TearDown after its own cleanup, because both overwrite the shared globals.
 */
#pragma once
// A private home, an in-memory credential store, a recording emitter, fresh seen ids and the
// service hosts pointed at one local fake service.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>

#include "app/foundation/events.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "app/integrations/integrations.h"
#include "platform/fake/secret_store.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace test {

// Each line in extra_headers must bring its own CRLF, because the blank line that ends the headers
// is appended directly after it.
inline std::string http_answer(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

// The request's target ("/v1/search", with its query).
inline std::string request_target(const std::string& request) {
  // For "GET /user HTTP/1.1", a is 3 and b is 9, so five characters from index 4 give "/user".
  const auto a = request.find(' ');
  const auto b = request.find(' ', a + 1);
  return request.substr(a + 1, b - a - 1);
}

// A fake service: answers per request target (the path without the query when no entry has the
// query); anything unknown is a 404.
class FakeService {
 public:
  FakeService()
      : server_([this](const std::string& request) {
          std::lock_guard lock(mutex_);
          const std::string target = request_target(request);
          if (auto found = routes_.find(target); found != routes_.end()) return found->second;
          // Without a '?', find gives npos and substr keeps the whole target, so this second
          // lookup simply misses again.
          const std::string path = target.substr(0, target.find('?'));
          if (auto found = routes_.find(path); found != routes_.end()) return found->second;
          return http_answer(404, "{}");
        }) {}
  void route(const std::string& target, std::string raw) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(raw);
  }
  void json(const std::string& target, int status, const Json& body) { route(target, http_answer(status, body.dump())); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(request_target(r));
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  // Declared last so that the mutex and routes its callback uses are built before it and destroyed
  // after it.
  RawHttpServer server_;
};

class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_event_emitter(emitter);
    set_credential_store(std::make_shared<platform::fake::MemoryCredentialStore>());
    install_live_settings(default_settings());
    reset_seen_ids();
    set_ui_language("en");
    auto& e = integration_endpoints();
    e.calcom = e.notion = e.resend = e.vercel = e.stripe = service.base();
    e.notion_home = "https://home.example/";
  }
  void TearDown() override {
    integration_endpoints() = {};
    set_credential_store(nullptr);
    set_event_emitter(nullptr);
    set_ui_language("en");
  }
  // A failed ASSERT here leaves just this helper; the calling test carries on.
  static void store(std::string_view key, std::string_view value) { ASSERT_TRUE(set_api_secret(key, value)); }
  std::vector<Json> updates() const {
    std::vector<Json> out;
    for (const auto& e : emitter->named("integration")) {
      EXPECT_EQ(e.label, "island");
      out.push_back(e.payload);
    }
    return out;
  }
  std::string log_text() const {
    std::ifstream in(local_data_dir() / "nubix.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempEnv env;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  FakeService service;
};

}  // namespace test
