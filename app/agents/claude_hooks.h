#pragma once
// What one Claude Code account's settings.json must hold for the hook program to receive every
// hook event, and the turn of a settings.json into its installed or removed form. Pure: texts in,
// texts out; the write itself is the configuration-file editor's (config_file.h).
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/claude_accounts.h"
#include "app/foundation/config_file.h"
#include "app/foundation/json.h"

struct HookEvent {
  std::string_view name;
  int timeout;  // seconds; PermissionRequest gets 600 when the bridge is on
};

// The fourteen events, in the order they are written.
extern const std::array<HookEvent, 14> HOOK_EVENTS;

// The relay entry, then the waiter entry for UserPromptSubmit and Stop when the bridge is on.
std::vector<Json> desired_hook_entries(const HookCommands& commands, std::string_view account,
                                       std::string_view event, int timeout);

// The text names the hook program, now or under its former name.
bool is_own_hook_text(std::string_view text);
// An entry this program wrote (hook program, bridge script in its "ponte" folder, former bridge url).
bool is_own_entry(const Json& entry);
// An entry of the oldest former name ("vusko-hook").
bool is_legacy_entry(const Json& entry);
// An own entry that runs the bridge's waiter (" EsperarRecado ").
bool is_waiter_entry(const Json& entry);
// The group's "hooks" array when the group applies to every tool (no matcher, "" or "*").
const Json* all_matcher_hooks(const Json& group);
// Every entry of every group under every event of root["hooks"], in file order; parts of another
// type than the file format's are passed over.
std::vector<const Json*> hook_entries(const Json& root);

// JSON equality where the kind matters (10 differs from 10.0) and key order does not.
bool json_same(const Json& a, const Json& b);

// home/.nubix-ponte/{fotos,arquivos,videos}.
std::vector<std::string> upload_folders(const std::filesystem::path& home);
// A text ending in /.nubix-ponte/fotos, arquivos or videos (backslashes read as slashes).
bool is_upload_folder(const Json& value);

// Error texts: "settings.json: {what} has an unexpected type — Nubix has not touched it."
std::string unexpected_type_text(std::string_view what);

// The root without this program's entries (and, with remove_legacy, without legacy ones).
std::expected<Json, std::string> strip_own_hooks(Json root, bool remove_legacy);

// The installed or removed form of a settings.json text (nullopt: no file). old_side is the file
// as read, re-printed (two-space pretty JSON; "" for no file); new_content the new text + "\n".
std::expected<EditOutcome, std::string> hook_plan_transform(const std::optional<std::string>& text,
                                                            const HookCommands& commands, std::string_view account,
                                                            const std::filesystem::path& home, bool install,
                                                            bool remove_legacy);

// One FileEdit for the account's settings.json. A missing file with install false is no change.
std::vector<FileEdit> settings_json_write(const std::filesystem::path& home, const std::filesystem::path& settings,
                                          std::string_view account, const HookCommands& commands, bool install,
                                          bool remove_legacy);

// A FileEdit for the same file that only completes an installation which lost its bridge parts.
// `full_install_ran` (when given) is set when the transform ran the full install.
FileEdit waiter_upgrade_edit(const FileEdit& install_edit, const std::filesystem::path& home,
                             std::shared_ptr<bool> full_install_ran = nullptr);

// The object printed the way every planned text is: two-space pretty JSON.
std::string pretty_json(const Json& value);
