#pragma once
// The Claude Messages client and what every model provider's request shares: the HTTP client for
// model providers, the test whether an address is on this computer, the short error text of a
// failed answer, the Claude endpoint and the POST of a Messages request.
//
// Calls block (they run on the blocking-task pool or a worker thread). Nothing here logs or retries
// a request; the key goes only into the "x-api-key" header to the endpoint and is never logged.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/http.h"
#include "app/foundation/json.h"
#include "app/foundation/util.h"
#include "app/voice/url.h"

inline constexpr std::string_view kDefaultClaudeEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr uint64_t kModelAnswerCap = 8 * 1024 * 1024;  // a 2xx answer
inline constexpr uint64_t kModelErrorCap = 64 * 1024;         // any other answer

// The endpoint decided from the two variables' raw values (nullopt: not set, or not UTF-8 text);
// the second is read only when the first is not set. Error: the refusal text. No logging.
struct ClaudeEndpointChoice {
  std::expected<std::string, std::string> endpoint;
  std::optional<std::string> log_line;  // "chat: …" for a refusal or an address other than the default
};
ClaudeEndpointChoice decide_claude_endpoint(const std::optional<std::string>& nubix_value,
                                            const std::optional<std::string>& bravik_value);

// NUBIX_ANTHROPIC_BASE_URL, then BRAVIK_ANTHROPIC_BASE_URL: decided and logged once per process,
// then kept (a refusal too). Concurrent first callers wait for the one decision.
const std::expected<std::string, std::string>& claude_endpoint();

// "localhost", a name ending in ".localhost", 127.0.0.0/8, 0.0.0.0, ::, ::1 and ::ffff:127.x.y.z.
bool is_this_computer(const Url& url);
bool is_this_computer_host(std::string_view host);

// A client with a total timeout of `timeout` and a connect timeout of at most 10 s. For an address
// on this computer it uses no proxy, and a "localhost" name is pinned to the loopback addresses so
// it is never looked up. The url only decides these; the client may serve any request to its server.
std::expected<HttpClient, std::string> chat_http_client(const Url& url, std::chrono::milliseconds timeout);
std::expected<HttpClient, std::string> chat_http_client(std::string_view url, std::chrono::milliseconds timeout);

// POSTs a Messages request with the key and the fixed headers; the answer object, or:
// "Network error: {error}" / "The server's answer is too large." / "Bad API response: {error}"
// (translated), or "Claude API {code} {reason}: {detail}" for a status outside 200-299.
std::expected<Json, std::string> claude_post(const std::string& endpoint, const std::string& key, const Json& body,
                                             std::chrono::milliseconds timeout);

// The short text of a failed answer: the first string of /error/message, "error", "message" and
// /0/error/message of a JSON body; otherwise the body as text, trimmed, at most 200 characters.
std::string error_detail(std::string_view body);

// "401 Unauthorized", or "599 <unknown status code>" for a code without a standard reason.
std::string status_with_reason(long status);

// Text helpers shared by the chat turns.
bool is_utf8_text(std::string_view bytes);
// The request body as JSON text; text that is not UTF-8 is replaced rather than thrown on.
std::string json_body_text(const Json& body);
