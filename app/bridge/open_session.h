#pragma once
// Bringing an agent session's terminal to the front: the window of the session's host process
// first, then the bridge's own tab switch for ids in the bridge's form, and VS Code on the project
// folder when neither worked. The desktop parts come in as ports, so the choice is plain code.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/session_hosts.h"

struct OpenSessionPorts {
  std::function<std::vector<std::uint32_t>(const std::string& session_id)> session_hosts;
  std::function<std::vector<TopWindow>()> windows;  // topmost first
  std::function<bool(std::uint64_t handle)> bring_to_front;
  std::function<std::string(const std::string& text)> lower;  // full Unicode lower-casing
  // POSTs the path to the bridge (8 s) and gives its answer body.
  std::function<std::expected<std::string, std::string>(std::string_view path)> ask_bridge;
  std::function<bool(const std::optional<std::string>& path)> open_folder_in_code;
};

// True when the bridge switched to the session's tab, a window was raised, or VS Code started.
bool open_session(const std::optional<std::string>& session_id, const std::optional<std::string>& path,
                  const OpenSessionPorts& ports);
// The last segment of the path split at "/" and "\" (one trailing separator ignored).
std::string session_folder_name(std::string_view path);
// 36 characters, each "-" or a hexadecimal digit: the ids the bridge knows.
bool is_bridge_session_id(std::string_view id);

// ASCII letters, digits, "-" and "_" only (an empty id passes).
bool is_phone_id(std::string_view id);
// The text in double quotes with \", \\, \n, \r, \t and \u{..} escapes, as an error shows it.
std::string debug_quoted(std::string_view text);
