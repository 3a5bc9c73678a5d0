#pragma once
// Removal of everything this program wrote into other programs' files, for "nubix
// --uninstall-hooks": the hooks of every Claude Code account, the status line of the ".claude"
// account, and the hooks and plugins of the nine other agents. Each change is a preview of the
// configuration-file editor committed at once with its own fingerprint, so every changed file is
// backed up. Runs without windows, settings or managed state.
#include <filesystem>
#include <optional>
#include <string>

#include "app/agents/agent_targets.h"

// Nothing on success, else one text with a line per failure (accounts, status line, agents, then
// account folders that could not be examined). A failure never stops the other removals.
std::optional<std::string> uninstall_hooks();

// One agent's removal: an installed agent's plan previewed and committed, otherwise a check of its
// files for a mention of the hook program. The line to report, if any.
std::optional<std::string> uninstall_agent_hooks(HookAgent agent, const std::filesystem::path& home,
                                                 const std::filesystem::path& hook_path);

// A file of an agent whose hooks were not detected: "{name}: can't read {path}: {error}", or
// "{name}: {path} mentions nubix-hook but can't be read as a config" when it names the hook program.
std::optional<std::string> check_plugin_file(HookAgent agent, const std::filesystem::path& path);

// The "--uninstall-hooks" run: 0 when everything was removed; otherwise writes "could not uninstall
// Claude Code hooks: {error}" to the log and to standard error and returns 1.
int uninstall_hooks_exit_code();
