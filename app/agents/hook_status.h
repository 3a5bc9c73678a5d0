#pragma once
// Whether the hook program is wired into each Claude Code account, judged against what the hook
// plan would write, without writing any file. Also keeps the settings fields hooksInstalled and
// hooksNewAccounts in step.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/claude_accounts.h"
#include "app/foundation/json.h"

struct Settings;

struct AccountHookStatus {
  std::string account;
  std::string settingsPath;
  std::string status;  // "erro", "em_dobro", "falta" or "ok"
  int ours = 0;
  int antigos = 0;
  std::vector<std::string> missingEvents;
  std::vector<std::string> duplicateEvents;
  std::optional<std::string> error;
  bool unreadable = false;  // not serialised
};

struct HooksStatus {
  bool installed = false;
  bool planRelayInstalled = false;
  std::string settingsPath;
  std::string hookPath;
  bool hookReady = false;
  std::vector<AccountHookStatus> accounts;
  std::optional<std::string> error;
  std::optional<std::string> bridgeError;
};

Json to_json(const AccountHookStatus& row);
Json to_json(const HooksStatus& status);

// "erro" when error, "em_dobro" when duplicates, "falta" when missing, else "ok".
std::string status_word(const AccountHookStatus& row);

// read_text_file + parse_config_json with the full path as the label; no file is an empty object.
std::expected<Json, std::string> read_json_file_guarded(const std::filesystem::path& path);
// "statusLine" is an object whose "command" names the hook program.
bool status_line_is_ours(const Json& root);

AccountHookStatus account_hook_status(const std::filesystem::path& home, std::string_view account,
                                      const HookCommands& commands);
// Every listed account, then every unreadable one (status "erro"), in account order.
std::expected<std::vector<AccountHookStatus>, std::string> account_hook_statuses(const std::filesystem::path& home,
                                                                                 const HookCommands& commands);
// At least one readable row, and every readable row "ok".
bool hooks_installed(const std::vector<AccountHookStatus>& rows);

HooksStatus hooks_status_report(const Settings& settings);

// Recomputes `installed` from the live settings, stores it in hooksInstalled, saves and broadcasts.
void refresh_hooks_installed();
// Stores hooksNewAccounts and saves settings.json (no broadcast). Error: "could not save Nubix's
// settings: {}".
std::expected<void, std::string> set_hooks_new_accounts(bool value);

// Page commands.
Json hooks_status_command();
std::expected<Json, std::string> hooks_accounts_status_command();
// "integration_claude" (the .claude account's SessionStart names us), each agent row as
// "agent_<id>", and "agent_cursor" true when Claude Code's integration is (Cursor reads it).
Json agent_hooks_status(const std::filesystem::path& home, const std::vector<std::pair<std::string, bool>>& agent_rows);
