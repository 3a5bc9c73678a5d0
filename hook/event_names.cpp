/*
 * Maps the event names of different agents to one canonical set by a linear search through a fixed
 * table, and passes unlisted names through unchanged.
 */
#include "hook/event_names.h"

#include <array>
#include <utility>

namespace hook {

namespace {
// Names are compared exactly, so each spelling needs its own row: "preToolUse" and "pre_tool_use"
// both give "PreToolUse", while "PRETOOLUSE" matches nothing. The array size has to grow with the
// rows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kDialects{{
    {"startup", "SessionStart"},
    {"sessionStart", "SessionStart"},
    {"session_start", "SessionStart"},
    {"exit", "SessionEnd"},
    {"sessionEnd", "SessionEnd"},
    {"session_end", "SessionEnd"},
    {"BeforeAgent", "UserPromptSubmit"},
    {"userPromptSubmitted", "UserPromptSubmit"},
    {"beforeSubmitPrompt", "UserPromptSubmit"},
    {"user_prompt_submit", "UserPromptSubmit"},
    {"PreInvocation", "UserPromptSubmit"},
    {"BeforeTool", "PreToolUse"},
    {"BeforeToolSelection", "PreToolUse"},
    {"preToolUse", "PreToolUse"},
    {"pre_tool_use", "PreToolUse"},
    {"AfterTool", "PostToolUse"},
    {"AfterModel", "PostToolUse"},
    {"postToolUse", "PostToolUse"},
    {"post_tool_use", "PostToolUse"},
    {"PostInvocation", "PostToolUse"},
    {"postToolUseFailure", "PostToolUseFailure"},
    {"permissionRequest", "PermissionRequest"},
    {"notification", "Notification"},
    {"stop", "Stop"},
    {"agentStop", "Stop"},
    {"AfterAgent", "Stop"},
    {"subagentStart", "SubagentStart"},
    {"subagentStop", "SubagentStop"},
}};
}  // namespace

std::string_view normalize_event_name(std::string_view name) {
  for (const auto& [from, to] : kDialects)
    if (from == name) return to;
  // This view still points at the caller's text, unlike a table hit, so it must not outlive that
  // text.
  return name;
}

}  // namespace hook
