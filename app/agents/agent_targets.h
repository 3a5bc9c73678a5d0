#pragma once
// The nine agents besides Claude Code that run the hook program: their ids, names, files (current
// and under the former product name), whether the island answers their permission requests, the
// command line their JSON files receive and the note telling the user how to pick a change up.
// A fixed table; nothing here reads or writes files.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/claude_accounts.h"

// Declaration order is the internal order.
enum class HookAgent { gemini, antigravity, cursor, codex, copilot, muse, opencode, amp, hermes };

// The order the pages list the agents in and ids are looked up in: the three agents whose
// approvals are answered first.
inline constexpr std::array<HookAgent, 9> kAgentListingOrder = {
    HookAgent::codex,       HookAgent::copilot, HookAgent::muse,     HookAgent::gemini, HookAgent::antigravity,
    HookAgent::cursor,      HookAgent::opencode, HookAgent::amp,     HookAgent::hermes};

std::string_view agent_id(HookAgent agent);            // "gemini", "copilot", …
std::string_view agent_display_name(HookAgent agent);  // "Gemini CLI", "GitHub Copilot CLI", …

// Byte-exact lookup in listing order. Error: "Unknown agent \"{id}\"." (translated).
std::expected<HookAgent, std::string> agent_by_id(std::string_view id);

// The files written now, in order (two for hermes: __init__.py, then plugin.yaml).
std::vector<std::filesystem::path> agent_hook_files(HookAgent agent, const std::filesystem::path& home);
// The files an earlier build wrote under the former name (copilot, opencode, amp, hermes only).
std::vector<std::filesystem::path> legacy_agent_hook_files(HookAgent agent, const std::filesystem::path& home);

// The translated restart note.
std::string agent_restart_note(HookAgent agent);
// True for codex, copilot and muse: the hook program waits on their permission requests.
bool agent_answers_approvals(HookAgent agent);
// True for opencode, amp and hermes: they load a generated plugin instead of a JSON entry.
bool agent_uses_plugin(HookAgent agent);

// The command line a JSON agent's entry runs: the hook program's path quoted in `style`, one space,
// then `args`. The agents run it through sh on Linux, so callers pass ShellStyle::bash except for
// the one Copilot key that only PowerShell reads.
std::string agent_hook_command(ShellStyle style, const std::filesystem::path& hook_path, std::string_view args);

// True for the agents that hold up their work when a hook command cannot run its program (sh's
// exit 127): Gemini CLI refuses every prompt, Copilot CLI every tool. Their commands step aside
// when the hook program is gone (Nubix's data folder removed, or Nubix uninstalled without taking
// its hooks out); the others report the failed hook and go on.
bool agent_hook_fails_closed(HookAgent agent);
// agent_hook_command in the sh form that exits 0 when the hook program is not there:
// [ -x "<hook>" ] || exit 0; exec "<hook>" <args>. It still names the hook program and
// "--agent <id>", so every test for Nubix's own entries knows it, as it knows the plain form.
std::string fail_open_hook_command(const std::filesystem::path& hook_path, std::string_view args);

// The style in which the JSON agents' "command" texts quote the hook path on this system.
inline constexpr ShellStyle kAgentShellStyle = ShellStyle::bash;
