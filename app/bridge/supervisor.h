#pragma once
// The bridge supervisor: one thread ("bridge") that keeps one bridge alive on the bridge port while
// a bridge folder is set. It adopts a bridge already answering there, else starts its own child
// and restarts it with a back-off of 1, 2, 5 and then 30 s, never touches a port another program
// holds, writes vigia.json while a launch is configured, and publishes what it does as a
// BridgeStatus ("bridge-status" to every window). It wakes every second and for each command.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/foundation/json.h"
#include "app/foundation/settings.h"

struct BridgeStatus {
  std::string state = "off";  // off, blocked, waiting, adopted, running, starting
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
  std::uint32_t falls = 0;  // exits of the program's own child since the program started
  bool operator==(const BridgeStatus&) const = default;
};
// {"state","pid","error","falls"} in this order, null for an absent pid or error.
Json bridge_status_json(const BridgeStatus& status);
// The last published status (state "off" before the first).
BridgeStatus bridge_status();

struct SupervisorCommand {
  struct NewSettings {
    Settings settings;
  };
  struct Restart {
    std::shared_ptr<std::promise<std::expected<void, std::string>>> reply;
  };
  struct Stop {
    std::shared_ptr<std::promise<void>> reply;
  };
  std::variant<NewSettings, Restart, Stop> what;
};
// Sends one command; false when no supervisor was started or it has ended.
bool send_to_supervisor(SupervisorCommand command);

// Starts the supervisor once with the bridge port read now and these settings; a second call
// keeps the running one. `show_phone_page` shows the hub on its phone page (the own bridge's
// first run asks for it). Logs "bridge: watcher started (…)" or why the thread did not start.
void start_bridge_supervisor(const Settings& settings, std::function<void()> show_phone_page);
// The exit step: sends Stop (the own child and its tunnel end; an adopted bridge stays) and waits
// at most `limit` for the answer. Nothing to wait for when no supervisor runs.
void stop_bridge_supervisor(std::chrono::milliseconds limit = std::chrono::seconds(12));
// The bridge_restart command's work: ends whatever bridge runs and lets the supervisor start its
// own; waits at most `limit` for the supervisor's answer ("The bridge watcher is not answering.").
std::expected<void, std::string> restart_bridge(std::chrono::milliseconds limit = std::chrono::seconds(20));
