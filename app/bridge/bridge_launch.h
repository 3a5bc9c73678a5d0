#pragma once
// What the bridge supervisor runs and how: the launch computed from the settings, the start of
// node with ponte.js (hidden, output appended to ponte-saida.log in the bridge home, nothing
// inherited but its standard streams), ending a process, and the identity checks a pid named by
// the bridge or by one of its pid files must pass before this program holds or ends it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/foundation/settings.h"
#include "platform/outside_process.h"
#include "platform/process.h"

struct BridgeLaunch {
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Blocked {
    std::string reason;  // translated, shown to the user
    bool operator==(const Blocked&) const = default;
  };
  struct Run {
    std::filesystem::path node, script, folder;
    bool operator==(const Run&) const = default;
  };
  std::variant<Off, Blocked, Run> what = Off{};
  bool operator==(const BridgeLaunch&) const = default;

  bool off() const { return std::holds_alternative<Off>(what); }
  const Blocked* blocked() const { return std::get_if<Blocked>(&what); }
  const Run* run() const { return std::get_if<Run>(&what); }
};

// The bridge folder and Node.js from the settings, checked: Off without a folder, Blocked when
// ponte.js or node is missing, else Run with absolute paths.
BridgeLaunch locate_bridge(const Settings& settings);
// "off", the reason, or "<node> <script>", for the log.
std::string bridge_launch_text(const BridgeLaunch& launch);

// home_dir()/.bravik-ponte: ponte-saida.log, vigia.json and the bridge's pid files.
std::filesystem::path bridge_home();

// Starts node with the script in the bridge folder: standard input the null device, standard
// output and error appended to ponte-saida.log (set aside as ponte-saida.log.1 first when it
// passed 5,000,000 bytes). The child is its own process group's leader and is killed when the
// starting thread ends. The error is "<path>: <system error>" or the system's start failure.
std::expected<platform::Process, std::string> start_bridge_process(const BridgeLaunch::Run& run);
// Kills the own child and waits at most 5 s; true when it ended.
bool kill_process(platform::Process& child);

// The image name the bridge runs under, and the tunnel's.
std::string node_image_name();
std::string tunnel_image_name();

// Holds the process with that pid when it is ours to touch: running under our own user, with the
// expected image file name (ASCII case ignored) and, when `port` is given, holding a listening
// socket of that loopback port. Refusals: "PID <n>: <error>", "PID <n> is <path>, not <name>",
// "PID <n> belongs to another user", "PID <n> does not listen on port <p>".
std::expected<platform::OutsideProcess, std::string> open_expected_process(std::uint32_t pid, std::string_view name,
                                                                           std::optional<std::uint16_t> port = std::nullopt);
// A pid file's decimal text: trimmed, one optional "+", 1 to 4294967295; anything else is no pid.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);
// The pid in bridge_home()/file checked with open_expected_process, and not started more than 2 s
// after the file was written ("PID <n> is a newer <name> than <file>"). Success with nothing when
// the file is missing or holds no pid.
std::expected<std::optional<platform::OutsideProcess>, std::string> check_pid_file(
    std::string_view file, std::string_view name, std::optional<std::uint16_t> port = std::nullopt);
