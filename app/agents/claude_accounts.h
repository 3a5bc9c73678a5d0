#pragma once
// The facts every installer of the hook program starts from: which Claude Code accounts exist in
// the home folder and where their settings live, where the installed hook program is, and the
// exact command lines an agent runs (the hook program, and the bridge's waiter when the bridge can
// run). Nothing here writes.
#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

struct Settings;

// Account folder names in the home folder.
struct AccountListing {
  std::vector<std::string> accounts;    // sorted by compare_account_dirs
  std::vector<std::string> unreadable;  // kind unknown (metadata unreadable, e.g. a dangling link), as met
};

// ".claude", ".claude-chat", or ".claude-" and one or more ASCII digits; exact bytes.
bool is_account_folder_name(std::string_view name);

// ".claude" first, ".claude-chat" last, numbered accounts in numeric order, then byte order with
// a prefix first (.claude-02 before .claude-2).
std::strong_ordering compare_account_dirs(std::string_view a, std::string_view b);

// Reads the home folder once. Unreadable entries are logged and skipped; accounts whose kind can't
// be read are logged and put in `unreadable`. Error: "Can't list the Claude Code accounts in
// {home}: {error}" (translated).
std::expected<AccountListing, std::string> list_claude_accounts(const std::filesystem::path& home);

std::filesystem::path account_settings_path(const std::filesystem::path& home, std::string_view account);
// The ".claude" account's settings.json under home_dir().
std::filesystem::path claude_settings_path();

// local_data_dir()/bin/nubix-hook (the file may not exist yet).
std::filesystem::path hook_exe_path();

// How a command line quotes the hook program's path.
enum class ShellStyle { bash, powershell, cmd };

// Text inside a shell's double quotes: every \ " $ and ` gets a backslash in front, so bash reads
// the text back unchanged.
std::string bash_double_quoted(std::string_view text);
// A Windows path as the agents' bash wants it: backslashes become forward slashes; the verbatim
// prefixes of canonical paths go ("//?/UNC/server/share" -> "//server/share", "//?/C:/x" -> "C:/x").
std::string windows_path_forward(std::string_view path);
// A path in the given style: bash: bash_double_quoted in double quotes; powershell: "& '" + path
// with ' doubled + "'"; cmd: bare when every character is [A-Za-z0-9-.:\_], else in double quotes.
std::string quote_path(ShellStyle style, std::string_view path);

// quote_path(style, hook_exe_path()) + " " + args.
std::string quote_hook_command(ShellStyle style, std::string_view args);
std::string hook_command_line(std::string_view args);  // bash style
std::string hook_program_command();                    // the quoted path alone

// The commands every Claude Code hook plan is built from. `waiter` and `error` are never both set;
// both are unset when no bridge folder is known.
struct HookCommands {
  std::string relay;                  // the hook program, quoted
  std::optional<std::string> waiter;  // node, the bridge's hook.js and "EsperarRecado"
  std::optional<std::string> error;   // why the bridge is off
  bool operator==(const HookCommands&) const = default;
};

// {"relay", "waiter" or null, "error" or null}: the form that is fingerprinted.
Json hook_commands_json(const HookCommands& commands);

// From the settings' ponteDir and nodePath (see bridge_paths.h). Never fails.
HookCommands hook_commands(const Settings& settings);
// The same decision with the bridge folder and the node program already looked up.
HookCommands hook_commands_with(const std::optional<std::filesystem::path>& bridge_folder,
                                const std::optional<std::filesystem::path>& node);

// The canonical path of an existing file, or "Bridge disabled: ..." (translated). `label` is
// "hook.js" or "Node".
std::expected<std::filesystem::path, std::string> check_bridge_file(const std::filesystem::path& path,
                                                                    std::string_view label);

// A canonical path for the bridge command, in double quotes with bash's specials escaped.
std::string bridge_path_text(const std::filesystem::path& canonical);
