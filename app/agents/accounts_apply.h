#pragma once
// Installing or removing the hooks in every Claude Code account in two steps the user sees: a
// preview (per account the diff and the backup, plus a ticket recording what was reviewed) and an
// apply that writes exactly what was reviewed, refusing any account whose file changed since.
// The ticket lives in the page; nothing is kept here between the two.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/agents/claude_accounts.h"
#include "app/agents/hook_status.h"
#include "app/foundation/json.h"

struct AccountTicket {
  std::string account;
  std::optional<std::string> fingerprint;  // nullopt when the account's preview failed
  std::optional<std::string> error;
};

struct BatchTicket {
  bool install = false;
  bool remover_antigos = false;
  std::string config;  // hook_config_fingerprint of the commands previewed
  std::vector<AccountTicket> accounts;
};

// Compact JSON of the ticket (keys: install, remover_antigos, config, accounts).
std::string ticket_text(const BatchTicket& ticket);
// Reads a ticket back (object form, or the members as an array in the same order).
std::expected<BatchTicket, std::string> parse_ticket(std::string_view text);

// Held by the apply for its whole run and by each pass of the new-accounts watcher.
std::mutex& hooks_write_lock();

// fnv1a_hex of the compact {"relay","waiter","error"} JSON.
std::expected<std::string, std::string> hook_config_fingerprint(const HookCommands& commands);

struct AccountsPreview {
  Json rows = Json::array();  // {account, settingsPath, preview|null, error|null}
  std::string ticket;
};
std::expected<AccountsPreview, std::string> preview_account_hooks(const std::filesystem::path& home,
                                                                  const HookCommands& commands, bool install,
                                                                  bool remove_legacy);

struct AccountApplyRow {
  std::string account;
  bool applied = false;
  std::string backup;
  AccountHookStatus status;
  std::optional<std::string> error;
};
Json to_json(const AccountApplyRow& row);

// Checks the ticket against the arguments and the commands, then writes account by account.
// The caller holds hooks_write_lock.
std::expected<std::vector<AccountApplyRow>, std::string> apply_account_hooks(const std::filesystem::path& home,
                                                                             const HookCommands& commands,
                                                                             bool install, bool remove_legacy,
                                                                             std::string_view ticket);

// Page commands over the live settings and home_dir(). Arguments: {install, removerAntigos} and,
// for the apply, {fingerprint: the ticket text}.
std::expected<Json, std::string> hooks_accounts_preview(bool install, bool remover_antigos);
std::expected<Json, std::string> hooks_accounts_apply(bool install, bool remover_antigos, const std::string& ticket);
