/*
 * Rewrites an agent's hook JSON into one common shape and bounds its size. prepare_hook_event
 * first fills missing members from the spellings other agents use, then normalises the event name,
 * drops bulky members, adds the folder and terminal details, and last shortens the strings. The
 * order matters: the raw name is read before it is overwritten, and the question input is copied
 * before anything is cut. hook_line then turns the finished event into a line of text.
 */
#include "hook/hook_event.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "hook/event_names.h"
#include "platform/env.h"

namespace hook {

namespace {

// A value that is not valid UTF-8 counts as unset, since these texts end up as JSON strings.
std::optional<std::string> env_text(const char* name) {
  auto value = platform::env_var(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The member's text when it is a string of at least one byte.
std::optional<std::string> non_empty_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

bool has_non_empty_text(const Json& object, const char* key) { return non_empty_text(object, key).has_value(); }

std::optional<std::string> first_non_empty_text(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto s = non_empty_text(object, key)) return s;
  return std::nullopt;
}

// Only the first element is looked at; if it is empty or not a string, later ones are not tried.
std::optional<std::string> first_array_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->empty()) return std::nullopt;
  const Json& first = it->front();
  if (!first.is_string() || first.get_ref<const std::string&>().empty()) return std::nullopt;
  return first.get<std::string>();
}

bool is_cursor(const HookEnvironment& env) {
  // Presence alone decides here, whatever the text is.
  if (env.cursor_trace_id) return true;
  std::string node = env.vscode_git_askpass_node.value_or("");
  // Keeps the part after the last slash of either kind, then lowers it: "C:\Apps\Cursor.exe"
  // becomes "cursor.exe" and matches, while a folder named cursor further up the path does not.
  const auto slash = node.find_last_of("/\\");
  if (slash != std::string::npos) node.erase(0, slash + 1);
  std::transform(node.begin(), node.end(), node.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return node.starts_with("cursor");
}

// The member as an object, or as JSON text of an object.
std::optional<Json> object_or_object_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_object()) return *it;
  if (it->is_string())
    if (auto parsed = parse_json(it->get_ref<const std::string&>()); parsed && parsed->is_object()) return parsed;
  return std::nullopt;
}

// A preToolUse of Copilot CLI may list its calls in "toolCalls" (others carry "toolName" and
// "toolArgs"): the first one is the tool.
const Json* first_tool_call(const Json& input) {
  const auto calls = input.find("toolCalls");
  if (calls == input.end() || !calls->is_array() || calls->empty() || !calls->front().is_object()) return nullptr;
  return &calls->front();
}

// "toolArgs" or "toolInput" as an object, or as JSON text of an object; else "toolCall"."args"
// with lower-case copies of the PascalCase members some agents send; else the first of
// "toolCalls"' "args".
std::optional<Json> tool_input_from_dialects(const Json& input) {
  if (auto args = object_or_object_text(input, "toolArgs")) return args;
  if (auto args = object_or_object_text(input, "toolInput")) return args;
  const auto call = input.find("toolCall");
  // "toolCalls" is consulted only when "toolCall" is missing or no object; a "toolCall" without
  // usable "args" ends the search.
  if (call == input.end() || !call->is_object()) {
    if (const Json* first = first_tool_call(input)) return object_or_object_text(*first, "args");
    return std::nullopt;
  }
  const auto args = call->find("args");
  if (args == call->end() || !args->is_object()) return std::nullopt;
  Json copy = *args;
  static constexpr std::array<std::pair<const char*, const char*>, 6> kLowerCopies{{
      {"CommandLine", "command"},
      {"FilePath", "file_path"},
      {"Path", "path"},
      {"Url", "url"},
      {"Query", "query"},
      {"Pattern", "pattern"},
  }};
  for (const auto& [from, to] : kLowerCopies)
    if (const auto src = copy.find(from); src != copy.end()) {
      // Copied out first, because inserting the new key may move the members that src points to.
      // The original key stays, and an existing lower-case member is overwritten.
      Json value = *src;
      copy[to] = std::move(value);
    }
  return copy;
}

void cut_in_place(Json& value) {
  auto& s = value.get_ref<std::string&>();
  if (s.size() > kTextLimit) s = cut_text(s, kTextLimit);
}

