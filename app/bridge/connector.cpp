/*
 * Compares the VS Code extension shipped with the program to the installed one, installs it when
 * asked, and publishes the outcome as a status. The startup thread and the install command take
 * the installing path; the status command replies at once from the stored status and may start a
 * check-only thread behind it. These paths hold one lock from the start of a check until its
 * status is emitted, so outcomes are published in the order the checks ran. The startup thread
 * also writes the bridge and panel ports to a small JSON file.
 */
#include "app/bridge/connector.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/agents/bridge_paths.h"
#include "app/bridge/accounts.h"
#include "app/bridge/bridge_client.h"
#include "app/bridge/open_session.h"
#include "app/bridge/semver.h"
#include "app/foundation/cli_runner.h"
#include "app/foundation/config_file.h"
#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/util.h"
#include "platform/save_file.h"
#include "platform/shell.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtensionId = "dorvex.tesselwick";
// Counted from the end of the last check, not from its start.
constexpr auto kCheckInterval = std::chrono::seconds(30);

// Process-wide and never destroyed: a check thread may still run while the program exits.
struct ConnectorState {
  std::mutex connector_lock;  // every check and install, from its start until its status is emitted
  // Guards only the stored status. It is separate from connector_lock so that a reader does not
  // wait while a check runs the VS Code command line.
  std::mutex status_mutex;
  // Empty until the first status is emitted.
  std::optional<ConnectorStatus> status;
  std::mutex check_time_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_check;
  // Set while a background check thread exists, including the time it waits for connector_lock, so
  // that repeated status calls do not pile up threads.
  std::atomic<bool> check_running{false};
};

ConnectorState& state() {
  static auto* s = new ConnectorState();
  return *s;
}

void record_check_end() {
  std::lock_guard lock(state().check_time_mutex);
  state().last_check = std::chrono::steady_clock::now();
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

ConnectorStatus error_status(std::string error) { return {.state = "error", .error = std::move(error)}; }

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// vscodePath, "code" on PATH, then the places the Debian package and the Snap put VS Code and
// VS Code Insiders.
std::optional<fs::path> find_vscode_tool(const std::string& configured) {
  // A configured path that is not a regular file is logged, and the search goes on with PATH and
  // the fixed places.
  if (const std::string path = trim_space(configured); !path.empty()) {
    if (is_regular_file(path)) return fs::path(path);
    app_log("connector: configured vscodePath was not found: " + path);
  }
  if (auto on_path = platform::find_on_path("code")) return fs::path(*on_path);
  for (const char* candidate : {"/usr/share/code/bin/code", "/snap/bin/code", "/usr/share/code-insiders/bin/code-insiders",
                                "/snap/bin/code-insiders"})
    if (is_regular_file(candidate)) return fs::path(candidate);
  return std::nullopt;
}

// The version of the shipped package.json, or the state "error" it leads to.
std::expected<std::string, std::string> shipped_version(const fs::path& manifest) {
  auto bytes = read_text_file(manifest);
  // The outer test is a failed read, the inner one a missing file, which brings no error text of
  // its own.
  if (!bytes || !*bytes)
    return std::unexpected("Could not read " + manifest.string() + ": " +
                           (bytes ? std::string("No such file or directory") : bytes.error()));
  std::string_view text = **bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected("Could not parse " + manifest.string() + ": " + e.what());
  }
  // The order of the tests matters: on a Json that is not const, [] throws for an array or a
  // string and would add a missing key to an object.
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string())
    return std::unexpected(manifest.string() + " has no string version field");
  std::string version = doc["version"].get<std::string>();
  if (auto parsed = parse_semver(version); !parsed) return std::unexpected("Bundled connector version: " + parsed.error());
  return version;
}

