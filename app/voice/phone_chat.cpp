/*
 * Answers a chat request that names its model as "provider/model". The id is checked and split, a
 * missing key is reported before any turn starts, and the provider's own chat function then runs
 * the turn. Error texts do not leave this code: they are reduced to a ChatErrorKind by the numbers
 * and wording they contain.
 */
#include "app/voice/phone_chat.h"

#include <cctype>

#include "app/foundation/log.h"
#include "app/foundation/secrets.h"
#include "app/voice/claude.h"
#include "app/voice/claude_chat.h"
#include "app/voice/local_chat.h"
#include "app/voice/openai_compat.h"

namespace {

constexpr std::string_view kProviders[] = {"anthropic", "google", "openai", "openrouter", "ollama", "lmstudio", "custom"};

bool is_local(std::string_view provider) { return provider == "ollama" || provider == "lmstudio" || provider == "custom"; }

// The code points of UTF-8 text; nullopt for bytes that are not UTF-8.
std::optional<std::u32string> code_points(std::string_view text) {
  // The decoding below relies on this check: it reads continuation bytes without a bounds test and
  // takes the length from the lead byte alone.
  if (!is_utf8_text(text)) return std::nullopt;
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Example: "é" is C3 A9; C3 & 1F gives 3, then 3 << 6 with the low six bits 29 gives E9.
    char32_t c = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_chat_model_id(std::string_view id) {
  // Only the first slash splits, so "openrouter/openai/gpt-4o" gives the model "openai/gpt-4o".
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view provider = id.substr(0, slash);
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders)) return std::nullopt;
  std::string model = trim_space(id.substr(slash + 1));
  const auto chars = code_points(model);
  // The limit counts characters, not bytes: 200 times "é" passes with its 400 bytes.
  if (!chars || chars->empty() || chars->size() > 200) return std::nullopt;
  // Refuses control characters, including a line break inside the name; those at the ends may
  // already be gone through trimming.
  for (char32_t c : *chars)
    if (c <= 31 || (c >= 127 && c <= 159)) return std::nullopt;
  return std::pair{std::string(provider), std::move(model)};
}

ChatErrorKind classify_chat_error(std::string_view provider, std::string_view error) {
  bool http_code = false;
  for (size_t i = 0; i < error.size();) {
    if (!std::isdigit(static_cast<unsigned char>(error[i]))) {
      ++i;
      continue;
    }
    // Takes the whole run of digits, so "4010" is not read as 401.
    size_t end = i;
    while (end < error.size() && std::isdigit(static_cast<unsigned char>(error[end]))) ++end;
    const std::string_view number = error.substr(i, end - i);
    if (number == "401" || number == "403") return ChatErrorKind::Auth;
    if (number.size() == 3 && (number[0] == '4' || number[0] == '5')) http_code = true;
    i = end;
  }
  // A local failure that mentions no 4xx or 5xx number is taken as no answer from the server.
  if (!http_code && is_local(provider)) return ChatErrorKind::Unreachable;
  if (error.size() >= 13 && error.starts_with("Network error")) return ChatErrorKind::Unreachable;
  return ChatErrorKind::Provider;
}

std::expected<std::string, ChatErrorKind> local_chat_request(const std::string& model_id, const Settings& settings,
                                                             const std::string& question, Chat& chat,
                                                             DeltaChannel::Sender deltas) {
  const auto parsed = parse_chat_model_id(model_id);
  if (!parsed) return std::unexpected(ChatErrorKind::Internal);
  const auto& [provider, model] = *parsed;
  const CloudProviderSpec* row = cloud_provider_spec(provider);
  if (provider == "anthropic" || row) {
    // Asked before the turn because a missing key reported by openai_compat_chat is plain text and
    // would be classed as Provider.
    const auto key = api_secret(row ? row->secret_name : std::string_view("anthropic-api-key"));
    if (!key) return std::unexpected(ChatErrorKind::NoKey);
  }

  std::expected<std::string, std::string> answer;
  if (provider == "anthropic") {
    answer = claude_chat(question, std::nullopt, chat, model);
  } else if (row) {
    answer = openai_compat_chat(question, std::nullopt, chat, *row, model);
  } else {
    // Always has a value here: parse_chat_model_id admits only known ids, and the branches above
    // took the cloud ones.
    const auto server = local_provider_label(settings, provider);
    // Only local servers stream. Each send carries the whole visible text so far, not just the new
    // part.
    answer = local_chat(question, std::nullopt, chat, *server, model,
                        [&deltas](const std::string& text) { deltas.send(text); });
  }
  // Closed after success and failure alike, before the result is examined.
  deltas.close();
  if (answer) return std::move(*answer);
  const ChatErrorKind kind = classify_chat_error(provider, answer.error());
  // Logs the provider and kind only; the error text may quote the server's answer.
  app_log("phone link: chat via " + provider + " failed (" + std::string(chat_error_kind_name(kind)) + ")");
  return std::unexpected(kind);
}
