/*
 * Runs each removal in turn and gathers the failure texts, where an empty optional means success
 * all the way up to the exit code. Accounts, status line and agents each preview their change and
 * commit it straight away with the ticket or fingerprint of that preview. Where no agent hooks are
 * detected, the agent's files are only read, to report a leftover mention of the hook program.
 */
#include "app/agents/uninstall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

#include "app/agents/accounts_apply.h"
#include "app/agents/agent_hooks.h"
#include "app/agents/claude_accounts.h"
#include "app/agents/claude_hooks.h"
#include "app/agents/hook_status.h"
#include "app/agents/status_line.h"
#include "app/foundation/config_file.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/util.h"

namespace fs = std::filesystem;

namespace {

// The Claude Code accounts' part: nothing, or the combined text of the accounts that failed.
std::optional<std::string> uninstall_accounts(const fs::path& home, const HookCommands& commands) {
  // Held across preview and apply, so no other holder of this lock can write in between. It is
  // released on return, before apply_status_line takes the same lock for the status line.
  std::lock_guard lock(hooks_write_lock());
  auto preview = preview_account_hooks(home, commands, false, false);
  if (!preview) return preview.error();
  auto rows = apply_account_hooks(home, commands, false, false, preview->ticket);
  // A failure here concerns the whole run; failures of single accounts arrive inside the rows.
  if (!rows) return rows.error();
  std::vector<std::string> applied, backups, errors;
  for (const AccountApplyRow& row : *rows) {
    // The three tests are independent, so one account can appear in several lists, for example
    // with both a backup and an error.
    if (row.applied) applied.push_back(row.account);
    if (!row.backup.empty()) backups.push_back(row.backup);
    if (row.error) errors.push_back(row.account + ": " + *row.error);
  }
  if (errors.empty()) return std::nullopt;
  // With "a" applied and "b" refused, the text reads "Applied accounts: a", then the backups, then
  // "b: " and its reason. The successes are named so that the user can tell which accounts have
  // already changed.
  return "Applied accounts: " + join(applied, ", ") + "\nBackups: " + join(backups, "\n") + "\n" + join(errors, "\n");
}

// Only reports and changes nothing: these are the account folders that the listing could not
// examine.
std::optional<std::string> unreachable_accounts(const fs::path& home) {
  auto listing = list_claude_accounts(home);
  if (!listing || listing->unreadable.empty()) return std::nullopt;
  return "Not reachable, hooks left in place: " + join(listing->unreadable, ", ");
}

// The ".claude" account's status line: ours goes back to the user's previous one (or away); one the
// user set since stays.
std::optional<std::string> uninstall_status_line() {
  auto root = read_json_file_guarded(claude_settings_path());
  if (!root) return root.error();
  // A missing or foreign line counts as success and ends here, before anything is previewed.
  if (!status_line_is_ours(*root)) return std::nullopt;
  auto preview = preview_config_edits(status_line_edit(false, read_previous_status_line()));
  if (!preview) return preview.error();
  // Calls apply_status_line rather than status_line_apply, which would also write this program's
  // settings record.
  if (auto applied = apply_status_line(false, preview->fingerprint); !applied) return applied.error();
  return std::nullopt;
}

// The whole file, or the system's reason it cannot be read; nullopt content when it is missing.
std::expected<std::optional<std::string>, std::string> read_plain(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal result, kept apart from a file that exists but cannot be opened.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno, and the message would then give the wrong
      // reason.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::optional<std::string> check_plugin_file(HookAgent agent, const fs::path& path) {
  const std::string name(agent_display_name(agent));
  auto text = read_plain(path);
  if (!text) return name + ": can't read " + path.string() + ": " + text.error();
  if (!text->has_value()) return std::nullopt;
  // Callers come here only after detection found no installed hooks, so a mention of the hook
  // program is something the removal plan would not have handled.
  if (is_own_hook_text(**text)) return name + ": " + path.string() + " mentions nubix-hook but can't be read as a config";
  return std::nullopt;
}

std::optional<std::string> uninstall_agent_hooks(HookAgent agent, const fs::path& home, const fs::path& hook_path) {
  const std::string name(agent_display_name(agent));
  // Detection decides the path: a detected agent is edited and its result returned at once, so the
  // file check below never runs after a commit.
  if (agent_hooks_installed(agent, home)) {
    auto preview = preview_config_edits(agent_hook_plan(agent, home, hook_path, false));
    if (!preview) return name + ": " + preview.error();
    auto committed = commit_agent_hooks(agent, home, hook_path, false, preview->fingerprint);
    if (!committed) return name + ": " + committed.error();
    return std::nullopt;
  }
  std::vector<fs::path> files = agent_hook_files(agent, home);
  for (fs::path& legacy : legacy_agent_hook_files(agent, home)) files.push_back(std::move(legacy));
  // Current files come before legacy ones and the first finding ends the loop, so an agent adds at
  // most one line to the report.
  for (const fs::path& file : files)
    if (auto line = check_plugin_file(agent, file)) return line;
  return std::nullopt;
}

std::optional<std::string> uninstall_hooks() {
  const fs::path home = home_dir();
  // Removal needs only the hook program's command; the bridge plays no part in it.
  const HookCommands commands{.relay = hook_program_command()};

  std::vector<std::string> errors;
  if (auto accounts = uninstall_accounts(home, commands)) errors.push_back(std::move(*accounts));
  const std::optional<std::string> unreachable = unreachable_accounts(home);
  if (auto status_line = uninstall_status_line()) errors.push_back(std::move(*status_line));

  std::vector<std::string> agent_lines;
  const fs::path hook = hook_exe_path();
  for (HookAgent agent : kAgentListingOrder)
    if (auto line = uninstall_agent_hooks(agent, home, hook)) agent_lines.push_back(std::move(*line));
  // The agents' lines become one entry, placed after those of the accounts and the status line.
  if (!agent_lines.empty()) errors.push_back(join(agent_lines, "\n"));

  // Added last although it was gathered earlier. It also makes the run count as failed, because
  // hooks remain in those folders.
  if (unreachable) errors.push_back(*unreachable);
  if (errors.empty()) return std::nullopt;
  return join(errors, "\n");
}

int uninstall_hooks_exit_code() {
  auto error = uninstall_hooks();
  if (!error) return 0;
  const std::string line = "could not uninstall Claude Code hooks: " + *error;
  app_log(line);
  std::cerr << line << "\n";
  return 1;
}
