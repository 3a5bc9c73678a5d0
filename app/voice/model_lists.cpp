/*
 * Fetches a provider's model list and reduces it to ids and labels. chat_models picks the route by
 * provider id: the Claude and cloud routes need a stored key, send one GET through get_list and
 * pass the parsed JSON to an item builder, while the local route goes through fetch_local_models.
 * local_connect uses that same fetch on an address that need not be in the settings yet. Failures
 * travel back as text for the user. The created and free fields of a choice are sort keys that
 * live only inside cloud_model_items.
 */
#include "app/voice/model_lists.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "app/foundation/http.h"
#include "app/foundation/json_read.h"
#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "app/voice/claude.h"
#include "app/voice/local_chat.h"
#include "platform/env.h"

namespace {

constexpr auto kClaudeListTimeout = std::chrono::seconds(10);
constexpr auto kCloudListTimeout = std::chrono::seconds(15);
constexpr auto kLocalListTimeout = std::chrono::seconds(5);
// Looked for anywhere in the lowercased id, so entries must be lower case: "nomic-embed-text" is
// left out because of "embed".
constexpr std::string_view kNotChatModels[] = {"embed", "bge-", "all-minilm", "clip", "rerank"};

// The contains test comes first because at() throws on a missing path. A value of another type,
// such as a numeric id, counts as absent.
std::optional<std::string> string_at(const Json& value, const char* pointer) {
  const Json::json_pointer p(pointer);
  if (!value.contains(p) || !value.at(p).is_string()) return std::nullopt;
  return value.at(p).get<std::string>();
}

// A price text that is a decimal number equal to 0 ("0", "0.0", "+0", "0e0").
bool is_zero_price(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  std::string_view s = *text;
  // from_chars takes no leading plus sign, so it is cut off first.
  if (s.front() == '+') s.remove_prefix(1);
  double value = 1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed, so "0 USD" is no zero price, and neither is "0.0000025". A
  // missing price was refused above: unknown is not free.
  return ec == std::errc() && end == s.data() + s.size() && value == 0;
}

std::string local_label(std::string_view provider) {
  if (provider == "ollama") return translate("Ollama");
  if (provider == "lmstudio") return translate("LM Studio");
  return translate("OpenAI-compatible server");
}

// A GET whose 2xx body (8 MiB at most) must be JSON.
struct ListAnswer {
  long status = 0;
  std::string body;
};
// An HTTP error status is not an error of this function: it comes back in the answer, so that each
// caller can word it for its provider. Only a client, network or 2xx body failure gives the error
// side.
std::expected<ListAnswer, std::string> get_list(const Url& url, std::chrono::milliseconds timeout,
                                                HttpHeaders headers) {
  auto client = chat_http_client(url, timeout);
  if (!client) return std::unexpected(client.error());
  HttpRequest request;
  request.url = url.text();
  request.headers = std::move(headers);
  auto response = client->send(request);
  if (!response) return std::unexpected(translate("Network error: {error}", {{"error", response.error()}}));
  ListAnswer answer{response->status(), {}};
  if (answer.status >= 200 && answer.status <= 299) {
    auto body = read_body_capped(*response, kModelAnswerCap);
    if (!body) return std::unexpected(body.error());
    answer.body = std::move(*body);
  } else {
    // A failed read of the error body leaves an empty text, so the status still reaches the
    // caller.
    answer.body = read_body_capped(*response, kModelErrorCap).value_or("");
  }
  return answer;
}

std::expected<std::vector<ModelChoice>, std::string> anthropic_models() {
  const auto key = api_secret("anthropic-api-key");
  if (!key) return std::unexpected(translate("No API key — add it in Settings."));
  const auto& endpoint = claude_endpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  auto url = Url::parse(*endpoint);
  if (!url) return std::unexpected(url.error());
  // The list address is derived from the chat endpoint: "/v1/messages" loses the 9 characters of
  // "/messages" and becomes "/v1/models".
  std::string path = url->path();
  while (path.ends_with("/messages")) path.resize(path.size() - 9);
  url->set_path(path + "/models");
  url->set_query("limit=100");
  auto answer = get_list(*url, kClaudeListTimeout, {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("Claude API " + status_with_reason(answer->status) + ": " + error_detail(answer->body));
  const Json parsed = read_json_or_discarded(answer->body);
  if (parsed.is_discarded()) return std::unexpected(translate("Unexpected API response."));
  return anthropic_model_items(parsed);
}

std::expected<std::vector<ModelChoice>, std::string> cloud_models(const CloudProviderSpec& row) {
  const auto key = api_secret(row.secret_name);
  if (!key) return std::unexpected(translate("No API key — add it in Settings."));
  auto url = provider_chat_url(row.base_url(), row.models_path);
  if (!url) return std::unexpected(url.error());
  auto answer = get_list(*url, kCloudListTimeout, {{"Authorization", "Bearer " + *key}});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(
        openai_compat_error_text(row, static_cast<uint16_t>(answer->status), error_detail(answer->body)));
  const Json parsed = read_json_or_discarded(answer->body);
  if (parsed.is_discarded()) return std::unexpected(translate("Unexpected API response."));
  return cloud_model_items(parsed, row);
}

std::expected<std::vector<ModelChoice>, std::string> local_models(const Settings& settings,
                                                                  const std::string& provider) {
  // Dereferenced without a test below, which holds because chat_models calls this only for the
  // three local ids, and those have a value. A new local id must be added in both places.
  const auto server = local_provider_label(settings, provider);
  auto url = local_server_url(*server);
  if (!url) return std::unexpected(url.error());
  auto ids = fetch_local_models(*url, server->key);
  if (!ids) return std::unexpected(ids.error());
  // An empty list is a success for fetch_local_models, and local_connect passes it on; only here
  // does it become an error.
  if (ids->empty())
    return std::unexpected(translate("No models yet. Download one in {name} first.", {{"name", local_label(provider)}}));
  std::vector<ModelChoice> out;
  for (std::string& id : *ids) out.push_back({id, id});
  return out;
}

}  // namespace

Json model_choices_json(const std::vector<ModelChoice>& choices) {
  // Starts as an array so that no choices give [] and not null.
  Json out = Json::array();
  for (const ModelChoice& c : choices) out.push_back(Json{{"id", c.id}, {"label", c.label}});
  return out;
}

// An answer of another shape gives an empty list, not an error. Elements without a text id are
// skipped, and a missing display name falls back to the id.
std::vector<ModelChoice> anthropic_model_items(const Json& answer) {
  std::vector<ModelChoice> out;
  if (!answer.is_object()) return out;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return out;
  for (const Json& element : *data) {
    if (!element.is_object()) continue;
    const auto id = string_at(element, "/id");
    if (!id) continue;
    out.push_back({*id, string_at(element, "/display_name").value_or(*id)});
  }
  return out;
}

std::optional<ModelChoice> cloud_model_item(const CloudProviderSpec& row, const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = string_at(element, "/id");
  if (!id) return std::nullopt;
  // "models/gemini-2.0-flash" becomes "gemini-2.0-flash". A bare "models/" becomes empty and is
  // refused on the next line.
  if (id->size() > 6 && id->starts_with("models/")) id->erase(0, 7);
  if (id->empty()) return std::nullopt;
  const std::string lower = ascii_lower(*id);
  for (std::string_view word : row.excluded_words)
    if (lower.find(word) != std::string::npos) return std::nullopt;

  ModelChoice choice;
  choice.id = *id;
  if (const auto created = element.find("created"); created != element.end()) {
    // is_number_integer is also true for unsigned values, hence the second test. An unsigned value
    // above the int64_t maximum, a fraction or a text leaves created at 0 instead of wrapping or
    // throwing.
    if (created->is_number_integer() && !created->is_number_unsigned()) {
      choice.created = created->get<int64_t>();
    } else if (created->is_number_unsigned() &&
               created->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      choice.created = static_cast<int64_t>(created->get<uint64_t>());
    }
  }
  if (row.id == "openrouter") {
    // Without the ":free" ending both prices must be zero; a model with a free prompt but a paid
    // or unstated completion is not free.
    choice.free = id->ends_with(":free") ||
                  (is_zero_price(string_at(element, "/pricing/prompt")) &&
                   is_zero_price(string_at(element, "/pricing/completion")));
  }
  const std::string name = string_at(element, "/name").value_or(*id);
  // The mark is added only when the name lacks it in any letter case, so "Model (Free)" stays as
  // it is.
  choice.label = choice.free && ascii_lower(name).find("(free)") == std::string::npos ? name + " (free)" : name;
  return choice;
}

std::vector<ModelChoice> cloud_model_items(const Json& answer, const CloudProviderSpec& row) {
  std::vector<ModelChoice> out;
  if (!answer.is_object()) return out;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return out;
  const Json::json_pointer modalities("/architecture/output_modalities");
  for (const Json& element : *data) {
    // Only an entry that lists its output kinds can be dropped here. One without the field passes,
    // while an empty list or one with just "image" does not.
    if (element.is_object() && element.contains(modalities) && element.at(modalities).is_array()) {
      const Json& kinds = element.at(modalities);
      if (std::find(kinds.begin(), kinds.end(), Json("text")) == kinds.end()) continue;
    }
    if (auto choice = cloud_model_item(row, element)) out.push_back(std::move(*choice));
  }
  if (row.id == "openrouter") {
    // Labels are compared without regard to ASCII case, and the stable sort keeps the server's
    // order for equal ones.
    std::stable_sort(out.begin(), out.end(), [](const ModelChoice& a, const ModelChoice& b) {
      if (a.free != b.free) return a.free;
      return ascii_lower(a.label) < ascii_lower(b.label);
    });
  } else if (row.id == "openai") {
    // An entry without a usable created time holds 0 and so sorts behind those with a positive
    // one.
    std::stable_sort(out.begin(), out.end(), [](const ModelChoice& a, const ModelChoice& b) { return a.created > b.created; });
  }
  // Must follow the sorting, whose comparators read both fields.
  for (ModelChoice& c : out) {
    c.created = 0;
    c.free = false;
  }
  return out;
}

// Shared by the model picker and the connection check. The key is sent as given, so the caller
// must have made sure that it belongs to this server.
std::expected<std::vector<std::string>, std::string> fetch_local_models(const Url& server,
                                                                        const std::optional<std::string>& key) {
  auto client = chat_http_client(server, kLocalListTimeout);
  if (!client) return std::unexpected(client.error());
  const std::string address = url_without_slash(server);
  // Also used when something answers but not with a model list: an HTTP error other than 401 and
  // 403, a body that is not JSON, or one without a "data" array.
  const auto unreachable = [&] {
    return std::unexpected(translate("Cannot reach {url}. Is the server running?", {{"url", address}}));
  };
  HttpRequest request;
  // The server address must not end in "/v1" itself, or the path would hold it twice;
  // validate_server_url drops it.
  request.url = join_url_path(server.text(), "v1/models");
  // The header is sent in any case; without a key, or with an empty one, its value is the word
  // "ollama".
  request.headers = {{"Authorization", "Bearer " + (key && !key->empty() ? *key : std::string("ollama"))}};
  auto response = client->send(request);
  if (!response) return unreachable();
  const long status = response->status();
  if (status == 401 || status == 403)
    return std::unexpected(translate("The server refused the key. Check it, then connect again."));
  if (status < 200 || status > 299) return unreachable();
  auto body = read_body_capped(*response, kModelAnswerCap);
  if (!body) return std::unexpected(body.error());
  const Json parsed = read_json_or_discarded(*body);
  if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_array()) return unreachable();
  std::vector<std::string> ids;
  for (const Json& element : parsed["data"]) {
    const auto id = string_at(element, "/id");
    if (!id) continue;
    const std::string lower = ascii_lower(*id);
    const bool skip = std::any_of(std::begin(kNotChatModels), std::end(kNotChatModels),
                                  [&](std::string_view word) { return lower.find(word) != std::string::npos; });
    if (!skip) ids.push_back(*id);
  }
  return ids;
}

std::expected<std::vector<ModelChoice>, std::string> chat_models(const std::string& provider,
                                                                 const Settings& settings) {
  if (provider == "anthropic") return anthropic_models();
  if (const CloudProviderSpec* row = cloud_provider_spec(provider)) return cloud_models(*row);
  if (provider == "ollama" || provider == "lmstudio" || provider == "custom") return local_models(settings, provider);
  return std::unexpected("Unknown chat provider: " + provider);
}

std::expected<Json, std::string> local_connect(const std::string& provider, const std::string& url) {
  std::string address = url;
  if (trim_space(url).empty()) {
    if (provider == "ollama") {
      const auto host = platform::env_var_raw("OLLAMA_HOST");
      address = host && !trim_space(*host).empty() ? *host : "http://127.0.0.1:11434";
    } else if (provider == "lmstudio") {
      address = "http://127.0.0.1:1234";
    } else {
      // There is no usual address for other providers; blanks become an empty text and the
      // validation decides.
      address.clear();
    }
  }
  auto checked = validate_server_url(address);
  if (!checked) return std::unexpected(checked.error());
  // Looked up after the validation because the key is bound to the checked form of the address,
  // not to what was typed.
  const std::optional<std::string> key = provider == "custom" ? read_bound_key(*checked) : std::nullopt;
  auto ids = fetch_local_models(*checked, key);
  if (!ids) return std::unexpected(ids.error());
  // The returned address is the checked one and can differ from the input, for example by a
  // dropped "/v1".
  return Json{{"url", url_without_slash(*checked)}, {"models", *ids}, {"loopback", is_this_computer(*checked)}};
}