// Edit texts share one budget across the whole tree, spent in the order the walk meets them, so
// several edits in an array cannot each use the full amount. Other strings get the ordinary limit,
// do not touch the budget and do not set cut.
void truncate_edit_walk(Json& value, std::size_t& budget, bool& cut) {
  if (value.is_string()) {
    cut_in_place(value);
  } else if (value.is_array()) {
    for (auto& element : value) truncate_edit_walk(element, budget, cut);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      const bool edit_key = key == "old_string" || key == "new_string" || key == "content";
      if (edit_key && it->is_string()) {
        auto& s = it->get_ref<std::string&>();
        // With 500 bytes left and a larger kEditTextLimit, a 700-byte text is cut to at most 500,
        // and later edit texts have only the remainder.
        const std::size_t limit = std::min(budget, kEditTextLimit);
        if (s.size() > limit) {
          s = cut_text(s, limit);
          cut = true;
        }
        // The comparison keeps the unsigned subtraction from wrapping below zero: 200 bytes out of
        // 500 leave 300, and 500 out of 500 leave 0.
        budget = s.size() >= budget ? 0 : budget - s.size();
      } else {
        // Also taken for an edit key whose value is no string, such as a "content" array, so the
        // strings inside are still bounded.
        truncate_edit_walk(*it, budget, cut);
      }
    }
  }
}

}  // namespace

HookEnvironment HookEnvironment::from_process() {
  return HookEnvironment{
      .claude_code_entrypoint = env_text("CLAUDE_CODE_ENTRYPOINT"),
      .cursor_trace_id = env_text("CURSOR_TRACE_ID"),
      .vscode_git_askpass_node = env_text("VSCODE_GIT_ASKPASS_NODE"),
      .gemini_session_id = env_text("GEMINI_SESSION_ID"),
      .term_program = env_text("TERM_PROGRAM"),
      .wt_session = env_text("WT_SESSION"),
      .term_session_id = env_text("TERM_SESSION_ID"),
      .vscode_pid = env_text("VSCODE_PID"),
      .session_pid = env_text("CLAUDE_CODE_SSE_PORT"),
  };
}

// Visits values at any depth; member names are not shortened.
void truncate_all_strings(Json& value) {
  if (value.is_string()) {
    cut_in_place(value);
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) truncate_all_strings(element);
  }
}

// Returns true only when an edit text was cut, not when another string was. Each call starts with
// a full budget.
bool truncate_edit_strings(Json& value) {
  std::size_t budget = kEditBudget;
  bool cut = false;
  truncate_edit_walk(value, budget, cut);
  return cut;
}

bool agent_blocks(std::string_view agent) {
  return agent.empty() || agent == "codex" || agent == "copilot" || agent == "muse";
}

