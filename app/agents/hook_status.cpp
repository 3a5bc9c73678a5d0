/*
 * Fills one row per Claude Code account from that account's settings file, then folds the rows
 * into a report for the page. A row collects its error, duplicate and missing lists first and gets
 * its status word last, because the word is derived from them. hooks_status_report joins the rows
 * with the status-line check and the look at the hook program's file, and refresh_hooks_installed
 * stores its verdict in the settings. A broken account becomes an error row, so the others are
 * still reported. agent_hooks_status uses a looser test of its own that only searches command
 * texts for a name.
 */
#include "app/agents/hook_status.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/agents/claude_hooks.h"
#include "app/foundation/config_file.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"

namespace fs = std::filesystem;

namespace {

// Readable and unreadable rows arrive as two separate runs, and this merges them into account
// order. The sort is stable, so rows that compare equal keep the order in which they were added.
bool sort_rows(std::vector<AccountHookStatus>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const AccountHookStatus& a, const AccountHookStatus& b) {
    return compare_account_dirs(a.account, b.account) < 0;
  });
  return true;
}

}  // namespace

// The first match wins, so the order ranks the problems: a row with "Stop" duplicated and
// "SessionStart" missing reads "em_dobro", while missingEvents still names the other problem.
std::string status_word(const AccountHookStatus& row) {
  if (row.error) return "erro";
  if (!row.duplicateEvents.empty()) return "em_dobro";
  if (!row.missingEvents.empty()) return "falta";
  return "ok";
}

Json to_json(const AccountHookStatus& row) {
  Json out = Json::object();
  out["account"] = row.account;
  out["settingsPath"] = row.settingsPath;
  out["status"] = row.status;
  out["ours"] = row.ours;
  out["antigos"] = row.antigos;
  out["missingEvents"] = row.missingEvents;
  out["duplicateEvents"] = row.duplicateEvents;
  out["error"] = text_or_null(row.error);
  return out;
}

Json to_json(const HooksStatus& status) {
  Json out = Json::object();
  out["installed"] = status.installed;
  out["planRelayInstalled"] = status.planRelayInstalled;
  out["settingsPath"] = status.settingsPath;
  out["hookPath"] = status.hookPath;
  out["hookReady"] = status.hookReady;
  Json rows = Json::array();
  for (const auto& row : status.accounts) rows.push_back(to_json(row));
  out["accounts"] = std::move(rows);
  out["error"] = text_or_null(status.error);
  out["bridgeError"] = text_or_null(status.bridgeError);
  return out;
}

std::expected<Json, std::string> read_json_file_guarded(const fs::path& path) {
  auto bytes = read_text_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing file is not a read error: it gets past the check above as an empty inner value,
  // which the parser turns into an empty object.
  return parse_config_json(*bytes, path.string());
}

bool status_line_is_ours(const Json& root) {
  auto line = root.find("statusLine");
  if (line == root.end() || !line->is_object()) return false;
  auto command = line->find("command");
  return command != line->end() && command->is_string() && is_own_hook_text(command->get_ref<const std::string&>());
}

// Reads the entries twice with different aims: first under every event key in the file, to count
// what is ours and find duplicates, then per event in HOOK_EVENTS, to find what is missing.
AccountHookStatus account_hook_status(const fs::path& home, std::string_view account, const HookCommands& commands) {
  AccountHookStatus row;
  row.account = std::string(account);
  const fs::path path = account_settings_path(home, account);
  row.settingsPath = path.string();

  auto root = read_json_file_guarded(path);
  if (!root) row.error = root.error();
  if (root) {
    // Only the verdict is used here: settings that strip_own_hooks rejects give an error row
    // instead of counts.
    if (auto valid = strip_own_hooks(*root, false); !valid) row.error = valid.error();
  }
  // Must return here, since root may hold no value and the code below dereferences it. Counts stay
  // 0 and both lists stay empty.
  if (row.error) {
    row.status = status_word(row);
    return row;
  }

  // Stays null when "hooks" is absent or not an object. Nothing is counted then, and each event
  // with a wanted entry ends up missing.
  const Json* hooks = nullptr;
  if (auto it = root->find("hooks"); it != root->end() && it->is_object()) hooks = &*it;
  if (hooks) {
    for (const auto& [key, groups] : hooks->items()) {
      if (!groups.is_array()) continue;
      // Counted per event across all its groups, and by kind, because one relay plus one waiter is
      // a normal pair. Two relays and no waiter give 2 and 0, so the event is listed once as
      // duplicated.
      int relays = 0, waiters = 0;
      for (const Json& group : groups) {
        if (!group.is_object()) continue;
        auto entries = group.find("hooks");
        if (entries == group.end() || !entries->is_array()) continue;
        for (const Json& entry : *entries) {
          // Tested before the ownership check, so a legacy entry is counted even if is_own_entry
          // turns it down.
          if (is_legacy_entry(entry)) ++row.antigos;
          if (!is_own_entry(entry)) continue;
          ++row.ours;
          if (is_waiter_entry(entry))
            ++waiters;
          else
            ++relays;
        }
      }
      if (relays > 1 || waiters > 1) row.duplicateEvents.push_back(key);
    }
  }

  for (const HookEvent& event : HOOK_EVENTS) {
    // Holds pointers into root, which is neither changed nor destroyed before the function
    // returns. Groups for which all_matcher_hooks gives null add nothing, so one of our entries
    // there counts in `ours` but can't satisfy the event.
    std::vector<const Json*> existing;
    if (hooks) {
      if (auto groups = hooks->find(std::string(event.name)); groups != hooks->end() && groups->is_array()) {
        for (const Json& group : *groups)
          if (const Json* entries = all_matcher_hooks(group))
            for (const Json& entry : *entries) existing.push_back(&entry);
      }
    }
    for (const Json& wanted : desired_hook_entries(commands, account, event.name, event.timeout)) {
      // Being ours is not enough: the entry must equal the wanted one by json_same, so an outdated
      // entry leaves the event missing.
      const bool found =
          std::any_of(existing.begin(), existing.end(), [&](const Json* e) { return json_same(*e, wanted); });
      if (!found) {
        row.missingEvents.emplace_back(event.name);
        // One absent entry settles the event; without the break, an event lacking two entries
        // would be listed twice.
        break;
      }
    }
  }
  row.status = status_word(row);
  return row;
}

