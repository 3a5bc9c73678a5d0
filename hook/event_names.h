#pragma once
// The agents name the same hook moment differently ("preToolUse", "BeforeTool", "pre_tool_use"…);
// everything after the hook program works with one canonical set of names.
#include <string_view>

namespace hook {

// The canonical name for an agent's event name; any name without a row in the table (canonical
// names, "PreCompact", unknown names, other capitalisations) comes back as it was given.
std::string_view normalize_event_name(std::string_view name);

}  // namespace hook
