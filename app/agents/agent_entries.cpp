/*
 * Builds the JSON edits that add this program's hook entries to the config files of several
 * agents, or take them out. json_agent_edit picks the change for an agent and returns a transform,
 * which parses the current text, applies the change and hands back the old side and the new text
 * without writing a file. Installs drop own entries, known by their command text, before adding
 * fresh ones, so a second install replaces instead of piling up. Removals use the same ownership
 * tests and keep what others wrote.
 */
#include "app/agents/agent_entries.h"

#include <array>
#include <span>

#include "app/agents/claude_hooks.h"
#include "app/foundation/translate.h"

namespace fs = std::filesystem;

namespace {

// `timeout` is written to the file as it stands, so its unit is that of the table: 10000 in a
// millisecond table equals 10 in a table of seconds. An empty `event` makes command_for leave out
// the event word.
struct TimedEvent {
  std::string_view key;    // the agent's event key
  std::string_view event;  // the name the hook program receives
  int timeout;
};

// Gemini's keys and the canonical names its entries pass on; timeouts in milliseconds.
constexpr std::array<TimedEvent, 6> kGeminiEvents = {{
    {"SessionStart", "SessionStart", 10000},
    {"SessionEnd", "SessionEnd", 10000},
    {"BeforeTool", "PreToolUse", 5000},
    {"AfterTool", "PostToolUse", 5000},
    {"BeforeAgent", "UserPromptSubmit", 5000},
    {"AfterAgent", "Stop", 5000},
}};

// Milliseconds.
constexpr std::array<TimedEvent, 7> kMuseEvents = {{
    {"SessionStart", "SessionStart", 10000},
    {"UserPromptSubmit", "UserPromptSubmit", 5000},
    {"PreToolUse", "PreToolUse", 5000},
    {"PermissionRequest", "PermissionRequest", 120000},
    {"PostToolUse", "PostToolUse", 5000},
    {"Stop", "Stop", 5000},
    {"SessionEnd", "SessionEnd", 3000},
}};

// Plain keys only: install_cursor writes neither a timeout nor an event name, and every event gets
// the same command.
constexpr std::array<std::string_view, 7> kCursorEvents = {
    "sessionStart", "sessionEnd", "beforeSubmitPrompt", "preToolUse", "postToolUse", "postToolUseFailure", "stop"};

// Seconds.
constexpr std::array<TimedEvent, 10> kCodexEvents = {{
    {"SessionStart", "", 10},
    {"UserPromptSubmit", "", 10},
    {"PreToolUse", "", 10},
    {"PermissionRequest", "", 120},
    {"PostToolUse", "", 10},
    {"Stop", "", 10},
    {"SubagentStart", "", 10},
    {"SubagentStop", "", 10},
    {"Interrupt", "", 3},
    {"SessionEnd", "", 3},
}};

// Seconds.
constexpr std::array<TimedEvent, 8> kCopilotEvents = {{
    {"sessionStart", "sessionStart", 10},
    {"userPromptSubmitted", "userPromptSubmitted", 10},
    {"preToolUse", "preToolUse", 10},
    {"permissionRequest", "permissionRequest", 120},
    {"postToolUse", "postToolUse", 10},
    {"agentStop", "agentStop", 10},
    {"sessionEnd", "sessionEnd", 3},
    {"notification", "notification", 10},
}};

// The first two are tool events and get a matcher group in antigravity_group. The others are
// written as bare hooks.
constexpr std::array<std::string_view, 5> kAntigravityEvents = {"PreToolUse", "PostToolUse", "PreInvocation",
                                                                 "PostInvocation", "Stop"};

std::string quoted(std::string_view word) { return "\"" + std::string(word) + "\""; }

std::expected<Json, std::string> hooks_object(const Json& root) {
  auto found = root.find("hooks");
  // No "hooks" member yet means starting from an empty object. Another type is an error, because
  // putting the object back would overwrite what the user has there.
  if (found == root.end()) return Json::object();
  if (!found->is_object()) return std::unexpected(agent_unexpected_type_text(quoted("hooks")));
  return *found;
}

std::expected<Json, std::string> event_entries(const Json& hooks, std::string_view event) {
  auto found = hooks.find(std::string(event));
  if (found == hooks.end()) return Json::array();
  // Same rule one level down: a value that is not a list stops the install. The error names the
  // place, such as "hooks"."Stop".
  if (!found->is_array())
    return std::unexpected(agent_unexpected_type_text(quoted("hooks") + "." + quoted(event)));
  return *found;
}

// Strips the agent's own elements from one event and appends the new one.
std::expected<void, std::string> install_event(Json& hooks, std::string_view event, std::string_view id,
                                               Json element) {
  auto entries = event_entries(hooks, event);
  if (!entries) return std::unexpected(entries.error());
  // Entries of others keep their order and the new one goes last: [own old, other] becomes [other,
  // own new]. Without the stripping, each install would add one more call per event.
  Json kept = Json::array();
  for (const Json& e : *entries)
    if (auto left = strip_own_group(e, id)) kept.push_back(std::move(*left));
  kept.push_back(std::move(element));
  hooks[std::string(event)] = std::move(kept);
  return {};
}

Json command_hook(const std::string& command, int timeout) {
  Json h = Json::object();
  h["type"] = "command";
  h["command"] = command;
  h["timeout"] = timeout;
  return h;
}

Json matcher_group(Json hook) {
  Json group = Json::object();
  group["matcher"] = "*";
  // Json::array makes the one-element list explicit. With bare braces, the JSON library may take a
  // single value as a copy of it instead of a list.
  group["hooks"] = Json::array({std::move(hook)});
  return group;
}

std::string command_for(const fs::path& hook_path, HookAgent agent, std::string_view event) {
  // own_agent_command searches for this "--agent " form with the id. If the format changes here
  // but not there, later installs and removals no longer recognise the entries.
  std::string args = "--agent " + std::string(agent_id(agent));
  if (!event.empty()) args += " " + std::string(event);
  // Agents that treat a failed hook as a refusal get the form that lets the action through when
  // the hook can't run.
  return agent_hook_fails_closed(agent) ? fail_open_hook_command(hook_path, args)
                                        : agent_hook_command(kAgentShellStyle, hook_path, args);
}

std::expected<Json, std::string> install_matcher_events(Json root, HookAgent agent, std::span<const TimedEvent> events,
                                                        const fs::path& hook_path) {
  auto hooks = hooks_object(root);
  if (!hooks) return std::unexpected(hooks.error());
  const std::string_view id = agent_id(agent);
  for (const TimedEvent& e : events) {
    Json element = matcher_group(command_hook(command_for(hook_path, agent, e.event), e.timeout));
    if (auto done = install_event(*hooks, e.key, id, std::move(element)); !done) return std::unexpected(done.error());
  }
  // Put back only after every event succeeded. An error at any event returns without a root, so no
  // half-done install can be written.
  root["hooks"] = std::move(*hooks);
  return root;
}

std::expected<Json, std::string> install_gemini(Json root, const fs::path& hook_path) {
  return install_matcher_events(std::move(root), HookAgent::gemini, kGeminiEvents, hook_path);
}

std::expected<Json, std::string> install_muse(Json root, const fs::path& hook_path) {
  // Must be read before `root` is moved away. The schema version is added only to a file that
  // starts out empty, and existing content keeps what it has.
  const bool was_empty = root.empty();
  auto out = install_matcher_events(std::move(root), HookAgent::muse, kMuseEvents, hook_path);
  if (out && was_empty) (*out)["schema_version"] = 1;
  return out;
}

std::expected<Json, std::string> install_cursor(Json root, const fs::path& hook_path) {
  auto hooks = hooks_object(root);
  if (!hooks) return std::unexpected(hooks.error());
  // One command serves all events, since the empty event adds no word to it.
  const std::string command = command_for(hook_path, HookAgent::cursor, "");
  for (std::string_view event : kCursorEvents) {
    Json element = Json::object();
    element["command"] = command;
    if (auto done = install_event(*hooks, event, "cursor", std::move(element)); !done)
      return std::unexpected(done.error());
  }
  root["hooks"] = std::move(*hooks);
  // Only fills a gap: a version already in the file stays, unlike in install_copilot, which sets
  // it every time.
  if (!root.contains("version")) root["version"] = 1;
  return root;
}

std::expected<Json, std::string> install_codex(Json root, const fs::path& hook_path) {
  auto hooks = hooks_object(root);
  if (!hooks) return std::unexpected(hooks.error());
  const std::string command = command_for(hook_path, HookAgent::codex, "");
  for (const TimedEvent& e : kCodexEvents) {
    Json hook = command_hook(command, e.timeout);
    // Only the permission event gets a status text. It is also the one with the long timeout of
    // 120 seconds.
    if (e.key == "PermissionRequest") hook["statusMessage"] = "Waiting for your answer in the island (Nubix)";
    // The group has no "matcher" key, so matcher_group is not used here.
    Json element = Json::object();
    element["hooks"] = Json::array({std::move(hook)});
    if (auto done = install_event(*hooks, e.key, "codex", std::move(element)); !done)
      return std::unexpected(done.error());
  }
  root["hooks"] = std::move(*hooks);
  return root;
}

std::expected<Json, std::string> install_copilot(Json root, const fs::path& hook_path) {
  auto hooks = hooks_object(root);
  if (!hooks) return std::unexpected(hooks.error());
  for (const TimedEvent& e : kCopilotEvents) {
    // install_event does not fit here: its strip_own_group looks at "command" and nested hooks,
    // while these entries hold their command under "bash" and "powershell".
    auto entries = event_entries(*hooks, e.key);
    if (!entries) return std::unexpected(entries.error());
    Json kept = Json::array();
    for (const Json& element : *entries)
      if (!own_copilot_entry(element)) kept.push_back(element);
    const std::string args = "--agent copilot " + std::string(e.event);
    Json entry = Json::object();
    entry["type"] = "command";
    // Copilot denies every tool whose hook errored: this form steps aside when the program is gone.
    entry["bash"] = fail_open_hook_command(hook_path, args);
    entry["timeoutSec"] = e.timeout;
    // Only Copilot on Windows reads this key; it keeps the form PowerShell runs.
    entry["powershell"] = agent_hook_command(ShellStyle::powershell, hook_path, args);
    kept.push_back(std::move(entry));
    (*hooks)[std::string(e.key)] = std::move(kept);
  }
  root["hooks"] = std::move(*hooks);
  // remove_copilot_hooks ignores this key when it decides whether anything is left in the file.
  root["version"] = 1;
  return root;
}

Json antigravity_group(const fs::path& hook_path) {
  Json group = Json::object();
  for (std::string_view event : kAntigravityEvents) {
    Json hook = command_hook(command_for(hook_path, HookAgent::antigravity, event), 10);
    // Tool events hold a list of matcher groups, the rest a list of bare hooks. For "Stop" the
    // list element is thus the command hook itself.
    const bool tool = event == "PreToolUse" || event == "PostToolUse";
    group[std::string(event)] = Json::array({tool ? matcher_group(std::move(hook)) : std::move(hook)});
  }
  return group;
}

std::expected<Json, std::string> install_antigravity(Json root, const fs::path& hook_path) {
  // The groups sit directly in the root under a name, so a foreign group called "nubix" would be
  // overwritten below. It is refused instead, while an own one is replaced as a whole.
  if (auto found = root.find("nubix"); found != root.end() && !own_antigravity_group(*found))
    return std::unexpected(translate(
        "A hook group named \"nubix\" that Nubix did not write is already there — Nubix has not touched it."));
  // An own group under this second name would run beside the new one, so it goes. A foreign group
  // with that name stays.
  if (auto found = root.find("bravik"); found != root.end() && own_antigravity_group(*found))
    json_erase_swap(root, "bravik");
  root["nubix"] = antigravity_group(hook_path);
  return root;
}

Json remove_antigravity(Json root) {
  // Both names are checked for ownership, so a group of someone else is kept even if it has one of
  // them.
  for (std::string_view key : {"nubix", "bravik"})
    if (auto found = root.find(std::string(key)); found != root.end() && own_antigravity_group(*found))
      json_erase_swap(root, key);
  return root;
}

// The transform around one root change. `change` gives the new root, or nullopt to remove the file.
template <class Change>
EditTransform json_transform(std::string label, Change change) {
  // The closure owns its label and change, so it can outlive this call and run more than once, for
  // instance for a preview and again for the commit.
  return [label = std::move(label), change](const std::optional<std::string>& current)
             -> std::expected<EditOutcome, std::string> {
    auto root = parse_config_json(current, label);
    if (!root) return std::unexpected(root.error());
    // The old side is the parsed content printed again, not the raw text. Differences in spacing
    // between the file and the new text therefore don't show up as changes. A missing file has an
    // empty old side.
    const std::string old_side = current ? pretty_json(*root) : std::string();
    // `change` gets the root as const and returns a new one, so the original is still there for
    // the comparison below.
    std::expected<std::optional<Json>, std::string> next = change(*root);
    if (!next) return std::unexpected(next.error());
    // No new content tells the caller to remove the file.
    if (!*next) return EditOutcome{old_side, std::nullopt};
    // Same content: the file keeps its bytes, so nothing is rewritten or backed up for nothing.
    if (**next == *root) return current ? EditOutcome{*current, *current} : EditOutcome{old_side, std::nullopt};
    return EditOutcome{old_side, pretty_json(**next) + "\n"};
  };
}

}  // namespace

