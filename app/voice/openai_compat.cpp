/*
 * Runs one chat turn against a cloud provider, with the differences between providers held in
 * constant table rows. openai_compat_chat takes a snapshot of the conversation, builds the
 * messages from it, posts them and records the turn only once a reply text is in hand. The base
 * URL, URL joining and error wording also serve the model lists. The only shared mutable state
 * here is the map of origin overrides, guarded by its mutex.
 */
#include "app/voice/openai_compat.h"

#include <array>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/foundation/json_read.h"
#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "app/voice/claude.h"
#include "app/voice/claude_chat.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kChatTimeout = std::chrono::seconds(90);
// Counted in file bytes before base64, which makes the sent text about a third longer.
constexpr uint64_t kImageCap = 5'000'000;
constexpr uint64_t kTextFileCap = 200'000;

// Matched as parts of lowercased ids, so "gpt-4o-audio-preview" falls to "audio". The array size
// must equal the number of words: a surplus element would be an empty word, which is found in
// every id and would empty the list.
constexpr std::array<std::string_view, 15> kOpenAiExcluded = {
    "embed", "tts", "whisper", "dall-e", "audio", "realtime", "moderat", "codex",
    "computer-use", "transcribe", "image", "sora", "babbage", "davinci", "instruct"};
constexpr std::array<std::string_view, 7> kGoogleExcluded = {"embed", "imagen", "veo", "aqa", "tts", "audio", "live"};

// Rows live as long as the program, so pointers to them may be kept. Each id also needs an entry
// in kOrigins. The last column is the name of the request field for the token limit, which differs
// for OpenAI.
const std::array<CloudProviderSpec, 3> kSpecs = {{
    {"openai", "OpenAI", "/v1", "openai-api-key", "models", "gpt-4o", kOpenAiExcluded, "max_completion_tokens"},
    {"google", "Google AI", "/v1beta/openai", "google-api-key", "models", "gemini-2.0-flash", kGoogleExcluded,
     "max_tokens"},
    {"openrouter", "OpenRouter", "/api/v1", "openrouter-api-key", "models", "openrouter/auto", {}, "max_tokens"},
}};

const std::map<std::string_view, std::string_view> kOrigins = {
    {"openai", "https://api.openai.com"},
    {"google", "https://generativelanguage.googleapis.com"},
    {"openrouter", "https://openrouter.ai"},
};

std::mutex g_origin_mutex;
// The transparent std::less<> lets base_url search by string_view without building a string.
std::map<std::string, std::string, std::less<>> g_origin_overrides;

}  // namespace

std::string CloudProviderSpec::base_url() const {
  std::string origin;
  {
    std::lock_guard lock(g_origin_mutex);
    if (const auto it = g_origin_overrides.find(id); it != g_origin_overrides.end()) origin = it->second;
  }
  if (origin.empty()) origin = std::string(kOrigins.at(id));
  return origin + std::string(base_path);
}

std::span<const CloudProviderSpec> cloud_provider_specs() { return kSpecs; }

const CloudProviderSpec* cloud_provider_spec(std::string_view id) {
  for (const auto& row : kSpecs)
    if (row.id == id) return &row;
  return nullptr;
}

// Takes effect with the next base_url call, as the origin is looked up anew each time; URLs
// already built keep the old one.
void set_cloud_api_origin(std::string_view id, std::string origin) {
  std::lock_guard lock(g_origin_mutex);
  if (origin.empty()) {
    g_origin_overrides.erase(std::string(id));
  } else {
    g_origin_overrides[std::string(id)] = std::move(origin);
  }
}

// Parsing before joining turns a malformed origin into an error text before any request is made.
std::expected<Url, std::string> provider_chat_url(std::string_view base_url, std::string_view path) {
  auto base = Url::parse(base_url);
  if (!base) return std::unexpected(base.error());
  return join_url_path(*base, path);
}

std::string openai_compat_error_text(const CloudProviderSpec& row, uint16_t status, const std::string& detail) {
  const std::string name(row.display_name);
  const std::string code = std::to_string(status);
  // The cases with advice for the user are translated. The rest keep the plain form "OpenAI 500:
  // detail", and a refused key leaves the provider's detail out.
  switch (status) {
    case 401:
    case 403:
      return translate("{name} rejected the API key ({status}). Check it in Settings.", {{"name", name}, {"status", code}});
    case 402: return translate("{name}: not enough credits (402). {detail}", {{"name", name}, {"detail", detail}});
    case 404:
      return translate("{name}: model not found (404). Pick another one above the chat box. {detail}",
                       {{"name", name}, {"detail", detail}});
    case 429: return translate("{name} rate limit reached (429): {detail}", {{"name", name}, {"detail", detail}});
    default: return name + " " + code + ": " + detail;
  }
}