// The input has to be a JSON object, as members are assigned by name. It is edited in place
// through ev and moved into the result at the end.
PreparedEvent prepare_hook_event(Json input, const HookInvocation& invocation, const HookEnvironment& env,
                                 std::string_view current_folder) {
  PreparedEvent out;
  Json& ev = input;

  // An agent given by the invocation replaces a "bravik_agent" already in the input; with neither
  // condition met, the input's own value stays.
  if (!invocation.agent.empty())
    ev["bravik_agent"] = invocation.agent;
  else if (env.claude_code_entrypoint == "claude-desktop")
    ev["bravik_agent"] = "claude-desktop";

  if (!ev.contains("term_editor") && is_cursor(env)) ev["term_editor"] = "cursor";

  // Keeps the agent's own spelling, which the normalised name replaces in the event further down.
  // A missing, empty or non-string name gives the fallback.
  out.raw_event = non_empty_text(ev, "hook_event_name").value_or(invocation.event_fallback);

  // Tests presence only, so an empty or null "tool_name" is left as it is. "session_id" and "cwd"
  // below are also replaced when empty or not a string.
  if (!ev.contains("tool_name")) {
    std::optional<std::string> name = non_empty_text(ev, "toolName");
    if (!name)
      if (const auto call = ev.find("toolCall"); call != ev.end() && call->is_object())
        name = non_empty_text(*call, "name");
    if (!name) name = non_empty_text(ev, "tool");
    if (!name)
      if (const Json* first = first_tool_call(ev)) name = non_empty_text(*first, "name");
    if (name) ev["tool_name"] = *name;
  }

  if (!ev.contains("tool_input"))
    if (auto tool_input = tool_input_from_dialects(ev)) ev["tool_input"] = std::move(*tool_input);

  if (!has_non_empty_text(ev, "session_id")) {
    // The input's own identifiers come before the environment, which describes the process and not
    // this particular event.
    auto id = first_non_empty_text(ev, {"conversationId", "conversation_id", "sessionId", "GEMINI_SESSION_ID"});
    if (!id) id = env.gemini_session_id;
    if (id) ev["session_id"] = *id;
  }

  if (!has_non_empty_text(ev, "cwd")) {
    auto cwd = non_empty_text(ev, "workdir");
    if (!cwd) cwd = first_array_text(ev, "workspacePaths");
    if (!cwd) cwd = first_array_text(ev, "workspace_roots");
    if (cwd) ev["cwd"] = *cwd;
  }

  out.normalized_event = std::string(normalize_event_name(out.raw_event));
  // Works on the normalised name, so "agentStop" or "AfterAgent" with status "error" becomes
  // StopFailure too.
  if (out.normalized_event == "Stop") {
    const auto status = ev.find("status");
    if (status != ev.end() && status->is_string() && status->get_ref<const std::string&>() == "error")
      out.normalized_event = "StopFailure";
  }
  ev["hook_event_name"] = out.normalized_event;

  ev.erase("tool_response");
  ev.erase("tool_output");
  ev.erase("transcript_path");

  // The process folder is the last resort, after the agent's own spellings of the working folder
  // have been tried.
  if (!has_non_empty_text(ev, "cwd") && !current_folder.empty()) ev["cwd"] = std::string(current_folder);

  const std::pair<const char*, const std::optional<std::string>*> terminal[] = {
      {"term_program", &env.term_program},
      {"wt_session", &env.wt_session},
      {"term_session_id", &env.term_session_id},
      {"vscode_pid", &env.vscode_pid},
      {"session_pid", &env.session_pid},
  };
  // An unset variable is written as an empty string, so all five keys are present afterwards; a
  // value sent by the agent is kept.
  for (const auto& [key, value] : terminal)
    if (!ev.contains(key)) ev[key] = value->value_or("");

  // Copied before the truncation below, so the question and its options are kept in full here even
  // if the event's copy is shortened.
  if (const auto name = ev.find("tool_name");
      name != ev.end() && name->is_string() && name->get_ref<const std::string&>() == "AskUserQuestion")
    if (const auto tool_input = ev.find("tool_input"); tool_input != ev.end()) out.question_input = *tool_input;

  bool edit_event = false;
  if (out.normalized_event == "PostToolUse")
    if (const auto name = ev.find("tool_name"); name != ev.end() && name->is_string()) {
      const auto& n = name->get_ref<const std::string&>();
      edit_event = n == "Edit" || n == "MultiEdit" || n == "Write";
    }
  if (edit_event) {
    // The tool input is taken out while the rest is shortened, because the general pass would cut
    // its edit texts at kTextLimit before the edit limits could apply.
    std::optional<Json> tool_input;
    if (const auto it = ev.find("tool_input"); it != ev.end()) {
      tool_input = std::move(*it);
      ev.erase(it);
    }
    truncate_all_strings(ev);
    if (tool_input) {
      const bool cut = truncate_edit_strings(*tool_input);
      ev["tool_input"] = std::move(*tool_input);
      // Tells readers of the event that the edit texts are incomplete; nothing is added when they
      // all fitted.
      if (cut) ev["bravik_diff_truncated"] = true;
    }
  } else {
    truncate_all_strings(ev);
  }

  // Uses the invocation's agent and not "bravik_agent": an event marked "claude-desktop" from the
  // environment has an empty invocation agent and can still block.
  out.blocks = out.normalized_event == "PermissionRequest" && agent_blocks(invocation.agent);
  out.event = std::move(ev);
  return out;
}

std::string hook_line(const Json& event) { return write_compact(event) + "\n"; }

}  // namespace hook
