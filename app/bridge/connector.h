#pragma once
// The editor connector: the maker's VS Code extension "dorvex.tesselwick", shipped beside the
// program as conector/tesselwick.vsix with its conector/package.json. It is kept installed at the
// shipped version or newer through VS Code's command-line tool, and its state goes to the pages as
// "connector-status" (every window). conector.json in the local product folder tells the extension
// the bridge's port and the accounts panel's.
//
// Checks and installs never overlap (the connector lock); the status slot keeps the last emitted
// status. Log lines carry the prefix "connector: ". Texts stay English.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/foundation/json.h"
#include "app/foundation/settings.h"

struct ConnectorStatus {
  // "checking", "noBundle", "noCode", "installed", "missing", "outdated" or "error"
  std::string state;
  std::optional<std::string> installed;  // the version VS Code lists, as listed
  std::optional<std::string> bundled;    // package.json's "version", as written
  std::optional<std::string> code;       // the VS Code tool used
  std::optional<std::string> error;
  bool operator==(const ConnectorStatus&) const = default;
};

// {"state","installed","bundled","code","error"} in this order, absent members as null.
Json connector_status_reply(const ConnectorStatus& status);

// The whole check: shipped files, shipped version, the VS Code tool, the listed version, and with
// `install` the install and its verification. Records the end of the check. Callers hold the
// connector lock (install_connector and the check thread do).
ConnectorStatus check_connector(const std::string& vscode_path, bool install);
// Under the connector lock: check_connector with install, then emit_connector_status.
ConnectorStatus install_connector(const std::string& vscode_path);
// Stores the status in the slot; unless it equals the one there, logs it (not for "noBundle") and
// emits "connector-status" to every window.
void emit_connector_status(const ConnectorStatus& status);
// A copy of the status slot; nullopt before the first emit.
std::optional<ConnectorStatus> connector_status_slot();

// The tool's listed connector version ("--list-extensions --show-versions", 30 s): none when it
// lists no connector; errors are the run's text, "Installed connector version: {}" or the
// conflicting-versions refusal.
std::expected<std::optional<std::string>, std::string> installed_connector_version(const std::filesystem::path& tool);
// Whether the listed version ranks at or above the shipped one (none listed: no).
std::expected<bool, std::string> connector_up_to_date(const std::optional<std::string>& listed, const std::string& shipped);
// The post-install check: success, or "VS Code reported success, but connector verification
// failed (expected at least {}, found {})."
std::expected<void, std::string> verify_connector(const std::optional<std::string>& listed, const std::string& shipped);
// Runs the tool through run_cli with that limit: its standard output or the run's error text.
std::expected<std::string, std::string> run_vscode_cli(const std::filesystem::path& tool,
                                                       const std::vector<std::string>& args, unsigned seconds);

// Writes conector.json ({"ponte":<bridge port>,"painel":3847}, compact) through a temporary file
// renamed over it. A failure is logged, never returned.
void write_connector_config();

// The start-up thread "connector": writes conector.json, then installs or updates the connector.
// When the thread cannot start, emits state "error" with "Connector thread did not start: {}".
void start_connector_thread(const Settings& settings);

// The page command's answer: the slot (or "checking" before the first emit), after starting the
// thread "connector-check" when no check ended in the last 30 s and none is running.
ConnectorStatus connector_status_command(const Settings& settings);
// The page command connector_install: the status when "installed", else its error text (for
// "noBundle": "This build has no bundled connector package."), logged.
std::expected<ConnectorStatus, std::string> connector_install_command(const Settings& settings);
