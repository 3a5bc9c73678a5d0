#pragma once
// What the command line of one hook call gave.
#include <optional>
#include <string>
#include <vector>

namespace hook {

struct HookInvocation {
  std::string agent;                   // after "--agent"; empty for Claude Code
  std::optional<std::string> account;  // after "--conta", only when non-empty; enables the bridge path
  std::string event_fallback;          // first non-empty plain argument
  bool status_line = false;            // any argument equals "--statusline"
};

// Scans the arguments after the program path. Options are recognised only as whole, exact
// arguments; "--agent" and "--conta" always take the next argument, whatever it looks like.
HookInvocation parse_invocation(const std::vector<std::string>& args);

}  // namespace hook