std::string agent_unexpected_type_text(std::string_view what) {
  return translate("{what} has an unexpected type — Nubix has not touched it.", {{"what", what}});
}

bool own_agent_command(const Json& value, std::string_view id) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // Both tests are needed: the first finds commands of this program, the second narrows them to
  // one agent, so entries for another agent in the same file are left alone.
  return is_own_hook_text(text) && text.find("--agent " + std::string(id)) != std::string::npos;
}

// Returns nullopt if the element goes as a whole, the element itself if nothing in it is own, or
// else a copy without the own hooks. A group with hooks [own, other] keeps its matcher and becomes
// [other], while one with just [own] is dropped.
std::optional<Json> strip_own_group(const Json& element, std::string_view id) {
  if (!element.is_object()) return element;
  if (auto command = element.find("command"); command != element.end() && own_agent_command(*command, id))
    return std::nullopt;
  auto hooks = element.find("hooks");
  // An empty list is returned as it is. Further down it would leave `kept` empty and be dropped as
  // if it were own.
  if (hooks == element.end() || !hooks->is_array() || hooks->empty()) return element;
  Json kept = Json::array();
  for (const Json& member : *hooks) {
    const bool own = member.is_object() && member.contains("command") && own_agent_command(member["command"], id);
    if (!own) kept.push_back(member);
  }
  if (kept.empty()) return std::nullopt;
  // Equal sizes mean nothing was taken out.
  if (kept.size() == hooks->size()) return element;
  Json out = element;
  out["hooks"] = std::move(kept);
  return out;
}

