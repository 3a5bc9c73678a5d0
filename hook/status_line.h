#pragma once
// nubix-hook --statusline: Claude Code's status-line command. Forwards the plan's rate limits to
// the main program as a "StatusLine" event (without waiting for it), and keeps the user's own
// previous status line working by running it through bash with the same input and printing what
// it prints.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/text.h"

namespace hook {

inline constexpr std::size_t kStatusLineOutputLimit = 65536;

// The StatusLine event line for a status-line input, or nothing when the input is not an object
// with a "rate_limits" object.
std::optional<std::string> status_line_event(std::string_view input);

// The previous status-line command saved in statusline-previous.json (used as stored); nothing
// when the file, its JSON or a "command" text that is not blank is missing.
std::optional<std::string> previous_status_line_command(const std::filesystem::path& file);

// Where bash may be, in order: CLAUDE_CODE_GIT_BASH_PATH, then "bash" in each absolute folder of
// PATH. Later duplicates are dropped.
std::vector<std::filesystem::path> bash_candidates(const std::optional<std::string>& git_bash_path,
                                                   const std::optional<std::string>& path_var);

// Reads standard input, sends the event, runs the previous command and prints at most 65,536 bytes
// of its output (nothing when it runs longer than 10 s); ends the process with exit code 0.
[[noreturn]] void status_line_main();

}  // namespace hook
