#pragma once
// The hook entries this program writes into the six agents that read hook commands from a JSON
// file (Gemini CLI, Antigravity, Cursor, Codex, Copilot CLI, Muse Code), as configuration-file
// editor transforms: everything that is not this program's stays where it is, own entries of the
// current and the former name are recognised by content, replaced on install and taken out on
// removal. Pure: texts in, texts out.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/agents/agent_targets.h"
#include "app/foundation/config_file.h"
#include "app/foundation/json.h"

// A JSON string that names the hook program (now or under the former name) and holds
// "--agent " + id. Case-sensitive substring tests.
bool own_agent_command(const Json& value, std::string_view id);
// An element of an event array without this agent's entries: nullopt when it should go.
std::optional<Json> strip_own_group(const Json& element, std::string_view id);
// An object whose "bash", "powershell" or "command" is an own command for copilot.
bool own_copilot_entry(const Json& element);
// The group's compact text names the hook program and "--agent antigravity".
bool own_antigravity_group(const Json& value);

// "{what} has an unexpected type — Nubix has not touched it." (translated).
std::string agent_unexpected_type_text(std::string_view what);

// The root without this agent's entries (gemini, cursor, codex, muse); the file always stays.
std::expected<Json, std::string> remove_agent_hooks(Json root, std::string_view id);
// The root without Copilot's own entries; nullopt when only "version" (or nothing) is left and the
// file should go.
std::expected<std::optional<Json>, std::string> remove_copilot_hooks(Json root);

// The root with the agent's entries installed (JSON agents only). The hook program's path is the
// one the commands name.
std::expected<Json, std::string> install_agent_hooks(HookAgent agent, Json root, const std::filesystem::path& hook_path);

// The transform for the agent's current file. `label` names the file in error texts. Old side:
// the file as parsed, re-printed (two-space pretty JSON); new text: the result the same way plus
// "\n". When the content does not change, the file keeps its bytes.
EditTransform json_agent_edit(HookAgent agent, const std::filesystem::path& hook_path, bool install,
                              std::string label);
// The transform for .copilot/hooks/bravik.json: always a removal of Copilot's own entries.
EditTransform legacy_copilot_edit(std::string label);
