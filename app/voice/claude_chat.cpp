/*
 * Sends a question with the conversation so far to Claude and stores the exchange once a usable
 * reply is in. claude_chat takes its snapshot, builds the content blocks, posts them after the
 * history, has claude_chat_reply_text read the answer and calls record_chat_turn last. A failed
 * request or an unusable answer returns before that call, so it adds nothing to the turns and a
 * failed first question leaves the next one still the first. The file helpers keep no state; the
 * conversation is shared through Chat.
 */
#include "app/voice/claude_chat.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "app/voice/claude.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kChatTimeout = std::chrono::seconds(90);
constexpr uint64_t kTextFileCap = 200'000;

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

}  // namespace

std::optional<std::string> read_dropped_file(const std::string& path, uint64_t cap) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > cap) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = std::move(bytes).str();
  // The file may have grown since its size was taken, so the bytes read are measured again.
  if (out.size() > cap) return std::nullopt;
  return out;
}

std::optional<std::string_view> dropped_file_media_type(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // Without the directory part, the dot in "/a.png/notes" can't be taken for the start of an
  // extension.
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = ascii_lower(file.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "pdf") return "application/pdf";
  return std::nullopt;
}

std::expected<std::string, std::string> claude_chat_reply_text(const Json& answer) {
  if (!answer.is_object()) return std::unexpected(translate("Unexpected API response."));
  // Comes before the content, because a refusal could carry text that would pass for a reply. A
  // null stop_reason isn't equal to the string and goes on.
  if (const auto stop = answer.find("stop_reason"); stop != answer.end() && *stop == "refusal") {
    const Json::json_pointer explanation("/stop_details/explanation");
    if (answer.contains(explanation) && answer.at(explanation).is_string())
      return std::unexpected(answer.at(explanation).get<std::string>());
    return std::unexpected(translate("Claude declined this one."));
  }
  const auto content = answer.find("content");
  if (content == answer.end() || !content->is_array()) return std::unexpected(translate("Unexpected API response."));

  std::string joined;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    const auto text = block.find("text");
    // Search calls and their results are blocks of other types and are passed over. Text pieces
    // are joined with nothing between them, since one sentence can be split over several: "It is "
    // and "4." give "It is 4.".
    if (type != block.end() && *type == "text" && text != block.end() && text->is_string())
      joined += text->get<std::string>();
  }
  std::string reply = trim_space(joined);
  if (reply.empty()) return std::unexpected(translate("No response text."));
  return reply;
}

std::expected<std::string, std::string> claude_chat(const std::string& question,
                                                    const std::optional<ChatContext>& context, Chat& chat,
                                                    const std::string& model) {
  const auto key = api_secret("anthropic-api-key");
  if (!key) return std::unexpected(translate("API key missing. Open settings."));
  const auto& endpoint = claude_endpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  // One snapshot serves the whole turn: its first_question decides both the blocks sent and the
  // text remembered, so the two agree even if another turn finishes meanwhile.
  const ChatSnapshot snapshot = chat_snapshot(chat, "anthropic");

  Json blocks = Json::array();
  if (snapshot.first_question && context) {
    if (context->kind == ChatContext::Kind::file) {
      if (const auto media = dropped_file_media_type(context->path)) {
        if (auto bytes = read_dropped_file(context->path, kClaudeFileCap)) {
          Json source{{"type", "base64"}, {"media_type", std::string(*media)}, {"data", base64_encode(*bytes)}};
          const char* type = *media == "application/pdf" ? "document" : "image";
          blocks.push_back(Json{{"type", type}, {"source", std::move(source)}});
        }
      } else if (auto text = read_dropped_file(context->path, kTextFileCap); text && is_utf8_text(*text)) {
        // Sent only when the bytes are valid UTF-8 and no more than 200,000; a binary file with an
        // unknown extension is known to Claude by name alone.
        blocks.push_back(text_block("File contents:\n" + *text));
      }
      blocks.push_back(text_block("File: " + context->name));
    } else {
      blocks.push_back(text_block(context_line(context->app_name, context->title, context->url)));
    }
  }
  blocks.push_back(text_block(question));
  Json user_message{{"role", "user"}, {"content", std::move(blocks)}};

  Json messages = Json::array();
  for (const Json& m : snapshot.history) messages.push_back(m);
  // Copied, not moved, because record_chat_turn needs the message after the request.
  messages.push_back(user_message);
  const Json body{{"model", model},
                  {"max_tokens", 4096},
                  {"system", chat_system_prompt(true)},
                  {"tools", Json::array({Json{{"type", "web_search_20260209"}, {"name", "web_search"}, {"max_uses", 5}}})},
                  {"fallbacks", "default"},
                  {"messages", std::move(messages)}};

  auto answer = claude_post(*endpoint, *key, body, kChatTimeout);
  if (!answer) return std::unexpected(answer.error());
  auto reply = claude_chat_reply_text(*answer);
  if (!reply) return std::unexpected(reply.error());

  // at finds its key here, since claude_chat_reply_text has already seen content to be an array.
  // The turns get just the file's name and the question, so file contents don't survive a switch
  // of provider.
  record_chat_turn(chat, snapshot, std::move(user_message),
                   Json{{"role", "assistant"}, {"content", answer->at("content")}},
                   question_display_text(snapshot.first_question, context, question), *reply);
  return *reply;
}
