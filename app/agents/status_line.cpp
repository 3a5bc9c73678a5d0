/*
 * Rewrites the "statusLine" key of Claude Code's settings file and keeps the displaced value in a
 * side file so that it can be put back. The preview and the apply both build their edit with
 * status_line_edit, so what the page shows and what gets written follow the same rule in
 * status_line_transform. An apply holds the shared write lock while it reads the settings, saves a
 * foreign value, commits, and then tidies the saved copy. This program's own settings record
 * changes last, once the commit has succeeded.
 */
#include "app/agents/status_line.h"

#include <mutex>
#include <system_error>

#include "app/agents/accounts_apply.h"
#include "app/agents/claude_accounts.h"
#include "app/agents/claude_hooks.h"
#include "app/agents/hook_status.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"

#include "platform/save_file.h"

namespace fs = std::filesystem;

fs::path statusline_previous_path() { return hook_exe_path().parent_path() / "statusline-previous.json"; }

std::optional<Json> read_previous_status_line() {
  auto bytes = read_text_file(statusline_previous_path());
  // The outer failure is a read error, the inner empty value a missing file; callers treat both as
  // having no previous line.
  if (!bytes || !bytes->has_value()) return std::nullopt;
  Json value = read_json_or_discarded(**bytes);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::expected<EditOutcome, std::string> status_line_transform(const std::optional<std::string>& current, bool install,
                                                              const std::optional<Json>& previous) {
  // Removing from a file that is not there changes nothing and creates nothing.
  if (!current && !install) return EditOutcome{"", std::nullopt};
  auto parsed = parse_config_json(current, "settings.json");
  if (!parsed) return std::unexpected(parsed.error());
  Json root = std::move(*parsed);
  // Printed before root is changed below. Both sides come from the same printer, so the file's own
  // spacing does not show up as a difference.
  std::string old_side = current ? pretty_json(root) : std::string();

  if (install) {
    const auto existing = root.find("statusLine");
    if (existing != root.end() && !existing->is_object())
      return std::unexpected(unexpected_type_text("\"statusLine\""));
    // Starts from the existing object so its other keys survive: {"type": "command", "command":
    // "x", "padding": 0} keeps padding 0 and only loses "x".
    Json line = existing != root.end() ? *existing : Json::object();
    if (!line.contains("type")) line["type"] = "command";
    line["command"] = hook_command_line("--statusline");
    root["statusLine"] = std::move(line);
  } else {
    // A restore leaves a missing or foreign status line, and the file, exactly as they are.
    if (!status_line_is_ours(root)) return EditOutcome{*current, *current};
    if (previous)
      root["statusLine"] = *previous;
    else
      json_erase_swap(root, "statusLine");
  }
  return EditOutcome{std::move(old_side), pretty_json(root) + "\n"};
}

std::vector<FileEdit> status_line_edit(bool install, std::optional<Json> previous) {
  // The transform owns its copy of previous, because the editor runs it after this function has
  // returned.
  FileEdit edit{claude_settings_path(), [install, previous = std::move(previous)](
                                            const std::optional<std::string>& current) {
                  return status_line_transform(current, install, previous);
                }};
  return {std::move(edit)};
}

std::expected<std::string, std::string> apply_status_line(bool install, std::string_view fingerprint) {
  // The same settings.json the new-accounts watcher writes from its own thread.
  std::lock_guard lock(hooks_write_lock());
  auto bytes = read_text_file(claude_settings_path());
  if (!bytes) return std::unexpected(bytes.error());
  auto root = parse_config_json(*bytes, "settings.json");
  if (!root) return std::unexpected(root.error());
  const std::optional<Json> previous = read_previous_status_line();

  const fs::path saved_path = statusline_previous_path();
  bool saved = false;
  const auto current = root->find("statusLine");
  // Only a foreign line is saved. Installing again over our own must not replace the user's saved
  // command with ours, or a later restore would have nothing of theirs to bring back.
  if (install && current != root->end() && !status_line_is_ours(*root)) {
    std::error_code ec;
    fs::create_directories(saved_path.parent_path(), ec);
    // Must succeed before the commit, since the commit overwrites the only other copy of the
    // user's value.
    if (ec || !platform::replace_file(saved_path, pretty_json(*current), 0666, platform::Durability::on_disk))
      return std::unexpected(
          translate("Could not save your current status line next to the relay; nothing was changed."));
    saved = true;
  }

  auto backups = commit_config_edits(status_line_edit(install, previous), fingerprint);
  if (!backups) {
    // Deletes only a copy made by this call; one from an earlier install is still needed for its
    // restore.
    if (saved) {
      std::error_code ec;
      fs::remove(saved_path, ec);
    }
    return std::unexpected(backups.error());
  }
  // Waits for the commit, so a failed restore keeps the saved value for another try.
  if (!install) {
    std::error_code ec;
    fs::remove(saved_path, ec);
  }
  return backups->empty() ? std::string() : backups->front().string();
}

std::expected<Json, std::string> status_line_preview(bool install) {
  auto preview = preview_config_edits(status_line_edit(install, read_previous_status_line()));
  if (!preview) return std::unexpected(preview.error());
  Json out = Json::object();
  out["diff"] = preview->diff;
  out["backup"] = preview->backup;
  out["settingsPath"] = preview->paths;
  out["fingerprint"] = preview->fingerprint;
  return out;
}

std::expected<Json, std::string> status_line_apply(bool install, std::string_view fingerprint) {
  auto backup = apply_status_line(install, fingerprint);
  if (!backup) return std::unexpected(backup.error());
  auto changed = change_own_settings([install](Settings& s) {
    s.planRelayInstalled = install;
    if (!install) s.showPlanInDodad = false;
  });
  // Only logged: settings.json has already changed by now, so the caller still gets the backup
  // path.
  if (!changed) app_log("could not save settings: " + changed.error());
  return Json(*backup);
}
