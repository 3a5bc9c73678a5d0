/*
 * Plans, previews and commits the edits that put hook entries or generated plugins into an agent's
 * files, and finds out from those files which agents have them. Preview and apply look the agent
 * up by id and build their edits through agent_hook_plan with the same home folder and hook path,
 * so the preview's fingerprint is handed to a commit of a plan built the same way. The page
 * commands wrap these functions and turn their results into JSON, passing errors up as text. The
 * installed state is read afresh from disk on each call.
 */
#include "app/agents/agent_hooks.h"

#include <sys/stat.h>

#include "app/agents/accounts_apply.h"
#include "app/agents/agent_entries.h"
#include "app/agents/agent_plugins.h"
#include "app/agents/claude_accounts.h"
#include "app/agents/hook_status.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/util.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace {

// The file as a JSON object; anything that cannot be read or parsed counts as an empty one.
Json root_or_empty(const fs::path& path) {
  auto bytes = read_text_file(path);
  if (!bytes) return Json::object();
  auto root = parse_config_json(*bytes, path.string());
  return root ? *root : Json::object();
}

// The result points into `root`, so the caller must keep that value alive while using it. A
// "hooks" member that is missing or is not an object gives null.
const Json* hooks_of(const Json& root) {
  auto found = root.find("hooks");
  return found != root.end() && found->is_object() ? &*found : nullptr;
}

// Knows two layouts under each event name: an element that holds "command" itself, as in
// {"command": "…"}, and a group whose own "hooks" array holds such elements, as in {"hooks":
// [{"command": "…"}]}. The first own command found ends the search.
bool has_own_command(const Json& root, std::string_view id) {
  const Json* hooks = hooks_of(root);
  if (!hooks) return false;
  for (const Json& entries : *hooks) {
    // A value of another shape is passed over instead of ending the search, so own entries under
    // later events are still found.
    if (!entries.is_array()) continue;
    for (const Json& element : entries) {
      if (!element.is_object()) continue;
      if (auto c = element.find("command"); c != element.end() && own_agent_command(*c, id)) return true;
      auto inner = element.find("hooks");
      if (inner == element.end() || !inner->is_array()) continue;
      for (const Json& member : *inner)
        if (member.is_object() && member.contains("command") && own_agent_command(member["command"], id)) return true;
    }
  }
  return false;
}

// The read result has two layers, an error and a success that carries no text. Both mean that
// there is no entry here, as does text that does not parse.
bool has_own_copilot_entry(const fs::path& path) {
  auto bytes = read_text_file(path);
  if (!bytes || !bytes->has_value()) return false;
  auto root = parse_config_json(*bytes, path.string());
  if (!root) return false;
  const Json* hooks = hooks_of(*root);
  if (!hooks) return false;
  for (const Json& entries : *hooks)
    if (entries.is_array())
      for (const Json& element : entries)
        if (own_copilot_entry(element)) return true;
  return false;
}

bool carries_marker(const fs::path& path) {
  auto bytes = read_text_file(path);
  if (!bytes || !bytes->has_value()) return false;
  const std::string& text = **bytes;
  // The lossy conversion returns valid UTF-8 unchanged, so equality is the test for valid text.
  // The marker is looked for only in a file that passes it.
  return platform::utf8_lossy(text) == text && has_generated_marker(text);
}

// lstat examines the name itself and does not follow it, so a symbolic link counts as present
// whatever it points to.
bool path_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Json to_json(const AgentHookStatus& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["installed"] = row.installed;
  out["path"] = row.path;
  out["hookReady"] = row.hookReady;
  out["approvals"] = row.approvals;
  out["note"] = row.note;
  return out;
}

std::vector<FileEdit> agent_hook_plan(HookAgent agent, const fs::path& home, const fs::path& hook_path, bool install) {
  std::vector<FileEdit> plan;
  const auto current = agent_hook_files(agent, home);
  if (agent_uses_plugin(agent)) {
    // Texts and files are paired by index, so both lists must keep the same order: for Hermes the
    // first text goes to __init__.py and the second to plugin.yaml. The loop ends with the shorter
    // list.
    const auto texts = generated_plugin_texts(agent, hook_path);
    for (size_t i = 0; i < current.size() && i < texts.size(); ++i)
      plan.push_back({current[i], generated_file_edit(current[i].string(), texts[i], install)});
    // The legacy edits take no `install` flag, so the former-name files get the same edit whether
    // the current ones are being installed or removed.
    for (const fs::path& legacy : legacy_agent_hook_files(agent, home))
      plan.push_back({legacy, legacy_plugin_edit(legacy.string())});
    return plan;
  }
  // The agents that reach this point have exactly one current file each, which is why front() is
  // enough.
  plan.push_back({current.front(), json_agent_edit(agent, hook_path, install, current.front().string())});
  if (agent == HookAgent::copilot)
    for (const fs::path& legacy : legacy_agent_hook_files(agent, home))
      plan.push_back({legacy, legacy_copilot_edit(legacy.string())});
  return plan;
}

