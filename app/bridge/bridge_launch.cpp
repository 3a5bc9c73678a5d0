/*
 * Decides from the settings whether the bridge can run, starts node on its script, and vets
 * processes known only by pid before handing out a handle to them. The launch decision supplies
 * the paths for the start, and the child that comes back can be ended and reaped here. For a
 * process started elsewhere, the pid file is read from the bridge home, its number goes through
 * the identity checks, and the file's age is compared last. The log and the pid files share that
 * home folder.
 */
#include "app/bridge/bridge_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "app/agents/bridge_paths.h"
#include "app/foundation/config_file.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "platform/env.h"
#include "platform/loopback_tcp.h"
#include "platform/process_snapshot.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kLogSetAsideAbove = 5'000'000;

// The child runs inside the bridge folder, so relative paths would be resolved against the wrong
// place: a folder "b" would make node look for "b/b/ponte.js". On failure the path is returned
// unchanged.
fs::path made_absolute(const fs::path& p) {
  if (p.empty()) return p;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

// The error_code form makes a missing or unreachable path simply false instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string not_found(const fs::path& p) {
  return translate("Bridge off: {path} was not found.", {{"path", p.string()}});
}

std::string ascii_lower_copy(std::string_view text) { return ascii_lower(text); }

}  // namespace

BridgeLaunch locate_bridge(const Settings& settings) {
  const auto folder_setting = bridge_folder(settings);
  if (!folder_setting) return {};
  const fs::path folder = made_absolute(*folder_setting);
  const fs::path script = folder / "ponte.js";
  if (!is_file(script)) return {BridgeLaunch::Blocked{not_found(script)}};
  const auto node_setting = node_exe_path(settings);
  if (!node_setting) return {BridgeLaunch::Blocked{translate("Bridge disabled: node was not found on PATH.")}};
  const fs::path node = made_absolute(*node_setting);
  if (!is_file(node)) return {BridgeLaunch::Blocked{not_found(node)}};
  return {BridgeLaunch::Run{node, script, folder}};
}

std::string bridge_launch_text(const BridgeLaunch& launch) {
  if (launch.off()) return "off";
  if (const auto* blocked = launch.blocked()) return blocked->reason;
  // Not null here, since the other two alternatives have already returned.
  const auto* run = launch.run();
  return run->node.string() + " " + run->script.string();
}

fs::path bridge_home() { return home_dir() / ".bravik-ponte"; }

std::string node_image_name() { return std::string("node") + platform::kExeSuffix; }
std::string tunnel_image_name() { return std::string("cloudflared") + platform::kExeSuffix; }

std::expected<platform::Process, std::string> start_bridge_process(const BridgeLaunch::Run& run) {
  const fs::path home = bridge_home();
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return std::unexpected(home.string() + ": " + ec.message());

  const fs::path log = home / "ponte-saida.log";
  // A failed size query returns the largest possible number, so the error has to be tested before
  // the size; a log that does not exist yet is thereby left alone.
  if (const auto size = fs::file_size(log, ec); !ec && size > kLogSetAsideAbove) {
    fs::path aside = log;
    aside += ".1";
    // An earlier ".1" file is replaced, so one old log is kept at most. If the rename fails, the
    // start goes on and appends to the large log.
    fs::rename(log, aside, ec);
    if (ec) app_log("bridge: could not set " + log.string() + " aside: " + ec.message());
  }
  // The mode applies only when the file is created. The descriptor must stay open until the spawn
  // below has returned, as the options carry just its number.
  platform::UniqueFd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(log.string() + ": " + std::strerror(errno));

  platform::Command command;
  command.program = run.node.string();
  command.args = {run.script.string()};
  command.cwd = run.folder.string();
  platform::SpawnOptions options;
  options.stdout_fd = out.get();
  options.stderr_fd = out.get();
  auto child = platform::spawn(command, options);
  if (!child) return std::unexpected(child.error());
  app_log("bridge: started PID " + std::to_string(child->pid()) + " (" + run.node.string() + " " + run.script.string() + ")");
  return child;
}

bool kill_process(platform::Process& child) {
  (void)child.kill();
  // Reaping is tried whatever the kill returned, because a child that had already ended still has
  // to be collected.
  return child.reap(std::chrono::milliseconds(5000)).has_value();
}

std::expected<platform::OutsideProcess, std::string> open_expected_process(std::uint32_t pid, std::string_view name,
                                                                           std::optional<std::uint16_t> port) {
  const std::string who = "PID " + std::to_string(pid);
  auto held = platform::OutsideProcess::open(pid);
  if (!held) return std::unexpected(who + ": " + held.error());
  const auto uid = platform::process_uid(pid);
  if (!uid) return std::unexpected(who + ": " + std::strerror(ESRCH));
  if (*uid != getuid()) return std::unexpected(who + " belongs to another user");
  const auto image = platform::process_image_path(pid);
  if (!image) return std::unexpected(who + ": " + std::strerror(EACCES));
  // Only the file name is compared, so the folder the program was started from does not matter.
  if (ascii_lower_copy(fs::path(*image).filename().string()) != ascii_lower_copy(name))
    return std::unexpected(who + " is " + *image + ", not " + std::string(name));
  if (port) {
    bool holds = false;
    // When the listeners cannot be read, the flag stays false and the process is refused.
    if (const auto listeners = platform::loopback_listeners(*port))
      for (const auto& listener : *listeners)
        if (listener.uid == getuid() && platform::process_holds_socket(pid, listener.inode)) holds = true;
    if (!holds) return std::unexpected(who + " does not listen on port " + std::to_string(*port));
  }
  // The pidfd was opened first: had the pid been reused meanwhile, the checks read the new process.
  if (held->ended()) return std::unexpected(who + ": " + std::strerror(ESRCH));
  return std::move(*held);
}

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  std::string t = trim_space(text);
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the value is at most 4294967295 before the next multiplication
    // and cannot overflow 64 bits however long the text is. "+0042" gives 42; "4294967296" gives
    // no pid.
    if (value > 4294967295ULL) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::expected<std::optional<platform::OutsideProcess>, std::string> check_pid_file(std::string_view file,
                                                                                   std::string_view name,
                                                                                   std::optional<std::uint16_t> port) {
  const fs::path path = bridge_home() / fs::path(std::string(file));
  // An unreadable file counts as no pid file, like a missing one.
  const auto text = read_text_file(path);
  // The outer test is a failed read, the inner one a missing file; both count as success with
  // nothing held.
  if (!text || !*text) return std::optional<platform::OutsideProcess>();
  const auto pid = parse_pid_text(**text);
  if (!pid) return std::optional<platform::OutsideProcess>();
  auto held = open_expected_process(*pid, name, port);
  if (!held) return std::unexpected(held.error());
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  // If the file's time cannot be read, the age check is skipped and the identity checks alone
  // decide.
  if (!ec) {
    const auto written_at = std::chrono::file_clock::to_sys(written);
    const auto started = platform::process_start_time(*pid);
    // A pid file cannot name a process that began after it was written, so a later start means the
    // number was reused. With a file written at 10:00:00, a start at 10:00:01 passes and one at
    // 10:00:03 is refused.
    if (started && *started > written_at + std::chrono::seconds(2))
      return std::unexpected("PID " + std::to_string(*pid) + " is a newer " + std::string(name) + " than " + std::string(file));
  }
  return std::optional<platform::OutsideProcess>(std::move(*held));
}
