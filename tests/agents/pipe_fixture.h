#pragma once
// A real hook pipe server on the real runtime, in a private environment, with the island replaced
// by a recording emitter.
#include <gtest/gtest.h>

#include <memory>

#include "app/agents/pending.h"
#include "app/agents/pipe_server.h"
#include "app/agents/recap_store.h"
#include "app/agents/session_hosts.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "tests/agents/hook_client.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace test {

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_event_emitter(emitter);
    set_permission_timing({});
    set_line_time(std::chrono::seconds(3));
    clear_session_hosts();
    unmanage_recap_store();
    server = serve_hook_pipe(async_runtime().serial_io());
    ASSERT_TRUE(server) << log_text();
  }
  void TearDown() override {
    if (server) {
      server->stop();
      EXPECT_TRUE(eventually([&] { return server->live_connections() == 0; }));
    }
    set_permission_timing({});
    unmanage_recap_store();
    set_event_emitter(nullptr);
  }

  std::string log_text() const { return read_file(local_data_dir() / "nubix.log"); }
  bool log_has(const std::string& line) const { return log_text().find(line) != std::string::npos; }
  bool wait_log(const std::string& line) const {
    return eventually([&] { return log_has(line); });
  }
  // Sends one line and returns everything the server answers before it closes.
  std::string exchange(const std::string& bytes) {
    HookClient client(server->path());
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    return client.read_all();
  }
  // The request id the island was told about for the n-th permission request (from 0).
  std::string request_id(size_t n = 0, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string id;
    eventually([&] {
      size_t seen = 0;
      for (const auto& e : emitter->named("hook"))
        if (e.payload.value("hook_event_name", "") == "PermissionRequest" && seen++ == n) {
          id = e.payload.value("request_id", "");
          return true;
        }
      return false;
    }, limit);
    return id;
  }

  TempEnv env;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<HookPipeServer> server;
};

}  // namespace test
