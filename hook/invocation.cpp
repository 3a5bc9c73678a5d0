/*
 * Fills a HookInvocation in two scans, the status-line switch first, then the options and the
 * fallback event name.
 */
#include "hook/invocation.h"

namespace hook {

HookInvocation parse_invocation(const std::vector<std::string>& args) {
  HookInvocation inv;
  for (const auto& a : args)
    if (a == "--statusline") inv.status_line = true;
  // This holds even where the switch stands as the value of "--agent"; the other fields then keep
  // their defaults.
  if (inv.status_line) return inv;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "--agent") {
      inv.agent = has_next ? args[i + 1] : std::string();
      ++i;
    } else if (a == "--conta") {
      if (has_next && !args[i + 1].empty())
        inv.account = args[i + 1];
      else
        inv.account.reset();
      // Skipping the value keeps it from becoming event_fallback.
      ++i;
    } else if (inv.event_fallback.empty()) {
      inv.event_fallback = a;
    }
  }
  return inv;
}

}  // namespace hook
