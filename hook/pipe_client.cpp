#include "hook/pipe_client.h"

#include "hook/text.h"
#include "platform/hook_pipe_client.h"

namespace hook {

std::optional<std::string> pipe_client(std::string_view line, bool expect_reply) {
  auto connection = platform::connect_hook_pipe();
  if (!connection || !connection->write_all(line) || !expect_reply) return std::nullopt;
  const std::string text = utf8_lossy(connection->read_reply());
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace hook
