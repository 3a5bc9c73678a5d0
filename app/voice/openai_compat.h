#pragma once
// The cloud providers reached through the OpenAI chat-completions protocol (OpenAI, Google's
// Gemini endpoint, OpenRouter): one table row each, and one turn that serves all three. The answer
// comes in one piece. Blocks until the answer is in (90 s at most).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/voice/chat.h"
#include "app/voice/url.h"

struct CloudProviderSpec {
  std::string_view id;
  std::string_view display_name;
  std::string_view base_path;       // appended to the provider's API origin
  std::string_view secret_name;     // credential-store entry of the key
  std::string_view models_path;
  std::string_view default_model;
  std::span<const std::string_view> excluded_words;  // model ids holding one are no chat models
  std::string_view max_tokens_field;

  // The provider's https origin followed by base_path.
  std::string base_url() const;
};

std::span<const CloudProviderSpec> cloud_provider_specs();
const CloudProviderSpec* cloud_provider_spec(std::string_view id);

// Every provider's API origin ("https://api.openai.com" …) is kept here, in one place; tests point
// one at a loopback fake. An empty origin puts the provider's own back.
void set_cloud_api_origin(std::string_view id, std::string origin);

// The base URL followed by the path with exactly one "/" between; the URL parser's message on failure.
std::expected<Url, std::string> provider_chat_url(std::string_view base_url, std::string_view path);

std::string openai_compat_error_text(const CloudProviderSpec& row, uint16_t status, const std::string& detail);

// The trimmed reply text of a 2xx body; else "Bad API response: …" (not JSON), "<name>: <the
// provider's error message>" or "No response text." (translated).
std::expected<std::string, std::string> openai_compat_reply_text(std::string_view body, const std::string& name);

std::expected<std::string, std::string> openai_compat_chat(const std::string& question,
                                                           const std::optional<ChatContext>& context, Chat& chat,
                                                           const CloudProviderSpec& row, const std::string& model);
