// The setup phase of the move from the former name: other programs' files that still run the
// former installation, the former start-at-login entry, and the former installation's folder.
#include <algorithm>

#include "app/foundation/config_file.h"
#include "app/foundation/identity.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/migration.h"
#include "app/foundation/paths.h"
#include "app/foundation/util.h"
#include "platform/autostart.h"

namespace fs = std::filesystem;

namespace {

// The names in kFormerInstallNames are written in lower case, so lowering only the given name is
// enough. A new name in that list must be lower case too, or it would never match here.
bool is_former_install_name(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  return std::any_of(kFormerInstallNames.begin(), kFormerInstallNames.end(),
                     [&](std::string_view n) { return lowered == n; });
}

// Whether a Claude Code settings file still runs the former installation: its text names the
// former folder (as a path, or as a Windows path inside a JSON string), or one of its texts is a
// former prompt.
bool needs_rebrand(const std::string& bytes, const OldPathRewrite& rule) {
  // The raw bytes are searched first, so a file that names the folder counts even when it is not
  // valid JSON. The rewrite then fails on it, and that failure keeps the former installation in
  // place.
  const std::string lowered = ascii_lower(bytes);
  if (lowered.find(ascii_lower(rule.old_key)) != std::string::npos) return true;
  std::string escaped;
  for (char c : ascii_lower(rule.old_key_backslash)) {
    escaped += c;
    if (c == '\\') escaped += '\\';
  }
  if (lowered.find(escaped) != std::string::npos) return true;
  // A prompt counts only as a complete text value, which a search in the bytes can't tell, so this
  // last test needs the parsed file. Content that does not parse holds no prompt.
  const Json parsed = read_json_or_discarded(bytes);
  return !parsed.is_discarded() && json_has_old_prompts(parsed);
}

// Removes what the former installation left in its folder, and the folder once nothing else is
// in it. Entries that were not moved (the current folder already held their names, or their move
// failed) stay, and so does the folder: they are the user's and nothing else holds them.
void remove_former_install(const fs::path& folder) {
  std::error_code ec;
  // The folder is sorted into installation entries and others before anything is deleted. A
  // listing that fails therefore removes nothing, and no entry is deleted while the iteration is
  // under way.
  std::vector<std::string> kept;
  std::vector<fs::path> install;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_former_install_name(name))
      install.push_back(it->path());
    else
      kept.push_back(name);
  }
  if (ec) {
    app_log("rebrand: the old folder " + folder.string() + " stays for now (" + ec.message() + ")");
    return;
  }
  // The first failure ends the removal with the folder still there. A later start lists it again
  // and goes on with what is left.
  for (const fs::path& p : install) {
    fs::remove_all(p, ec);
    if (ec) {
      app_log("rebrand: the old folder " + folder.string() + " stays for now (" + ec.message() + ")");
      return;
    }
  }
  if (!kept.empty()) {
    std::sort(kept.begin(), kept.end());
    std::string names;
    for (const auto& n : kept) names += (names.empty() ? "" : ", ") + n;
    app_log("rebrand: the old folder " + folder.string() + " stays for now (it still holds " + names +
            ", which " + (kept.size() == 1 ? "was" : "were") + " not moved)");
    return;
  }
  // Removes only an empty folder, so an entry that appeared after the listing makes this fail and
  // is not deleted with it.
  fs::remove(folder, ec);
  if (ec)
    app_log("rebrand: the old folder " + folder.string() + " stays for now (" + ec.message() + ")");
  else
    app_log("rebrand: removed the old folder " + folder.string());
}

}  // namespace

// The parsed original is kept beside the rewritten copy so that both sides can be written with the
// same two-space layout. Their difference then shows changed values and not changed formatting.
std::expected<RebrandedText, std::string> rebrand_json_text(const std::optional<std::string>& current,
                                                            std::string_view displayed_path, std::string_view old_key,
                                                            std::string_view new_key) {
  auto parsed = parse_config_json(current, displayed_path);
  if (!parsed) return std::unexpected(parsed.error());
  Json copy = *parsed;
  rebrand_json_value(copy, old_key, new_key);
  RebrandedText out;
  out.new_content = copy.dump(2) + "\n";
  if (current) out.old_side = parsed->dump(2);
  return out;
}