bool own_copilot_entry(const Json& element) {
  if (!element.is_object()) return false;
  // One own command under any of the three keys marks the entry. Callers then drop it whole, with
  // the commands for both shells.
  for (const char* key : {"bash", "powershell", "command"})
    if (auto found = element.find(key); found != element.end() && own_agent_command(*found, "copilot")) return true;
  return false;
}

bool own_antigravity_group(const Json& value) {
  // The whole group is searched as text, because its hooks lie at different depths depending on
  // the event. The search words contain nothing that JSON escapes. The replace handler keeps
  // invalid UTF-8 from throwing.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return is_own_hook_text(text) && text.find("--agent antigravity") != std::string::npos;
}

std::expected<Json, std::string> remove_agent_hooks(Json root, std::string_view id) {
  auto found = root.find("hooks");
  if (found == root.end()) return root;
  if (!found->is_object()) return std::unexpected(agent_unexpected_type_text(quoted("hooks")));
  Json hooks = Json::object();
  for (auto it = found->begin(); it != found->end(); ++it) {
    if (!it.value().is_array()) {
      // A value that is not a list is carried over unchanged. An install stops with an error
      // there, but only for the events it writes.
      hooks[it.key()] = it.value();
      continue;
    }
    Json kept = Json::array();
    for (const Json& element : it.value())
      if (auto left = strip_own_group(element, id)) kept.push_back(std::move(*left));
    // An event left with no entries loses its key, also if its list was empty before.
    if (!kept.empty()) hooks[it.key()] = std::move(kept);
  }
  // An empty "hooks" object goes too, so removing the hooks from a file that held nothing else
  // gives back {}.
  if (hooks.empty())
    json_erase_swap(root, "hooks");
  else
    root["hooks"] = std::move(hooks);
  return root;
}

