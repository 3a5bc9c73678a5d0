/*
 * Holds what is fixed about each agent and answers questions about it by table or by switch. Ids,
 * names and the approvals flag come from one table reached through row_of, while paths and notes
 * are chosen per agent in switches, so adding an agent means touching the enumeration, the table,
 * the listing order and those switches. The command builders at the end only put text together;
 * they do not check that the hook program exists.
 */
#include "app/agents/agent_targets.h"

#include "app/foundation/translate.h"

namespace fs = std::filesystem;

namespace {

// The `agent` field is not consulted by the lookup, which goes by position; it shows which
// enumerator a row belongs to.
struct AgentRow {
  HookAgent agent;
  std::string_view id;
  std::string_view name;
  bool approvals;
};

// Indexed by the enumeration's value.
constexpr std::array<AgentRow, 9> kAgents = {{
    {HookAgent::gemini, "gemini", "Gemini CLI", false},
    {HookAgent::antigravity, "antigravity", "Antigravity", false},
    {HookAgent::cursor, "cursor", "Cursor Agent", false},
    {HookAgent::codex, "codex", "Codex", true},
    {HookAgent::copilot, "copilot", "GitHub Copilot CLI", true},
    {HookAgent::muse, "muse", "Muse Code", true},
    {HookAgent::opencode, "opencode", "OpenCode", false},
    {HookAgent::amp, "amp", "Amp", false},
    {HookAgent::hermes, "hermes", "Hermes Agent", false},
}};

// Uses the enumerator's value as the index without a search, so the rows must follow the
// declaration order of HookAgent. Codex, for example, has value 3 and gets the fourth row;
// swapping two rows would still compile but give both agents the wrong id, name and flag.
const AgentRow& row_of(HookAgent agent) { return kAgents[static_cast<size_t>(agent)]; }

}  // namespace

std::string_view agent_id(HookAgent agent) { return row_of(agent).id; }
std::string_view agent_display_name(HookAgent agent) { return row_of(agent).name; }

// Only the id matches, not the display name: "codex" is found, "Codex" is an error.
std::expected<HookAgent, std::string> agent_by_id(std::string_view id) {
  for (HookAgent agent : kAgentListingOrder)
    if (agent_id(agent) == id) return agent;
  return std::unexpected(translate("Unknown agent \"{id}\".", {{"id", id}}));
}

std::vector<fs::path> agent_hook_files(HookAgent agent, const fs::path& home) {
  switch (agent) {
    case HookAgent::gemini:
      return {home / ".gemini" / "settings.json"};
    case HookAgent::antigravity:
      return {home / ".gemini" / "config" / "hooks.json"};
    case HookAgent::cursor:
      return {home / ".cursor" / "hooks.json"};
    case HookAgent::codex:
      return {home / ".codex" / "hooks.json"};
    case HookAgent::copilot:
      return {home / ".copilot" / "hooks" / "nubix.json"};
    case HookAgent::muse:
      return {home / ".config" / "muse" / "settings.json"};
    case HookAgent::opencode:
      return {home / ".config" / "opencode" / "plugins" / "nubix.js"};
    case HookAgent::amp:
      return {home / ".config" / "amp" / "plugins" / "nubix.ts"};
    case HookAgent::hermes: {
      // Both files share one plugin folder, and their order here is the order in which
      // agent_hook_plan pairs them with the generated texts.
      const fs::path folder = home / ".hermes" / "plugins" / "nubix";
      return {folder / "__init__.py", folder / "plugin.yaml"};
    }
  }
  return {};
}

std::vector<fs::path> legacy_agent_hook_files(HookAgent agent, const fs::path& home) {
  switch (agent) {
    case HookAgent::copilot:
      return {home / ".copilot" / "hooks" / "bravik.json"};
    case HookAgent::opencode:
      return {home / ".config" / "opencode" / "plugins" / "bravik.js"};
    case HookAgent::amp:
      return {home / ".config" / "amp" / "plugins" / "bravik.ts"};
    case HookAgent::hermes: {
      const fs::path folder = home / ".hermes" / "plugins" / "bravik";
      return {folder / "__init__.py", folder / "plugin.yaml"};
    }
    // The other five agents have no former-name file. Callers must allow for an empty list before
    // they take its first element.
    default:
      return {};
  }
}

std::string agent_restart_note(HookAgent agent) {
  switch (agent) {
    case HookAgent::gemini:
      return translate("Start a new Gemini CLI session to pick the hooks up.");
    case HookAgent::antigravity:
      return translate("Start a new Antigravity conversation to pick the hooks up.");
    case HookAgent::cursor:
      return translate("Restart Cursor to pick the hooks up.");
    case HookAgent::codex:
      return translate("Codex runs new hooks only once you trust them: start Codex and review them once with /hooks.");
    case HookAgent::copilot:
      return translate("Start a new Copilot CLI session to pick the hooks up.");
    case HookAgent::muse:
      return translate("Start a new Muse Code session to pick the hooks up.");
    case HookAgent::opencode:
      return translate("Restart OpenCode to load the plugin.");
    case HookAgent::amp:
      return translate("Restart Amp to load the plugin.");
    case HookAgent::hermes:
      return translate("Turn it on once with `hermes plugins enable nubix`, then start a new Hermes session.");
  }
  return {};
}

bool agent_answers_approvals(HookAgent agent) { return row_of(agent).approvals; }

// agent_hook_plan branches on this: true leads to whole generated files, false to an edit of a
// single JSON file. agent_hooks_installed has its own switch, which has to agree with it.
bool agent_uses_plugin(HookAgent agent) {
  return agent == HookAgent::opencode || agent == HookAgent::amp || agent == HookAgent::hermes;
}

// Only the path is quoted; `args` goes in as it stands, so the caller must quote whatever needs
// it. In bash style, /opt/my hook with "--agent codex" gives "/opt/my hook" --agent codex.
std::string agent_hook_command(ShellStyle style, const fs::path& hook_path, std::string_view args) {
  return quote_path(style, hook_path.string()) + " " + std::string(args);
}

bool agent_hook_fails_closed(HookAgent agent) { return agent == HookAgent::gemini || agent == HookAgent::copilot; }

// The `exit 0` belongs to the failed -x test alone. When the program is there, exec replaces the
// shell with it, so the agent sees the hook's own exit status, including a failure.
std::string fail_open_hook_command(const fs::path& hook_path, std::string_view args) {
  const std::string program = quote_path(ShellStyle::bash, hook_path.string());
  return "[ -x " + program + " ] || exit 0; exec " + program + " " + std::string(args);
}