// Fails only when the accounts can't be listed. Trouble with a single account is carried in its
// row.
std::expected<std::vector<AccountHookStatus>, std::string> account_hook_statuses(const fs::path& home,
                                                                                 const HookCommands& commands) {
  auto listing = list_claude_accounts(home);
  if (!listing) return std::unexpected(listing.error());
  std::vector<AccountHookStatus> rows;
  for (const auto& account : listing->accounts) rows.push_back(account_hook_status(home, account, commands));
  for (const auto& account : listing->unreadable) {
    AccountHookStatus row;
    row.account = account;
    row.settingsPath = account_settings_path(home, account).string();
    row.status = "erro";
    // Makes hooks_installed skip this row. An error row from a folder that was listed normally
    // lacks this mark and does count against the verdict.
    row.unreadable = true;
    row.error = translate("Can't open this account folder ({path}). Its hooks are left as they are.",
                          {{"path", (home / account).string()}});
    rows.push_back(std::move(row));
  }
  sort_rows(rows);
  return rows;
}

// For example, "ok" plus an unreadable row gives true, "ok" plus "falta" gives false, and no rows
// or only unreadable ones give false.
bool hooks_installed(const std::vector<AccountHookStatus>& rows) {
  bool any = false;
  for (const auto& row : rows) {
    if (row.unreadable) continue;
    if (row.status != "ok") return false;
    any = true;
  }
  return any;
}

HooksStatus hooks_status_report(const Settings& settings) {
  HooksStatus out;
  const HookCommands commands = hook_commands(settings);
  auto rows = account_hook_statuses(home_dir(), commands);
  if (rows)
    out.accounts = std::move(*rows);
  else
    out.error = rows.error();
  // After a failed listing the accounts are still empty, so this comes out false.
  out.installed = hooks_installed(out.accounts);

  const fs::path claude = claude_settings_path();
  out.settingsPath = claude.string();
  // A failure here goes to the log, not into the report, and planRelayInstalled keeps its false.
  if (auto root = read_json_file_guarded(claude); root)
    out.planRelayInstalled = status_line_is_ours(*root);
  else
    app_log(root.error());

  const fs::path hook = hook_exe_path();
  out.hookPath = hook.string();
  struct stat st{};
  // stat follows symbolic links, so a link to the program counts as ready, while a dangling link
  // or a directory doesn't.
  out.hookReady = ::stat(hook.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  out.bridgeError = commands.error;
  return out;
}

void refresh_hooks_installed() {
  // The account files are read before the settings change begins, so the callback has only a bool
  // to store.
  const bool installed = hooks_status_report(settings_snapshot()).installed;
  auto saved = change_own_settings([installed](Settings& s) { s.hooksInstalled = installed; });
  if (!saved) app_log("could not save hook settings: " + saved.error());
}

std::expected<void, std::string> set_hooks_new_accounts(bool value) {
  auto saved = change_settings_quietly([value](Settings& s) { s.hooksNewAccounts = value; });
  if (!saved) return std::unexpected("could not save Nubix's settings: " + saved.error());
  return {};
}

Json hooks_status_command() { return to_json(hooks_status_report(settings_snapshot())); }

// Unlike hooks_status_command, which puts a listing failure in the report's "error" field, this
// one fails as a whole.
std::expected<Json, std::string> hooks_accounts_status_command() {
  auto rows = account_hook_statuses(home_dir(), hook_commands(settings_snapshot()));
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  for (const auto& row : *rows) out.push_back(to_json(row));
  return out;
}

namespace {

// Doesn't compare with the hook plan. A file that is absent, unreadable or of another shape simply
// means false, with no error passed on.
bool claude_integration_installed(const fs::path& home) {
  auto bytes = read_text_file(account_settings_path(home, ".claude"));
  if (!bytes || !bytes->has_value()) return false;
  std::string_view text = **bytes;
  // Drops a UTF-8 byte order mark, which is three bytes long, before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const Json root = read_json_or_discarded(text);
  if (root.is_discarded() || !root.is_object()) return false;
  auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return false;
  auto start = hooks->find("SessionStart");
  if (start == hooks->end() || !start->is_array()) return false;
  for (const Json& group : *start) {
    if (!group.is_object()) continue;
    auto entries = group.find("hooks");
    if (entries == group.end() || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      if (!entry.is_object()) continue;
      auto command = entry.find("command");
      if (command == entry.end() || !command->is_string()) continue;
      const std::string& c = command->get_ref<const std::string&>();
      // A case-sensitive search of the whole command, path included; one of the words in one entry
      // is enough.
      for (const char* word : {"Pivrano", "bravik", "nubix"})
        if (c.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

Json agent_hooks_status(const fs::path& home, const std::vector<std::pair<std::string, bool>>& agent_rows) {
  const bool claude = claude_integration_installed(home);
  Json out = Json::object();
  out["integration_claude"] = claude;
  for (const auto& [id, installed] : agent_rows) out["agent_" + id] = installed;
  // Has to follow the loop, so that it overrides the row: {"cursor", false} still comes out true
  // when Claude Code's integration is present. Otherwise the row's own value stands.
  if (claude) out["agent_cursor"] = true;
  return out;
}
