#pragma once
// What the bridge tests share: a free loopback port, the fake bridge in Node, and the app log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/bridge/bridge_client.h"
#include "platform/process.h"
#include "tests/support/free_port.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace bridge_test {

using test::free_port;

inline std::filesystem::path fake_bridge_script() {
  const char* src = std::getenv("NUBIX_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests/support/fake-bridge.js";
}

inline std::string node_path() { return platform::resolve_program("node").value_or("node"); }

// The fake bridge started outside the supervisor, answering on `port` once it listens.
inline platform::Process start_fake_bridge(std::uint16_t port) {
  platform::Command command{node_path(), {fake_bridge_script().string()}, {{"NUBIX_PONTE_PORTA", std::to_string(port)}}, {}};
  auto child = platform::spawn(command);
  if (!child) return {};
  test::eventually([&] { return probe_bridge(port).kind == ProbeOutcome::Kind::answered; });
  return std::move(*child);
}

inline std::string app_log_text(const test::TempEnv& env) { return test::read_file(env.local() / "Nubix" / "nubix.log"); }

inline bool log_has(const test::TempEnv& env, const std::string& line) {
  return test::eventually([&] { return app_log_text(env).find(line) != std::string::npos; }, std::chrono::seconds(15));
}

}  // namespace bridge_test