std::expected<std::optional<Json>, std::string> remove_copilot_hooks(Json root) {
  if (auto found = root.find("hooks"); found != root.end()) {
    if (!found->is_object()) return std::unexpected(agent_unexpected_type_text(quoted("hooks")));
    Json hooks = Json::object();
    for (auto it = found->begin(); it != found->end(); ++it) {
      if (!it.value().is_array()) {
        hooks[it.key()] = it.value();
        continue;
      }
      Json kept = Json::array();
      for (const Json& element : it.value())
        if (!own_copilot_entry(element)) kept.push_back(element);
      // Works like remove_agent_hooks, but with the ownership test for this agent's entries, which
      // are dropped whole instead of being thinned out.
      if (!kept.empty()) hooks[it.key()] = std::move(kept);
    }
    if (hooks.empty())
      json_erase_swap(root, "hooks");
    else
      root["hooks"] = std::move(hooks);
  }
  // Any key besides "version" keeps the file. {"version":1,"hooks":{}} loses its hooks above, has
  // only the version left and ends in nullopt, which stands for removing the file. The move is
  // fine inside the loop, as the function returns at once.
  for (auto it = root.begin(); it != root.end(); ++it)
    if (it.key() != "version") return std::optional<Json>(std::move(root));
  return std::optional<Json>();
}

