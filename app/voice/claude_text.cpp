/*
 * Asks Claude one self-contained question and gives back plain text; no conversation is kept
 * between calls. ask_claude_text looks for the key and the endpoint first, so nothing is sent
 * without them, then posts the body from claude_text_body and reads the answer with
 * claude_answer_text. An answer of the wrong shape and one without text both end as "empty
 * answer".
 */
#include "app/voice/claude_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/voice/claude.h"

namespace {

// Whether the text holds nothing but Unicode White_Space. The text helpers of the dictation sit
// above this client, so the one test it needs is made here.
bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // A malformed sequence gives a negative c and counts as content. Empty text never enters the
    // loop and is blank.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

}  // namespace

Json claude_text_body(const ClaudeTextRequest& request) {
  return Json{{"model", request.model},
              {"max_tokens", request.max_tokens},
              {"system", request.system},
              {"messages", Json::array({Json{{"role", "user"}, {"content", request.user_text}}})}};
}

std::string claude_answer_text(const Json& answer) {
  if (!answer.is_object()) return {};
  const auto content = answer.find("content");
  if (content == answer.end() || !content->is_array()) return {};
  std::string joined;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const auto text = block.find("text");
    // The block's type isn't looked at: whatever has a string under "text" is added.
    if (text != block.end() && text->is_string()) joined += text->get<std::string>();
  }
  return joined;
}

std::expected<std::string, std::string> ask_claude_text(const ClaudeTextRequest& request) {
  const auto key = api_secret("anthropic-api-key");
  if (!key) return std::unexpected(translate("API key missing. Open settings."));
  const auto& endpoint = claude_endpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  auto answer = claude_post(*endpoint, *key, claude_text_body(request), request.timeout);
  if (!answer) return std::unexpected(answer.error());
  std::string text = claude_answer_text(*answer);
  if (is_blank(text)) return std::unexpected("empty answer");
  // White space around the text is left in; the blank test above only decides whether there is an
  // answer.
  return text;
}