std::expected<void, std::string> rebrand_config_file(const fs::path& path) {
  const OldPathRewrite rule = old_path_rewrite();
  const std::string displayed = path.string();
  // The transform owns copies of the displayed path and the rule, so the views it passes on stay
  // valid whenever the editor calls it. It reads its content from the argument and not from the
  // file.
  FileEdit edit{path, [displayed, rule](const std::optional<std::string>& current)
                          -> std::expected<EditOutcome, std::string> {
                  auto text = rebrand_json_text(current, displayed, rule.old_key, rule.new_key);
                  if (!text) return std::unexpected(text.error());
                  return EditOutcome{std::move(text->old_side), std::move(text->new_content)};
                }};
  // The span only refers to the local edit, which has to outlive both calls. Preview and commit
  // get the same edit, and the commit also gets the fingerprint that the preview returned.
  const std::span<const FileEdit> edits(&edit, 1);
  auto preview = preview_config_edits(edits);
  if (!preview) return std::unexpected(preview.error());
  if (auto committed = commit_config_edits(edits, preview->fingerprint); !committed)
    return std::unexpected(committed.error());
  return {};
}

// Redirects everything that still runs the former programs before it touches their folder: account
// settings, then agent hooks, then the start-at-login entry. Any settings file or hook that could
// not be redirected sets `stays`, and the folder is then left alone.
void migrate_old_installs(const OldInstallServices& services, bool autostart) {
  const fs::path old_local = old_local_dir();
  const fs::path home = home_dir();
  auto accounts = services.claude_account_dirs
                      ? services.claude_account_dirs()
                      : std::expected<std::vector<std::string>, std::string>(std::unexpected("no account listing"));
  // Without the list nobody can tell whether a settings file still runs the former programs, so
  // the whole phase ends before it changes anything.
  if (!accounts) {
    app_log("rebrand: can't list the Claude Code accounts (" + accounts.error() + "); the old relay stays");
    return;
  }

  const OldPathRewrite rule = old_path_rewrite();
  bool stays = false;
  for (const std::string& account : *accounts) {
    const fs::path file = home / account / "settings.json";
    auto bytes = read_text_file(file);
    // An account without a settings file has nothing to redirect.
    if (!bytes || !*bytes) continue;
    // A file without a trace of the former name is not rewritten, so it keeps its own formatting.
    if (!needs_rebrand(**bytes, rule)) continue;
    if (auto rewritten = rebrand_config_file(file); rewritten) {
      app_log("rebrand: " + file.string() + " now runs Nubix's relay");
    } else {
      app_log("rebrand: " + file.string() + " still runs the old relay (" + rewritten.error() + ")");
      stays = true;
    }
  }

  if (services.agent_hooks) {
    for (const AgentHookRow& row : services.agent_hooks()) {
      // Hooks are renewed only for agents that already have them, so the move never adds hooks to
      // an agent that had none.
      if (!row.installed) continue;
      auto reinstalled = services.reinstall_agent_hooks
                             ? services.reinstall_agent_hooks(row.id)
                             : std::expected<void, std::string>(std::unexpected("no installer"));
      if (!reinstalled) {
        app_log("rebrand: " + row.name + "'s hooks could not be moved to Nubix (" + reinstalled.error() + ")");
        stays = true;
      }
    }
  }

  // The former Run and StartupApproved values are one autostart entry here.
  auto removed = platform::remove_autostart(kFormerAppIdentifier);
  if (!removed) app_log("rebrand: the old start-up entry (Run) stays (" + removed.error() + ")");
  // Our entry is turned on only in the run that really removed a former one. On later starts there
  // is none to remove, so this step does not act again.
  if (removed && *removed && autostart) {
    auto on = platform::autostart_enabled(kAppIdentifier);
    // An entry that is already on is left as it is. A state that can't be read is treated as off,
    // and the entry is written.
    if (!on || !*on) {
      auto program = services.program ? std::expected<fs::path, std::string>(*services.program)
                                      : platform::running_program();
      std::expected<void, std::string> enabled =
          program ? platform::enable_autostart(kAppIdentifier, "Nubix", *program)
                  : std::expected<void, std::string>(std::unexpected(program.error()));
      if (!enabled) app_log("rebrand: \"Open at login\" could not be moved to Nubix (" + enabled.error() + ")");
    }
  }

  std::error_code ec;
  // After a failed redirection some file or hook may still start a program in this folder, so
  // deleting it would break that program's user. The next start tries again.
  if (stays || !fs::is_directory(fs::status(old_local, ec))) return;
  bool uninstaller = false;
  for (fs::directory_iterator it(old_local, ec), end; !ec && it != end; it.increment(ec))
    uninstaller = uninstaller || ascii_lower(it->path().filename().string()) == "uninstall.exe";
  // The uninstaller is taken as the sign that the former product is still installed. Its name is
  // also in kFormerInstallNames, so this check must come before remove_former_install, which would
  // delete it.
  if (uninstaller) {
    app_log("rebrand: Bravik is still installed in " + old_local.string() + "; its folder stays");
    return;
  }
  remove_former_install(old_local);
}