std::expected<Json, std::string> install_agent_hooks(HookAgent agent, Json root, const fs::path& hook_path) {
  switch (agent) {
    case HookAgent::gemini:
      return install_gemini(std::move(root), hook_path);
    case HookAgent::muse:
      return install_muse(std::move(root), hook_path);
    case HookAgent::cursor:
      return install_cursor(std::move(root), hook_path);
    case HookAgent::codex:
      return install_codex(std::move(root), hook_path);
    case HookAgent::copilot:
      return install_copilot(std::move(root), hook_path);
    case HookAgent::antigravity:
      return install_antigravity(std::move(root), hook_path);
    default:
      // Reached for agents without a case above. The error goes out through the transform, so no
      // content is produced.
      return std::unexpected(std::string(agent_display_name(agent)) + " has no JSON hook file.");
  }
}

EditTransform json_agent_edit(HookAgent agent, const fs::path& hook_path, bool install, std::string label) {
  // Everything is captured by value, since the returned transform is used after this call has
  // ended.
  return json_transform(std::move(label), [agent, hook_path, install](const Json& root)
                                              -> std::expected<std::optional<Json>, std::string> {
    if (install) {
      // Passes a copy, because the installer changes the root it gets and json_transform still
      // compares against the original.
      auto out = install_agent_hooks(agent, root, hook_path);
      if (!out) return std::unexpected(out.error());
      return std::optional<Json>(std::move(*out));
    }
    // These two can't use the general removal: the first may ask for the file to be deleted, and
    // the second keeps its groups in the root instead of under "hooks".
    if (agent == HookAgent::copilot) return remove_copilot_hooks(root);
    if (agent == HookAgent::antigravity) return std::optional<Json>(remove_antigravity(root));
    auto out = remove_agent_hooks(root, agent_id(agent));
    if (!out) return std::unexpected(out.error());
    return std::optional<Json>(std::move(*out));
  });
}

EditTransform legacy_copilot_edit(std::string label) {
  // The same change as json_agent_edit makes for a Copilot removal, so here too a file with
  // nothing else in it is to be removed.
  return json_transform(std::move(label), [](const Json& root) { return remove_copilot_hooks(root); });
}
