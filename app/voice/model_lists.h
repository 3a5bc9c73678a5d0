#pragma once
// Each chat provider's models, fetched live for the settings hub and the island's picker: Claude from
// its models endpoint, OpenAI, Google and OpenRouter from their OpenAI-compatible lists (chat models
// only, two of them ordered), and the local servers from "v1/models". Also the check of a local
// server before the user chooses it (local_connect). Nothing here stores, logs or emits anything.
// Calls block: 10 s (Claude), 15 s (cloud) or 5 s (local) for the whole exchange.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"
#include "app/foundation/settings.h"
#include "app/voice/openai_compat.h"
#include "app/voice/url.h"

struct ModelChoice {
  std::string id;
  std::string label;
  int64_t created = 0;  // cloud lists, until ordered
  bool free = false;    // OpenRouter, until ordered
};

Json model_choices_json(const std::vector<ModelChoice>& choices);  // [{"id","label"}…]

std::vector<ModelChoice> anthropic_model_items(const Json& answer);
std::optional<ModelChoice> cloud_model_item(const CloudProviderSpec& row, const Json& element);
// Filtered to text-output models and ordered: OpenRouter free first then by label, OpenAI newest
// first, Google as the server gives them.
std::vector<ModelChoice> cloud_model_items(const Json& answer, const CloudProviderSpec& row);

// The chat model ids of a local server (embedding, reranking and CLIP models left out); may be empty.
std::expected<std::vector<std::string>, std::string> fetch_local_models(const Url& server,
                                                                        const std::optional<std::string>& key);

// The page command chat_models: the list for one of the seven providers.
std::expected<std::vector<ModelChoice>, std::string> chat_models(const std::string& provider,
                                                                 const Settings& settings);

// The page command local_connect: {"url", "models", "loopback"}. An empty url means the provider's
// usual address (for Ollama, OLLAMA_HOST when set).
std::expected<Json, std::string> local_connect(const std::string& provider, const std::string& url);
