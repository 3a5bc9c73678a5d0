#pragma once
// Counting agent work for the weekly recap from the stream of hook events: one open tally per
// working session, closed into a turn when the agent stops, fails, is interrupted, ends its session
// or has been idle for two hours.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/agents/recap_store.h"
#include "app/foundation/json.h"

inline constexpr int64_t kRecapIdleSeconds = 7'200;
inline constexpr size_t kMaxOpenTallies = 256;

// Called for every parsed hook event; does nothing without a managed store or with the recap off.
void tally_hook_event(const Json& event, std::string_view event_name);
// The same with an explicit clock, for the store already locked by the caller.
void tally_hook_event_at(recap::Store& store, const Json& event, std::string_view event_name, int64_t now);

// "agent_<name>" for a plausible `bravik_agent` other than claude, "agent_cursor" for Cursor,
// else "integration_claude".
std::string agent_id_of_event(const Json& event);
// session_id when it is a usable text, else "<agent>+<cwd>".
std::string tally_key_of_event(const Json& event, const std::string& agent);
// The last part of a working folder, control characters removed, at most 64 characters.
std::string project_name_of(std::string_view cwd);

// Finds or creates the key's tally and marks it active now. Creating the 257th closes the least
// recently active one into a turn (marked unsaved).
recap::SessionTally& tally_session_event(recap::Store& store, const std::string& key, const std::string& agent,
                                         const Json& event, int64_t now);
// Removes the key's tally and appends its turn ending at max(start, end_at). false without a tally.
bool close_tally(recap::Store& store, const std::string& key, int64_t end_at);

// Lines added and removed between two texts (bounded longest-common-subsequence of lines).
std::pair<uint32_t, uint32_t> count_line_changes(std::string_view old_text, std::string_view new_text);
uint32_t count_lines(std::string_view text);
