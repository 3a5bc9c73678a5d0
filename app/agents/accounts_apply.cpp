/*
 * Previews and then applies the hook edits account by account, with a JSON ticket text as the link
 * between the two steps. The preview builds the edit for each listed account, shows its diff and
 * records the content fingerprint in the ticket, next to the two flags and a hash of the commands.
 * The apply compares those flags and that hash with its own, rebuilds the edits and commits an
 * account only while its file still has the recorded fingerprint. A failure within one account
 * stays in its row, while a bad ticket, command set or listing ends the call before any account
 * file is written.
 */
#include "app/agents/accounts_apply.h"

#include <algorithm>
#include <set>

#include "app/agents/claude_hooks.h"
#include "app/foundation/config_file.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"

namespace fs = std::filesystem;

namespace {

std::string out_of_date_text() {
  return translate("The preview is out of date. Nothing was written — review the new diff.");
}

// The loop runs while `start` is at most the size, so text after the last newline is tested too:
// "a\nb" gives the pieces "a" and "b". An empty diff is tested as one empty line.
bool has_change_line(std::string_view diff) {
  size_t start = 0;
  while (start <= diff.size()) {
    size_t end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    if (is_change_line(diff.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Makes "{}\n" compare equal to "{}". apply_one trims the new content this way before it compares
// it with the old side, which it takes as it is.
std::string trim_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Reads one member of a ticket record given as an object or as a positional array.
const Json* member(const Json& record, const char* key, size_t index) {
  // The result points into `record`, so it is valid only while that value lives unchanged. An
  // array too short for `index` counts as a missing member, just like an absent key.
  if (record.is_object()) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array() && index < record.size()) return &record[index];
  return nullptr;
}

std::expected<std::optional<std::string>, std::string> optional_member(const Json& record, const char* key,
                                                                       size_t index) {
  const Json* v = member(record, key, index);
  // Missing and null are the same here. Only a value of another type is an error, so the short
  // array ["work"] is a valid entry without a fingerprint, and apply_one later refuses to write
  // it.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string or null");
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<AccountTicket, std::string> parse_account_ticket(const Json& record) {
  if (!record.is_object() && !record.is_array()) return std::unexpected("an account entry is not an object");
  AccountTicket out;
  // The indexes 0, 1 and 2 define the array form of an entry. Moving one changes how array tickets
  // are read, while the object form goes by key.
  const Json* account = member(record, "account", 0);
  if (!account) return std::unexpected("missing field `account`");
  if (!account->is_string()) return std::unexpected("invalid type for `account`, expected a string");
  out.account = account->get<std::string>();
  auto fingerprint = optional_member(record, "fingerprint", 1);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  out.fingerprint = *fingerprint;
  auto error = optional_member(record, "error", 2);
  if (!error) return std::unexpected(error.error());
  out.error = *error;
  return out;
}

}  // namespace

std::string ticket_text(const BatchTicket& ticket) {
  Json accounts = Json::array();
  for (const auto& a : ticket.accounts) {
    Json entry = Json::object();
    entry["account"] = a.account;
    // A missing value is written as null instead of being left out, and optional_member turns it
    // back into nullopt.
    entry["fingerprint"] = text_or_null(a.fingerprint);
    entry["error"] = text_or_null(a.error);
    accounts.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["install"] = ticket.install;
  out["remover_antigos"] = ticket.remover_antigos;
  out["config"] = ticket.config;
  out["accounts"] = std::move(accounts);
  // With the replace handler, invalid UTF-8 in an error text or a name becomes a replacement
  // character. The default handler would throw, and nothing here catches it.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<BatchTicket, std::string> parse_ticket(std::string_view text) {
  auto read = read_json(text);
  if (!read) return std::unexpected(read.error());
  Json root = std::move(*read);
  if (!root.is_object() && !root.is_array()) return std::unexpected("the preview is not an object");
  BatchTicket out;
  // Unlike optional_member, this treats a missing member as an error, so a ticket can't fall back
  // to the false defaults of BatchTicket. Only real booleans pass: 0 or "false" is refused.
  const auto flag = [&](const char* key, size_t index, bool& into) -> std::expected<void, std::string> {
    const Json* v = member(root, key, index);
    if (!v) return std::unexpected(std::string("missing field `") + key + "`");
    if (!v->is_boolean()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a boolean");
    into = v->get<bool>();
    return {};
  };
  if (auto ok = flag("install", 0, out.install); !ok) return std::unexpected(ok.error());
  if (auto ok = flag("remover_antigos", 1, out.remover_antigos); !ok) return std::unexpected(ok.error());
  const Json* config = member(root, "config", 2);
  if (!config) return std::unexpected("missing field `config`");
  if (!config->is_string()) return std::unexpected("invalid type for `config`, expected a string");
  out.config = config->get<std::string>();
  const Json* accounts = member(root, "accounts", 3);
  if (!accounts) return std::unexpected("missing field `accounts`");
  if (!accounts->is_array()) return std::unexpected("invalid type for `accounts`, expected a sequence");
  // One bad entry rejects the whole ticket, so a caller never gets a shortened account list.
  for (const Json& record : *accounts) {
    auto account = parse_account_ticket(record);
    if (!account) return std::unexpected(account.error());
    out.accounts.push_back(std::move(*account));
  }
  return out;
}

std::mutex& hooks_write_lock() {
  // The local static is created on first use, and C++ makes that thread-safe. The mutex is not
  // recursive: code that runs under it, such as apply_account_hooks, must not take it again.
  static std::mutex lock;
  return lock;
}

std::expected<std::string, std::string> hook_config_fingerprint(const HookCommands& commands) {
  try {
    // Strict dump, unlike ticket_text: invalid UTF-8 throws and becomes an error. With replacement
    // characters, two different commands could end up with the same hash and pass as the reviewed
    // ones.
    return fnv1a_hex(hook_commands_json(commands).dump());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<AccountsPreview, std::string> preview_account_hooks(const fs::path& home, const HookCommands& commands,
                                                                  bool install, bool remove_legacy) {
  auto listing = list_claude_accounts(home);
  if (!listing) return std::unexpected(listing.error());
  // An empty listing is an error only for an install. A removal with no accounts gives no rows and
  // a ticket with an empty account list.
  if (install && listing->accounts.empty())
    return std::unexpected(translate("No Claude Code account in {home} (.claude). Open Claude Code once, then try again.",
                                     {{"home", home.string()}}));

  AccountsPreview out;
  BatchTicket ticket{.install = install, .remover_antigos = remove_legacy};
  for (const std::string& account : listing->accounts) {
    const fs::path settings = account_settings_path(home, account);
    Json row = Json::object();
    row["account"] = account;
    row["settingsPath"] = settings.string();
    // apply_one repeats this call with the same arguments. The two must stay alike, or the apply
    // would write something other than the diff shown here.
    const auto edits = settings_json_write(home, settings, account, commands, install, remove_legacy);
    auto preview = preview_config_edits(edits);
    if (!preview) {
      row["preview"] = nullptr;
      row["error"] = preview.error();
      // A failed account stays in the ticket with its error and no fingerprint. The other accounts
      // can still be applied, and apply_one gives this error back for this one.
      ticket.accounts.push_back({account, std::nullopt, preview.error()});
    } else {
      Json shown = Json::object();
      shown["diff"] = preview->diff;
      // A diff without change lines means there is nothing to write, so the row names no backup.
      shown["backup"] = has_change_line(preview->diff) ? preview->backup : std::string();
      shown["settingsPath"] = preview->paths;
      shown["fingerprint"] = preview->fingerprint;
      row["preview"] = std::move(shown);
      row["error"] = nullptr;
      ticket.accounts.push_back({account, preview->fingerprint, std::nullopt});
    }
    out.rows.push_back(std::move(row));
  }
  // The hash covers the commands, not one account, so it is made once. If it fails, the rows
  // already built are dropped, because a ticket without it could not be checked.
  auto config = hook_config_fingerprint(commands);
  if (!config) return std::unexpected(config.error());
  ticket.config = *config;
  out.ticket = ticket_text(ticket);
  return out;
}

Json to_json(const AccountApplyRow& row) {
  Json out = Json::object();
  out["account"] = row.account;
  out["applied"] = row.applied;
  out["backup"] = row.backup;
  out["status"] = to_json(row.status);
  out["error"] = text_or_null(row.error);
  return out;
}

namespace {

// Writes one reviewed account; the backups made on success.
std::expected<std::vector<fs::path>, std::string> apply_one(const fs::path& home, const HookCommands& commands,
                                                           bool install, bool remove_legacy,
                                                           const AccountTicket& reviewed) {
  // No fingerprint means no diff was reviewed, so the account is refused before its file is read.
  // The text from the preview is used if there is one.
  if (!reviewed.fingerprint)
    return std::unexpected(reviewed.error.value_or("This account has no reviewed diff."));
  const fs::path settings = account_settings_path(home, reviewed.account);
  const auto edits = settings_json_write(home, settings, reviewed.account, commands, install, remove_legacy);
  auto current = read_text_file(settings);
  if (!current) return std::unexpected(current.error());
  // Checked before the transform runs, so the user gets a message that names the path. The same
  // fingerprint also goes to the commit below.
  if (content_fingerprint(*current) != *reviewed.fingerprint)
    return std::unexpected(translate("{path} changed since the preview. Nothing was written — review the new diff.",
                                     {{"path", settings.string()}}));
  // A trial run on the text just read shows whether there is anything to write. It uses the first
  // edit, so settings_json_write must return at least one.
  auto outcome = edits.front().transform(*current);
  if (!outcome) return std::unexpected(outcome.error());
  // New content equal to the old side apart from its trailing newlines is no change. Without new
  // content the edit removes the file, which is no change only if there is none.
  const bool unchanged = outcome->new_content ? trim_newlines(*outcome->new_content) == outcome->old_side
                                              : !current->has_value();
  // Nothing to do counts as success with no backups, so the caller marks the row as applied.
  if (unchanged) return std::vector<fs::path>{};
  return commit_config_edits(edits, *reviewed.fingerprint);
}

}  // namespace

std::expected<std::vector<AccountApplyRow>, std::string> apply_account_hooks(const fs::path& home,
                                                                             const HookCommands& commands,
                                                                             bool install, bool remove_legacy,
                                                                             std::string_view ticket_text_in) {
  auto ticket = parse_ticket(ticket_text_in);
  if (!ticket) return std::unexpected("Invalid hook preview: " + ticket.error());
  auto config = hook_config_fingerprint(commands);
  if (!config) return std::unexpected(config.error());
  // The ticket must match this call in both flags and in the command hash. A ticket previewed for
  // an install can't drive a removal, and commands that changed since the preview need a new one.
  if (ticket->install != install || ticket->remover_antigos != remove_legacy || ticket->config != *config)
    return std::unexpected(out_of_date_text());
  auto listing = list_claude_accounts(home);
  if (!listing) return std::unexpected(listing.error());
  std::set<std::string> seen;
  // The names become part of a path in apply_one, so each must pass the folder name test first. A
  // repeated name is refused because its second turn could meet a file the first turn had changed.
  // The check covers the whole list before the first write.
  for (const auto& a : ticket->accounts)
    if (!is_account_folder_name(a.account) || !seen.insert(a.account).second)
      return std::unexpected("Invalid account list in the hook preview.");

  std::vector<AccountApplyRow> rows;
  for (const AccountTicket& reviewed : ticket->accounts) {
    AccountApplyRow row{.account = reviewed.account};
    // An account that is gone since the preview gets an error row. One added since then is not in
    // the ticket, so it gets no row and no write.
    const bool listed = std::find(listing->accounts.begin(), listing->accounts.end(), reviewed.account) !=
                        listing->accounts.end();
    auto result = listed ? apply_one(home, commands, install, remove_legacy, reviewed)
                         : std::expected<std::vector<fs::path>, std::string>(std::unexpected(out_of_date_text()));
    // Read after the attempt, so the row shows the state the apply left behind, also when it
    // failed.
    row.status = account_hook_status(home, reviewed.account, commands);
    if (result) {
      row.applied = true;
      std::vector<std::string> backups;
      for (const fs::path& backup : *result) backups.push_back(backup.string());
      row.backup = join(backups, "\n");
    } else {
      app_log(reviewed.account + ": " + result.error());
      row.error = result.error();
      // The failure overrides the status just read, which could otherwise look normal although
      // this apply did nothing.
      row.status.status = "erro";
      row.status.error = result.error();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

HookCommands commands_for(bool install) {
  if (install) return hook_commands(settings_snapshot());
  // A removal sets only the relay command and takes no settings snapshot here. Preview and apply
  // both get their commands from this function, so equal flags lead to comparable hashes.
  return HookCommands{.relay = hook_program_command()};
}

}  // namespace

std::expected<Json, std::string> hooks_accounts_preview(bool install, bool remover_antigos) {
  const HookCommands commands = commands_for(install);
  auto preview = preview_account_hooks(home_dir(), commands, install, remover_antigos);
  if (!preview) return std::unexpected(preview.error());
  Json out = Json::object();
  out["accounts"] = std::move(preview->rows);
  // Despite the key, this is the whole ticket text and not a hash. The page must hand it back
  // unchanged as the `ticket` of the apply.
  out["fingerprint"] = preview->ticket;
  // A command error is reported next to the rows and does not stop the preview by itself.
  out["bridgeError"] = text_or_null(commands.error);
  return out;
}

std::expected<Json, std::string> hooks_accounts_apply(bool install, bool remover_antigos, const std::string& ticket) {
  std::lock_guard lock(hooks_write_lock());
  if (!install) {
    // Switched off before any hook is removed, so a later watcher pass that reads the setting does
    // not install them again. If it can't be saved, nothing is removed.
    if (auto saved = set_hooks_new_accounts(false); !saved) return std::unexpected(saved.error());
  }
  const HookCommands commands = commands_for(install);
  auto rows = apply_account_hooks(home_dir(), commands, install, remover_antigos, ticket);
  if (!rows) return std::unexpected(rows.error());
  // Automatic installs are turned on only after at least one account succeeded, and an account
  // that needed no change counts. A failed save is just logged, since the hooks are already in
  // place.
  if (install && std::any_of(rows->begin(), rows->end(), [](const AccountApplyRow& r) { return r.applied && !r.error; })) {
    if (auto saved = set_hooks_new_accounts(true); !saved) app_log(saved.error());
  }
  // Runs even if some rows failed, because others may have changed the installed state.
  refresh_hooks_installed();
  Json accounts = Json::array();
  for (const auto& row : *rows) accounts.push_back(to_json(row));
  Json out = Json::object();
  out["accounts"] = std::move(accounts);
  out["bridgeError"] = text_or_null(commands.error);
  return out;
}
