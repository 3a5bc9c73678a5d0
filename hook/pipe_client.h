#pragma once
// One exchange with the main program over the hook pipe.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hook {

// Sends the line (already ending in "\n"). With expect_reply, reads the answer up to its first
// "\n" or the server's close and returns it decoded (invalid UTF-8 replaced) and trimmed; nothing
// when it is empty. Nothing in every other case: no server, a busy server past 0.3 s, a server of
// another user, a failed write, the deadline passed, or expect_reply false. Never prints or logs.
std::optional<std::string> pipe_client(std::string_view line, bool expect_reply,
                                       std::chrono::steady_clock::time_point deadline);

}  // namespace hook
