/*
 * Connects, writes and reads under one absolute deadline, so a slow step leaves less time for the
 * next.
 */
#include "hook/pipe_client.h"

#include "hook/text.h"
#include "platform/hook_pipe_client.h"

namespace hook {

std::optional<std::string> pipe_client(std::string_view line, bool expect_reply,
                                       std::chrono::steady_clock::time_point deadline) {
  auto connection = platform::connect_hook_pipe(deadline);
  if (!connection || !connection->write_all(line, deadline) || !expect_reply) return std::nullopt;
  const std::optional<std::string> reply = connection->read_reply(deadline);
  if (!reply) return std::nullopt;
  // Decoding must come before trimming: trim_unicode reads the bytes after a lead byte unchecked
  // and relies on valid UTF-8.
  const std::string text = utf8_lossy(*reply);
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace hook
