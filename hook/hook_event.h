#pragma once
// The HookEvent line: the agent's own hook JSON turned into one normalised object (missing keys
// filled in, dialect event names made canonical, bulky members removed, long texts cut) and
// written as one compact line with sorted keys. The pipe server reads it and adds `request_id`.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hook/invocation.h"
#include "hook/text.h"

namespace hook {

// The environment variables the line is filled from. A variable counts as set only when it exists,
// is not empty and holds valid UTF-8.
struct HookEnvironment {
  std::optional<std::string> claude_code_entrypoint;   // CLAUDE_CODE_ENTRYPOINT
  std::optional<std::string> cursor_trace_id;          // CURSOR_TRACE_ID
  std::optional<std::string> vscode_git_askpass_node;  // VSCODE_GIT_ASKPASS_NODE
  std::optional<std::string> gemini_session_id;        // GEMINI_SESSION_ID
  std::optional<std::string> term_program;             // TERM_PROGRAM
  std::optional<std::string> wt_session;               // WT_SESSION
  std::optional<std::string> term_session_id;          // TERM_SESSION_ID
  std::optional<std::string> vscode_pid;               // VSCODE_PID
  std::optional<std::string> session_pid;              // CLAUDE_CODE_SSE_PORT

  static HookEnvironment from_process();
};

// Texts anywhere in the line are cut to this many bytes.
inline constexpr std::size_t kTextLimit = 2000;
// Edit texts of PostToolUse Edit/MultiEdit/Write share this budget, each at most kEditTextLimit.
inline constexpr std::size_t kEditBudget = 524288;
inline constexpr std::size_t kEditTextLimit = 262144;

// Cuts every text of the value to kTextLimit bytes; keys are never cut.
void truncate_all_strings(Json& value);
// The edit rule: "old_string", "new_string" and "content" texts share kEditBudget (objects are
// walked in key order, arrays in element order); every other text is cut to kTextLimit.
// Returns whether an edit text was cut.
bool truncate_edit_strings(Json& value);

struct PreparedEvent {
  Json event;                         // the HookEvent object, texts already cut
  std::string normalized_event;       // canonical "hook_event_name"
  std::string raw_event;              // the agent's own event name, or the command-line fallback
  std::optional<Json> question_input; // AskUserQuestion "tool_input", uncut
  bool blocks = false;                // a PermissionRequest of an agent whose requests are answered
};

// Fills, normalises and cuts the agent's input object (which must be a JSON object).
PreparedEvent prepare_hook_event(Json input, const HookInvocation& invocation, const HookEnvironment& env,
                                 std::string_view current_folder);

// Compact JSON with sorted keys and one "\n".
std::string hook_line(const Json& event);

// A PermissionRequest of Claude Code (empty agent), "codex", "copilot" or "muse" waits for an answer.
bool agent_blocks(std::string_view agent);

}  // namespace hook