// Own entries have a different shape per group of agents, so each group has its own test. The
// switch has no default; a new agent needs a case here or it is reported as not installed.
bool agent_hooks_installed(HookAgent agent, const fs::path& home) {
  const auto current = agent_hook_files(agent, home);
  switch (agent) {
    case HookAgent::gemini:
    case HookAgent::cursor:
    case HookAgent::codex:
    case HookAgent::muse:
      return has_own_command(root_or_empty(current.front()), agent_id(agent));
    case HookAgent::antigravity: {
      const Json root = root_or_empty(current.front());
      // The key alone proves nothing, since a user could have a group of the same name: its
      // content must name the hook program and this agent too. The former name is tried when the
      // current one does not match.
      for (const char* key : {"nubix", "bravik"})
        if (auto found = root.find(key); found != root.end() && own_antigravity_group(*found)) return true;
      return false;
    }
    case HookAgent::copilot:
      // Hooks found only under the former name count as installed too. Calling front() on the
      // legacy list is valid because Copilot has an entry there; for an agent without legacy files
      // the list is empty.
      return has_own_copilot_entry(current.front()) ||
             has_own_copilot_entry(legacy_agent_hook_files(agent, home).front());
    case HookAgent::opencode:
    case HookAgent::amp:
    case HookAgent::hermes:
      // Only the first file of each list decides, so for Hermes the state depends on __init__.py
      // and not on plugin.yaml.
      return carries_marker(current.front()) || carries_marker(legacy_agent_hook_files(agent, home).front());
  }
  return false;
}

std::expected<std::string, std::string> commit_agent_hooks(HookAgent agent, const fs::path& home,
                                                           const fs::path& hook_path, bool install,
                                                           std::string_view fingerprint) {
  // Taken before the plan is built and held until the function returns, so that reading, writing
  // and the Hermes tidying form one unit for everyone who takes the same lock.
  std::lock_guard lock(hooks_write_lock());
  const auto plan = agent_hook_plan(agent, home, hook_path, install);
  auto backups = commit_config_edits(plan, fingerprint);
  if (!backups) return std::unexpected(backups.error());
  // Reached only when the commit succeeded; after a failed one the folders are left as they are.
  if (agent == HookAgent::hermes) tidy_hermes_folders(home, install);
  std::vector<std::string> lines;
  for (const fs::path& b : *backups) lines.push_back(b.string());
  return join(lines, "\n");
}

std::vector<AgentHookStatus> list_agent_hooks() {
  const fs::path home = home_dir();
  const fs::path hook = hook_exe_path();
  // Looked up once for all rows, because every agent runs the same hook program.
  const bool ready = path_exists(hook);
  std::vector<AgentHookStatus> rows;
  for (HookAgent agent : kAgentListingOrder) {
    std::vector<std::string> files;
    for (const fs::path& f : agent_hook_files(agent, home)) files.push_back(f.string());
    rows.push_back({.id = std::string(agent_id(agent)),
                    .name = std::string(agent_display_name(agent)),
                    .installed = agent_hooks_installed(agent, home),
                    .path = join(files, "\n"),
                    .hookReady = ready,
                    .approvals = agent_answers_approvals(agent),
                    .note = agent_restart_note(agent)});
  }
  return rows;
}

std::expected<EditPreview, std::string> preview_agent_hooks(std::string_view agent_id_text, bool install) {
  auto agent = agent_by_id(agent_id_text);
  if (!agent) return std::unexpected(agent.error());
  return preview_config_edits(agent_hook_plan(*agent, home_dir(), hook_exe_path(), install));
}

std::expected<std::string, std::string> apply_agent_hooks(std::string_view agent_id_text, bool install,
                                                          std::string_view fingerprint) {
  auto agent = agent_by_id(agent_id_text);
  if (!agent) return std::unexpected(agent.error());
  return commit_agent_hooks(*agent, home_dir(), hook_exe_path(), install, fingerprint);
}

Json agent_hooks_list_command() {
  Json out = Json::array();
  for (const AgentHookStatus& row : list_agent_hooks()) out.push_back(to_json(row));
  return out;
}

std::expected<Json, std::string> agent_hooks_preview_command(std::string_view agent, bool install) {
  auto preview = preview_agent_hooks(agent, install);
  if (!preview) return std::unexpected(preview.error());
  Json out = Json::object();
  out["diff"] = preview->diff;
  out["backup"] = preview->backup;
  out["path"] = preview->paths;
  out["fingerprint"] = preview->fingerprint;
  return out;
}

std::expected<Json, std::string> agent_hooks_apply_command(std::string_view agent, bool install,
                                                           std::string_view fingerprint) {
  auto backups = apply_agent_hooks(agent, install, fingerprint);
  if (!backups) return std::unexpected(backups.error());
  // Logged only after the error return above, so the line stands for a completed write.
  app_log(std::string("agent hooks ") + (install ? "installed" : "removed") + " for " + std::string(agent));
  // A successful write is not the end of it for every agent: Codex, for one, skips new entries
  // without a word until the user has trusted them, so the answer says what is left to do.
  Json out = Json::object();
  out["backups"] = *backups;
  // The lookup can be dereferenced unchecked: apply_agent_hooks has already turned an unknown id
  // into an error, and the same id is used here.
  out["note"] = install ? agent_restart_note(*agent_by_id(agent)) : std::string();
  return out;
}

Json agent_hooks_status_command() {
  std::vector<std::pair<std::string, bool>> rows;
  for (const AgentHookStatus& row : list_agent_hooks()) rows.emplace_back(row.id, row.installed);
  return agent_hooks_status(home_dir(), rows);
}
