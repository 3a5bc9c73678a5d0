// nubix-hook's input path: the agent's stdin (any bytes) to the line it sends to the pipe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hook/hook_event.h"
#include "hook/invocation.h"
#include "hook/text.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first byte picks the agent and the command-line event, so every dialect is reached.
hook::HookInvocation invocation_for(uint8_t pick) {
  static const char* const agents[] = {"", "codex", "gemini", "cursor", "copilot", "muse", "opencode", "amp"};
  static const char* const events[] = {"PreToolUse", "PostToolUse", "PermissionRequest", "Stop", "", "UserPromptSubmit"};
  hook::HookInvocation invocation;
  invocation.agent = agents[pick % 8];
  invocation.event_fallback = events[(pick / 8) % 6];
  if (pick & 0x80) invocation.account = "work";
  return invocation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const hook::HookInvocation invocation = invocation_for(data[0]);
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (std::string_view(input).starts_with(kByteOrderMark)) input.erase(0, kByteOrderMark.size());
  auto parsed = hook::parse_json(input);
  if (!parsed || !parsed->is_object()) return 0;
  hook::HookEnvironment env;
  env.term_program = "vscode";
  hook::PreparedEvent prepared = hook::prepare_hook_event(std::move(*parsed), invocation, env, "/home/me/shop");
  const std::string line = hook::hook_line(prepared.event);
  // The line is one line: the server reads up to the first newline.
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) __builtin_trap();
  return 0;
}