// Returns at the first step that settles the state. With install false it stops before anything is
// changed; with install true it ends in "installed", "noBundle", "noCode" or "error".
ConnectorStatus check_steps(const std::string& vscode_path, bool install) {
  const auto package = resource_path("conector/tesselwick.vsix");
  const auto manifest = resource_path("conector/package.json");
  if (!package || !manifest) return {.state = "noBundle"};

  auto bundled = shipped_version(*manifest);
  if (!bundled) return error_status(bundled.error());

  const auto tool = find_vscode_tool(vscode_path);
  if (!tool)
    return {.state = "noCode",
            .bundled = *bundled,
            .error = "VS Code CLI was not found (vscodePath, PATH or the usual install folders)."};
  // Starts out as "error", so the failing steps below only fill in the text; the steps that
  // succeed must replace the state.
  ConnectorStatus status{.state = "error", .bundled = *bundled, .code = tool->string()};

  auto listed = installed_connector_version(*tool);
  if (!listed) {
    status.error = listed.error();
    return status;
  }
  status.installed = *listed;
  auto up_to_date = connector_up_to_date(*listed, *bundled);
  if (!up_to_date) {
    status.error = up_to_date.error();
    return status;
  }
  // An installed version newer than the shipped one also ends here, so an install request does not
  // downgrade it.
  if (*up_to_date) {
    status.state = "installed";
    return status;
  }
  if (!install) {
    // A version that was listed but is too old gives "outdated"; no listing at all gives
    // "missing".
    status.state = *listed ? "outdated" : "missing";
    return status;
  }

  app_log("connector: installing " + std::string(kExtensionId) + "@" + *bundled + " from " + package->string());
  if (auto done = run_vscode_cli(*tool, {"--install-extension", package->string(), "--force"}, 120); !done) {
    status.error = done.error();
    return status;
  }
  // A successful exit of the install command is not enough: the extensions are listed again, and
  // that version decides.
  auto relisted = installed_connector_version(*tool);
  if (!relisted) {
    status.error = "Could not verify connector installation: " + relisted.error();
    return status;
  }
  if (auto verified = verify_connector(*relisted, *bundled); !verified) {
    status.error = verified.error();
    return status;
  }
  app_log("connector: installed and verified; reload the VS Code windows");
  status.state = "installed";
  // Replaced only after the verification, so a failed install still reports the version found
  // before it.
  status.installed = *relisted;
  return status;
}

// Linux allows 15 characters plus the terminating null, and a longer name is refused.
// "connector-check" has exactly 15.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// The reply has all five keys every time; an absent value becomes JSON null, so a page need not
// test whether a key exists.
Json connector_status_reply(const ConnectorStatus& status) {
  Json out = Json::object();
  out["state"] = status.state;
  out["installed"] = optional_json(status.installed);
  out["bundled"] = optional_json(status.bundled);
  out["code"] = optional_json(status.code);
  out["error"] = optional_json(status.error);
  return out;
}

std::expected<std::string, std::string> run_vscode_cli(const fs::path& tool, const std::vector<std::string>& args,
                                                       unsigned seconds) {
  return run_cli(platform::Command{.program = tool.string(), .args = args}, seconds);
}

std::expected<std::optional<std::string>, std::string> installed_connector_version(const fs::path& tool) {
  auto output = run_vscode_cli(tool, {"--list-extensions", "--show-versions"}, 30);
  if (!output) return std::unexpected(output.error());
  std::optional<std::string> found;
  std::string_view rest = *output;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string line = trim_space(rest.substr(0, end));
    // A last line without a line break leaves an empty rest, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const size_t at = line.find('@');
    const std::string id = line.substr(0, at);
    const std::string version = at == std::string::npos ? std::string() : line.substr(at + 1);
    // Other extensions are skipped before their version is parsed, so an unusual version of theirs
    // cannot fail the check.
    if (ascii_lower(id) != kExtensionId) continue;
    if (auto parsed = parse_semver(version); !parsed)
      return std::unexpected("Installed connector version: " + parsed.error());
    // The same version listed twice is accepted. Two different ones end in an error, since nothing
    // here tells which of them is in use.
    if (found && *found != version)
      return std::unexpected("VS Code listed conflicting connector versions; installation was refused.");
    found = version;
  }
  return found;
}

// The shipped version is parsed first, so a bad one is reported even when nothing is installed.
// The comparison follows version order, not text order: 1.10.0 installed against 1.9.0 shipped is
// up to date.
std::expected<bool, std::string> connector_up_to_date(const std::optional<std::string>& listed, const std::string& shipped) {
  auto bundled = parse_semver(shipped);
  if (!bundled) return std::unexpected("Bundled connector version: " + bundled.error());
  if (!listed) return false;
  auto installed = parse_semver(*listed);
  if (!installed) return std::unexpected("Installed connector version: " + installed.error());
  return compare_semver(*installed, *bundled) >= 0;
}

std::expected<void, std::string> verify_connector(const std::optional<std::string>& listed, const std::string& shipped) {
  auto up_to_date = connector_up_to_date(listed, shipped);
  if (!up_to_date) return std::unexpected(up_to_date.error());
  if (*up_to_date) return {};
  return std::unexpected("VS Code reported success, but connector verification failed (expected at least " + shipped +
                         ", found " + debug_optional(listed) + ").");
}

// Takes no lock itself; the callers here hold connector_lock. The end time is recorded for failed
// checks too, so failures are not retried sooner than successes.
ConnectorStatus check_connector(const std::string& vscode_path, bool install) {
  ConnectorStatus status = check_steps(vscode_path, install);
  record_check_end();
  return status;
}

