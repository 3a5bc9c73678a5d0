/*
 * Looks again and again for accounts without hooks of this program and installs into them
 * unattended. Each pass holds the write lock it shares with the apply, picks accounts by their
 * status and runs preview and commit back to back. A guard around the install edit parses the file
 * again on every run, so entries that appeared after the status check are not doubled. The loop
 * settles the setting once and then reads fresh settings before each pass.
 */
#include "app/agents/accounts_watcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/accounts_apply.h"
#include "app/agents/claude_accounts.h"
#include "app/agents/claude_hooks.h"
#include "app/agents/hook_status.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings.h"
#include "app/foundation/settings_live.h"

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kPassInterval{600};

bool holds_own_entry(const Json& root) {
  const auto entries = hook_entries(root);
  return std::any_of(entries.begin(), entries.end(), [](const Json* entry) { return is_own_entry(*entry); });
}

bool is_new_account(const AccountHookStatus& status) {
  // All three conditions must hold. An account whose status has an error is not taken as new, so
  // it is left alone.
  return !status.error && status.ours == 0 && status.status == "falta";
}

}  // namespace

FileEdit new_account_guard(const FileEdit& install_edit, std::shared_ptr<bool> went_ahead) {
  // A copy, because the returned edit can outlive `install_edit`.
  EditTransform install = install_edit.transform;
  return FileEdit{install_edit.path,
                  [install, went_ahead](const std::optional<std::string>& current)
                      -> std::expected<EditOutcome, std::string> {
                    auto root = parse_config_json(current, "settings.json");
                    if (!root) return std::unexpected(root.error());
                    // Giving the same content on both sides means no change, and the flag keeps
                    // its value. The caller can thus tell this case from an install.
                    if (holds_own_entry(*root)) return EditOutcome{current.value_or(""), current};
                    if (went_ahead) *went_ahead = true;
                    return install(current);
                  }};
}

void settle_hooks_new_accounts(bool initial) {
  std::lock_guard lock(hooks_write_lock());
  // Checked under the lock, so a choice saved by an apply that ran just before is not overwritten.
  if (settings_snapshot().hooksNewAccounts.has_value()) return;
  if (auto saved = set_hooks_new_accounts(initial); !saved) app_log("could not save hook settings: " + saved.error());
}

int run_new_accounts_pass(const Settings& settings, const fs::path& home) {
  int installed = 0;
  {
    std::lock_guard lock(hooks_write_lock());
    // The setting is optional: both unset and false end the pass here.
    if (settings.hooksNewAccounts != true) return 0;
    std::vector<std::string> messages;
    const HookCommands commands = hook_commands(settings);
    auto listing = list_claude_accounts(home);
    if (!listing) messages.push_back("hooks: can't list the accounts to find a new one (" + listing.error() + ")");
    // A failed listing leaves this empty, so the pass still reaches the logging below and returns
    // 0.
    const std::vector<std::string> accounts = listing ? listing->accounts : std::vector<std::string>{};
    for (const std::string& account : accounts) {
      if (!is_new_account(account_hook_status(home, account, commands))) continue;
      // A new flag for each account, shared with the guard's closure. The preview run can set it
      // too, so it is cleared before the commit.
      auto went_ahead = std::make_shared<bool>(false);
      const auto plan = settings_json_write(home, account_settings_path(home, account), account, commands, true, false);
      const FileEdit edits[] = {new_account_guard(plan.front(), went_ahead)};
      auto preview = preview_config_edits(edits);
      // Only the commit's own re-check decides whether the install went ahead.
      *went_ahead = false;
      std::expected<std::vector<fs::path>, std::string> committed =
          preview ? commit_config_edits(edits, preview->fingerprint)
                  : std::expected<std::vector<fs::path>, std::string>(std::unexpected(preview.error()));
      if (!committed) {
        messages.push_back("hooks: new account " + account + ": hooks not installed (" + committed.error() + ")");
      } else if (*went_ahead) {
        // A commit that succeeds with the flag unset found own entries already there, so it is
        // neither logged nor counted.
        messages.push_back("hooks: new account " + account + ": Nubix's hooks installed");
        ++installed;
      }
    }
    for (auto& message : messages) app_log(std::move(message));
  }
  // Done after the block above has released the lock.
  if (installed > 0) refresh_hooks_installed();
  return installed;
}

void watch_new_accounts(std::stop_token stop, bool initial) {
  settle_hooks_new_accounts(initial);
  std::mutex mutex;
  std::condition_variable_any woken;
  while (!stop.stop_requested()) {
    run_new_accounts_pass(settings_snapshot(), home_dir());
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only by timeout or by a stop request, which
    // wakes it at once. The mutex is there for the wait and guards no data.
    woken.wait_for(lock, stop, kPassInterval, [] { return false; });
  }
}
