// The model providers' replies: any body read by every reader of an answer — Claude's message
// (the chat's and the one-shot text's) and its model list, the OpenAI-compatible providers' chat
// answer and model lists (OpenAI, Google, OpenRouter), ElevenLabs' voice list, an error body's
// detail, and a local server's streamed answer cut into pieces where the first byte says, line by
// line as the stream is read, with the visible text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/foundation/json_read.h"
#include "app/voice/claude.h"
#include "app/voice/claude_chat.h"
#include "app/voice/claude_text.h"
#include "app/voice/elevenlabs.h"
#include "app/voice/local_chat.h"
#include "app/voice/model_lists.h"
#include "app/voice/openai_compat.h"
#include "platform/utf8.h"

namespace {

std::string without_trailing_space(std::string text) {
  const size_t end = text.find_last_not_of(" \t\n\r\f\v");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// A stream as it arrives: the lines up to each line feed, the rest at the end; an error line ends it.
void read_stream(std::string_view body, size_t piece) {
  std::string pending;
  std::string received;
  for (size_t at = 0; at < body.size(); at += piece) {
    pending += body.substr(at, piece);
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = without_trailing_space(platform::utf8_lossy(std::string_view(pending).substr(0, newline + 1)));
      pending.erase(0, newline + 1);
      const StreamLine parsed = parse_stream_line(line);
      if (parsed.kind == StreamLine::Kind::error) return;
      if (parsed.kind == StreamLine::Kind::piece) received += parsed.text;
    }
    (void)visible_reply_text(received);
  }
  const StreamLine last = parse_stream_line(without_trailing_space(platform::utf8_lossy(pending)));
  if (last.kind == StreamLine::Kind::piece) received += last.text;
  const std::string visible = visible_reply_text(received);
  const std::string answer = strip_think_blocks(received);
  // What the user sees while the answer streams is never more than the answer.
  if (visible.size() > answer.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  read_stream(body, piece);
  (void)error_detail(body);
  (void)is_utf8_text(body);
  (void)openai_compat_reply_text(body, "OpenAI");

  const Json answer = read_json_or_discarded(body);
  if (answer.is_discarded()) return 0;
  (void)claude_answer_text(answer);
  (void)claude_chat_reply_text(answer);
  (void)model_choices_json(anthropic_model_items(answer)).dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const CloudProviderSpec& row : cloud_provider_specs())
    (void)model_choices_json(cloud_model_items(answer, row)).dump(-1, ' ', false, Json::error_handler_t::replace);
  (void)choose_elevenlabs_voice(answer, "male");
  (void)choose_elevenlabs_voice(answer, "female");
  return 0;
}