std::expected<std::string, std::string> openai_compat_reply_text(std::string_view body, const std::string& name) {
  auto answer = read_json(body);
  if (!answer) return std::unexpected(translate("Bad API response: {error}", {{"error", answer.error()}}));
  const Json::json_pointer content_at("/choices/0/message/content");
  std::string reply;
  // Content that is null or a list of parts counts as no text, and so does one of blanks only,
  // because of the trimming.
  if (answer->contains(content_at) && answer->at(content_at).is_string())
    reply = trim_space(answer->at(content_at).get<std::string>());
  if (reply.empty()) {
    // A 2xx body can still carry an error object. It is consulted only when there is no reply
    // text, so a usable reply wins.
    const Json::json_pointer error_at("/error/message");
    if (answer->contains(error_at) && answer->at(error_at).is_string())
      return std::unexpected(name + ": " + answer->at(error_at).get<std::string>());
    return std::unexpected(translate("No response text."));
  }
  return reply;
}

std::expected<std::string, std::string> openai_compat_chat(const std::string& question,
                                                           const std::optional<ChatContext>& context, Chat& chat,
                                                           const CloudProviderSpec& row, const std::string& model) {
  const std::string name(row.display_name);
  const auto key = api_secret(row.secret_name);
  if (!key) return std::unexpected(translate("{name} API key missing. Add it in Settings.", {{"name", name}}));
  if (model.empty()) return std::unexpected(translate("Pick a {name} model above the chat box.", {{"name", name}}));
  // One snapshot serves the whole turn: it supplies the history and first_question here and goes
  // back to record_chat_turn at the end.
  const ChatSnapshot snapshot = chat_snapshot(chat, std::string(row.id));

  std::string prefix;
  std::optional<std::string> image;  // the data: URL
  if (snapshot.first_question && context) {
    if (context->kind == ChatContext::Kind::window) {
      prefix = context_line(context->app_name, context->title, context->url) + "\n\n";
    } else {
      std::error_code ec;
      // The error_code overload keeps a vanished or forbidden path from throwing.
      const auto status = fs::status(context->path, ec);
      const std::optional<std::string_view> media = dropped_file_media_type(context->path);
      // Set first as the fallback: a PDF, an unreadable or too large file, or text that is not
      // UTF-8 is still mentioned by name, and the question goes out.
      prefix = "File: " + context->name + "\n\n";
      if (ec || !fs::exists(status)) {
        // unreadable: the prefix names the file
      } else if (media && *media != "application/pdf") {
        if (auto bytes = read_dropped_file(context->path, kImageCap))
          image = "data:" + std::string(*media) + ";base64," + base64_encode(*bytes);
      } else if (!media) {
        if (auto text = read_dropped_file(context->path, kTextFileCap); text && is_utf8_text(*text))
          prefix = "File: " + context->name + "\nFile contents:\n" + *text + "\n\n";
      }
    }
  }
  const std::string text = prefix + question;
  // With an image the content is a list of two parts, image then text; otherwise it is a plain
  // string.
  Json user_message = image ? Json{{"role", "user"},
                                   {"content", Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", *image}}}},
                                                            Json{{"type", "text"}, {"text", text}}})}}
                            : Json{{"role", "user"}, {"content", text}};

  Json messages = Json::array({Json{{"role", "system"}, {"content", chat_system_prompt(false)}}});
  for (const Json& m : snapshot.history) messages.push_back(m);
  // Copied, not moved, because the same message is recorded after the reply.
  messages.push_back(user_message);
  Json body{{"model", model}, {"messages", std::move(messages)}};
  body[std::string(row.max_tokens_field)] = 4096;

  auto url = provider_chat_url(row.base_url(), "chat/completions");
  if (!url) return std::unexpected(url.error());
  auto client = chat_http_client(*url, kChatTimeout);
  if (!client) return std::unexpected(client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = url->text();
  request.headers = {{"Authorization", "Bearer " + *key}, {"content-type", "application/json"}};
  request.body = json_body_text(body);
  auto response = client->send(request);
  if (!response) return std::unexpected(translate("Network error: {error}", {{"error", response.error()}}));

  const long status = response->status();
  if (status < 200 || status > 299) {
    // If the error body cannot be read, the status alone still makes the message.
    const std::string bytes = read_body_capped(*response, kModelErrorCap).value_or("");
    return std::unexpected(openai_compat_error_text(row, static_cast<uint16_t>(status), error_detail(bytes)));
  }
  auto bytes = read_body_capped(*response, kModelAnswerCap);
  if (!bytes) return std::unexpected(bytes.error());
  auto reply = openai_compat_reply_text(*bytes, name);
  if (!reply) return std::unexpected(reply.error());
  // Reached only with a reply, so a failed turn leaves no question without an answer. The recorded
  // message holds the file text or image, while the display text is passed separately.
  record_chat_turn(chat, snapshot, std::move(user_message), Json{{"role", "assistant"}, {"content", *reply}},
                   question_display_text(snapshot.first_question, context, question), *reply);
  return *reply;
}
