#pragma once
// What each agent reads on standard output: the main program's reply ("allow", "always", "deny", or
// a JSON object of AskUserQuestion answers) in the agent's own format, or the agent's default answer.
#include <optional>
#include <string>
#include <string_view>

#include "hook/text.h"

namespace hook {

inline constexpr std::string_view kClaudeAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";
inline constexpr std::string_view kClaudeDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied from Nubix"}}})";
// Copilot CLI's permissionRequest hook reads "behavior" (its preToolUse hook reads
// "permissionDecision"); with no answer its own prompt runs.
inline constexpr std::string_view kCopilotAllow = R"({"behavior":"allow"})";
inline constexpr std::string_view kCopilotDeny = R"({"behavior":"deny","message":"Denied from Nubix"})";
inline constexpr std::string_view kDecisionAllow = R"({"permissionDecision":"allow"})";
inline constexpr std::string_view kDecisionDeny = R"({"permissionDecision":"deny"})";
inline constexpr std::string_view kNeutral = "{}";
inline constexpr std::string_view kAntigravityPreTool = R"({"decision":"ask"})";

// The text to print for this agent and (normalised) event given the pipe reply (already trimmed;
// nothing for no reply), or nothing. With no reply this is the agent's default answer.
std::optional<std::string> agent_answer(std::string_view agent, std::string_view event,
                                        const std::optional<std::string>& reply,
                                        const std::optional<Json>& question_input);

// Claude Code's answer to a permission reply: allow/deny texts, or an allow carrying the
// question input with the checked "answers" as "updatedInput". Nothing for anything else.
std::optional<std::string> claude_permission_answer(std::string_view reply, const std::optional<Json>& question_input);

// A free-text answer may be sent when, trimmed, it holds 1 to 4,000 Unicode scalar values.
bool answer_length_ok(std::string_view text);

}  // namespace hook
