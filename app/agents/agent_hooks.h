#pragma once
// Installing and removing the hook program in the nine other agents, as the settings hub offers
// it: a plan of file edits per agent, a preview of it, and an apply bound to the preview's
// fingerprint. Every write goes through the configuration-file editor (config_file.h). Also the
// test whether an agent's hooks are installed. Nothing is kept between calls.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/agent_targets.h"
#include "app/foundation/config_file.h"
#include "app/foundation/json.h"

// One row of agent_hooks_list.
struct AgentHookStatus {
  std::string id;
  std::string name;
  bool installed = false;
  std::string path;  // the current files, one per line
  bool hookReady = false;
  bool approvals = false;
  std::string note;
};
Json to_json(const AgentHookStatus& row);

// The edits of one agent: its current file(s), then its legacy file(s). Each edit's label is its
// path as text.
std::vector<FileEdit> agent_hook_plan(HookAgent agent, const std::filesystem::path& home,
                                      const std::filesystem::path& hook_path, bool install);

// The agent's current (or, failing that, former-name) file holds this program's hooks. A missing,
// unreadable or invalid file counts as not installed.
bool agent_hooks_installed(HookAgent agent, const std::filesystem::path& home);

// Commits the plan with the preview's fingerprint; after a Hermes plan, tidies its folders. The
// backups made, one per line ("" when no existing file changed).
std::expected<std::string, std::string> commit_agent_hooks(HookAgent agent, const std::filesystem::path& home,
                                                           const std::filesystem::path& hook_path, bool install,
                                                           std::string_view fingerprint);

// The nine rows, in listing order, for home_dir() and hook_exe_path().
std::vector<AgentHookStatus> list_agent_hooks();
std::expected<EditPreview, std::string> preview_agent_hooks(std::string_view agent_id, bool install);
std::expected<std::string, std::string> apply_agent_hooks(std::string_view agent_id, bool install,
                                                          std::string_view fingerprint);

// Page commands.
Json agent_hooks_list_command();
// {"diff", "backup", "path", "fingerprint"}.
std::expected<Json, std::string> agent_hooks_preview_command(std::string_view agent, bool install);
// {"backups": the backups text, "note": after an install, what the user still has to do before the
// agent runs the hooks (translated; for Codex, trusting them once), else ""}. Logs "agent hooks
// installed|removed for {agent}" on success.
std::expected<Json, std::string> agent_hooks_apply_command(std::string_view agent, bool install,
                                                           std::string_view fingerprint);
// {"integration_claude", "agent_<id>" for each agent, "agent_cursor"} over home_dir().
Json agent_hooks_status_command();
