#pragma once
// The "effortless" Claude Code plugin (effortless@effortless) in the user's Claude Code accounts:
// each account's state read from Claude Code's own files, and the install run that adds the
// marketplace, installs and enables the plugin with the claude tool as far as needed and then runs
// the bridge's patch script effortless-patch.js once for all chosen accounts. This code writes no
// file itself: Claude Code's files change only through the claude tool and the patch script.
//
// Install runs are serialised by one process-wide lock. Log lines carry the prefix "effortless: ".
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"
#include "app/foundation/settings.h"
#include "platform/process.h"

struct EffortlessState {
  std::string account;  // the account folder's name, e.g. ".claude-2"
  std::string state;    // "patched", "unpatched", "disabled", "missing" or "error"
  std::optional<std::string> version;
  std::optional<std::string> error;
  bool operator==(const EffortlessState&) const = default;
};

// {"account","state","version","error"} in this order.
Json effortless_state_json(const EffortlessState& state);
Json effortless_states_json(const std::vector<EffortlessState>& states);

// One account's state from its files (home joined with the account name).
EffortlessState effortless_state(const std::filesystem::path& home, const std::string& account);
// Every account of list_claude_accounts (the unreadable ones too), in account order; the listing's
// error text when the home folder cannot be listed.
std::expected<std::vector<EffortlessState>, std::string> effortless_states(const std::filesystem::path& home);

// An account file as a JSON object; nothing for a missing file (or a blank one when blank_allowed);
// a read error, the invalid-field text naming "root" for a blank one otherwise, or the JSON texts.
std::expected<std::optional<Json>, std::string> read_account_json(const std::filesystem::path& path, bool blank_allowed);

// The claude tool with these arguments and CLAUDE_CONFIG_DIR set to the account folder.
platform::Command claude_command(const std::filesystem::path& tool, std::vector<std::string> args,
                                 const std::filesystem::path& account_folder);

// The translated "Can't read {path}: {error}" and "Effortless: {path} has an invalid {field} field."
std::string read_error_text(const std::filesystem::path& path, std::string_view error);
std::string invalid_field_error(const std::filesystem::path& path, std::string_view field);

// Per run: account name to error text, a second text appended after a line feed.
using AccountErrors = std::map<std::string, std::string>;
// Logs "effortless: {account}: {text}" and adds the text.
void record_account_error(AccountErrors& errors, const std::string& account, const std::string& text);

// One "erro" line of the patch script's report.
struct PatchFailure {
  std::string account;
  std::optional<std::string> version;
  std::string error;  // the translated "Effortless patch failed: {error}"
  bool operator==(const PatchFailure&) const = default;
};
// Reads the patch script's report lines ("<account> [version] ok|já tinha|erro [message]"): the
// "erro" reports, or the translated invalid-line text for the first line of another form.
std::expected<std::vector<PatchFailure>, std::string> read_patch_report(std::string_view output);

// "<owner>/effortless" with the build's marketplace owner; empty when the build names none.
std::string effortless_marketplace_source();

// The whole install run for the given account names (empty: only the current states). The
// marketplace source is the build's unless a caller names another. Errors end the run and are
// logged: the listing's text, "Unknown Claude Code account: {account}", "Claude Code was not
// found. ...".
std::expected<std::vector<EffortlessState>, std::string> effortless_install_run(
    const std::vector<std::string>& accounts, const Settings& settings,
    const std::string& marketplace_source = effortless_marketplace_source());

// The page commands' bodies (on the blocking-task pool): a failure of the work itself answers
// "Effortless worker failed: {error}".
std::expected<std::vector<EffortlessState>, std::string> effortless_status_command();
std::expected<std::vector<EffortlessState>, std::string> effortless_install_command(const std::vector<std::string>& accounts,
                                                                                    const Settings& settings);
