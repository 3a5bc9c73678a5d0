#pragma once
// The one-time move from the product's former name, Bravik, to Nubix.
//
// Two phases run on every start and find nothing to do once their work is done:
// - at process start, before settings.json is read: migrate_data_folders, then
//   migrate_credentials;
// - in the setup step, after the shipped programs were copied into the current bin folder:
//   migrate_old_installs.
// Nothing is ever lost: a move never replaces or merges into an entry that exists under the
// current name, a credential leaves the former identifier only once the current one holds a value,
// and the former installation's folder goes only when nothing depends on it and nothing else is
// left in it. Every outcome is reported in the application log only, in lines that begin
// "rebrand: ". Everything runs on the caller's thread and takes no lock.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

// Names in the former local folder that belong to the former installation: they are not moved and
// go with that installation (compared ignoring ASCII case, as whole names).
inline constexpr std::array<std::string_view, 8> kFormerInstallNames = {
    "bin", "uninstall.exe", "bravik.exe", "bravik-hook.exe", "bravik.log", "ponte", "node", "conector",
};

// Marks the credential move as complete (an empty file in data_dir()).
inline constexpr std::string_view kKeysMovedMarker = "keys-moved-from-bravik";

// The former local product folder: local_appdata_dir() / "Bravik".
std::filesystem::path old_local_dir();

// A folder as text with "/" for every "\" and a trailing "/": C:\Users\u\AppData\Local\Bravik gives
// C:/Users/u/AppData/Local/Bravik/.
std::string folder_match_key(const std::filesystem::path& folder);

// How texts that name the former local folder are rewritten.
struct OldPathRewrite {
  std::string old_key;            // folder_match_key(old_local_dir())
  std::string old_key_backslash;  // the same with "\" for every "/"
  std::string new_key;            // folder_match_key(local_data_dir())
};
OldPathRewrite old_path_rewrite();

// Start-up phase.
void migrate_data_folders();
void migrate_credentials();

// Moves every entry of `from` into `to` (created when missing) unless its name is among
// `exclusions` (ASCII case ignored) or `to` already holds that name. Logs its failures.
void move_folder_entries(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::span<const std::string_view> exclusions);
// Moves one file or folder: a rename that never replaces an existing target, else a copy and the
// removal of the source. A failed copy leaves the source untouched and removes what it made.
std::expected<void, std::string> move_entry(const std::filesystem::path& source, const std::filesystem::path& target);
// Copies a folder tree; links are copied as links, never followed. The first error stops it;
// what was copied so far stays.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

// Rewrites one JSON file of another program through the configuration-file editor so that it names
// the current local folder, the current hook program and the current prompt texts.
std::expected<void, std::string> rebrand_config_file(const std::filesystem::path& path);

// The rewrite of one file's content, as the editor's transform sees it: `current` is the file's
// bytes (nullopt when it does not exist); gives the old side (the parsed object as pretty JSON,
// empty for no file) and the new content (pretty JSON and a line feed), or the parser's error.
struct RebrandedText {
  std::string old_side;
  std::string new_content;
};
std::expected<RebrandedText, std::string> rebrand_json_text(const std::optional<std::string>& current,
                                                            std::string_view displayed_path, std::string_view old_key,
                                                            std::string_view new_key);

// Rewrites every text value (not keys) in place: a former prompt text becomes the current one;
// otherwise the former local folder (either separator) becomes the current one, and only in such a
// text "<sep>bin<sep>bravik-hook" becomes "<sep>bin<sep>nubix-hook".
void rebrand_json_value(Json& value, std::string_view old_key, std::string_view new_key);
// True when some text value at any depth equals a former prompt text.
bool json_has_old_prompts(const Json& value);
// The current text for a former prompt text.
std::optional<std::string_view> former_prompt_replacement(std::string_view text);
// Every non-overlapping occurrence of the pattern, ASCII case ignored, replaced; an empty pattern
// changes nothing.
std::string replace_ascii_ci(std::string_view text, std::string_view pattern, std::string_view replacement);

// What the setup phase needs of the agent installers; the setup step wires them.
struct AgentHookRow {
  std::string id;
  std::string name;
  bool installed = false;
};
struct OldInstallServices {
  // Folder names (under the home folder) of the Claude Code accounts.
  std::function<std::expected<std::vector<std::string>, std::string>()> claude_account_dirs;
  // Every agent's hook row.
  std::function<std::vector<AgentHookRow>()> agent_hooks;
  // Installs the agent's hooks again (preview, then apply with the preview's fingerprint).
  std::function<std::expected<void, std::string>(const std::string& id)> reinstall_agent_hooks;
  // The program that the start-at-login entry starts; the running program when unset.
  std::optional<std::filesystem::path> program;
};

// Setup phase. `autostart` is the setting as loaded at start: when the former start-at-login entry
// existed and it is on, our own entry is turned on.
void migrate_old_installs(const OldInstallServices& services, bool autostart);