void emit_connector_status(const ConnectorStatus& status) {
  {
    std::lock_guard lock(state().status_mutex);
    // The new status is stored and the old one taken in one step under the lock. An equal status
    // is neither logged nor sent again. The lock is released before the event goes out, so a
    // listener that reads the status is not blocked by it.
    std::optional<ConnectorStatus> previous = std::exchange(state().status, status);
    if (previous && *previous == status) return;
  }
  if (status.state != "noBundle")
    app_log("connector: " + status.state + " (installed=" + debug_optional(status.installed) +
            ", bundled=" + debug_optional(status.bundled) + ", code=" + debug_optional(status.code) + ")" +
            (status.error ? ": " + *status.error : std::string()));
  event_emitter()->emit_all("connector-status", connector_status_reply(status));
}

std::optional<ConnectorStatus> connector_status_slot() {
  std::lock_guard lock(state().status_mutex);
  return state().status;
}

// Blocks until a check or install already in progress has emitted its status, then runs its own.
ConnectorStatus install_connector(const std::string& vscode_path) {
  std::lock_guard lock(state().connector_lock);
  ConnectorStatus status = check_connector(vscode_path, true);
  emit_connector_status(status);
  return status;
}

void write_connector_config() {
  const fs::path target = local_data_dir() / "conector.json";
  if (!target.has_parent_path()) {
    app_log("connector: " + target.string() + " has no parent folder");
    return;
  }
  Json doc = Json::object();
  doc["ponte"] = bridge_port();
  doc["painel"] = kPanelPort;
  // The lambda brings a folder error and a write error to the single log line below.
  auto written = [&]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    return platform::replace_file(target, doc.dump(), 0666, platform::Durability::on_disk);
  }();
  if (written) return;
  app_log("connector: Could not write " + target.string() + ": " + written.error());
}

void start_connector_thread(const Settings& settings) {
  try {
    // The path is copied into the thread, because the detached thread can outlive the settings
    // passed in.
    std::thread([vscode_path = settings.vscodePath] {
      name_this_thread("connector");
      // Comes before the install, so the ports are on disk without waiting for VS Code and even
      // when the install fails.
      write_connector_config();
      install_connector(vscode_path);
    }).detach();
  } catch (const std::system_error& e) {
    // Stores a status although no check ran; otherwise the reason would not reach the pages.
    emit_connector_status(error_status(std::string("Connector thread did not start: ") + e.what()));
  }
}

// Does not wait for the check it may start. The reply can therefore be older than that check,
// whose result follows as a "connector-status" event if it differs.
ConnectorStatus connector_status_command(const Settings& settings) {
  bool recent = false;
  {
    std::lock_guard lock(state().check_time_mutex);
    recent = state().last_check && std::chrono::steady_clock::now() - *state().last_check < kCheckInterval;
  }
  // The flag is exchanged only when the last check is not recent. The other order would set it on
  // a recent call that starts no thread, and nothing would clear it.
  if (!recent && !state().check_running.exchange(true)) {
    try {
      std::thread([vscode_path = settings.vscodePath] {
        name_this_thread("connector-check");
        {
          std::lock_guard lock(state().connector_lock);
          emit_connector_status(check_connector(vscode_path, false));
        }
        state().check_running = false;
      }).detach();
    } catch (const std::system_error& e) {
      // The thread that would have cleared the flag does not exist; left set, it would block
      // background checks for the rest of the process.
      state().check_running = false;
      app_log(std::string("connector: the check thread did not start: ") + e.what());
    }
  }
  // "checking" is the answer only until a first status has been stored.
  return connector_status_slot().value_or(ConnectorStatus{.state = "checking"});
}

std::expected<ConnectorStatus, std::string> connector_install_command(const Settings& settings) {
  ConnectorStatus status;
  try {
    // Runs on the calling thread. The command line is given 30 s to list, 120 s to install and 30
    // s to list again, 180 s together, on top of any wait for the lock.
    status = install_connector(settings.vscodePath);
  } catch (const std::exception& e) {
    std::string error = std::string("Connector install worker failed: ") + e.what();
    app_log("connector: " + error);
    return std::unexpected(error);
  }
  // Only "installed" counts as success. The other states become an error text: a fixed one for
  // "noBundle", else the status's own, with the state's name as a last resort.
  if (status.state == "installed") return status;
  std::string error = status.state == "noBundle" ? "This build has no bundled connector package."
                                                 : status.error.value_or("Connector installation failed (" + status.state + ")");
  app_log("connector: " + error);
  return std::unexpected(error);
}
