/*
 * Settles which address Claude requests go to, builds HTTP clients for it and turns a response
 * into parsed JSON or an error text. A caller takes the address from claude_endpoint and passes it
 * with the key to claude_post, which gets its client from chat_http_client. is_this_computer_host
 * serves both halves: it lets plain http through in decide_claude_endpoint and switches the proxy
 * off in chat_http_client. The endpoint is the one piece of state kept between calls.
 */
#include "app/voice/claude.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include "app/foundation/http_status.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "platform/env.h"
#include "platform/utf8.h"

namespace {

constexpr std::string_view kVar = "NUBIX_ANTHROPIC_BASE_URL";

std::string refusal(std::string_view tail) { return std::string(kVar) + std::string(tail); }

std::optional<std::string> env_text(const char* name) {
  auto raw = platform::env_var_raw(name);
  if (!raw || !is_utf8_text(*raw)) return std::nullopt;
  return raw;
}

// Path rule of the endpoint: "/" and "" -> "/v1/messages", "/v1" -> "/v1/messages",
// "/a/v1/messages/" -> "/a/v1/messages", "/a" -> "/a/v1/messages".
std::string endpoint_path(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Has to come first: the last return would turn "/v1/messages" into "/v1/messages/v1/messages".
  if (path.ends_with("/v1/messages")) return path;
  if (path.ends_with("/v1")) return path + "/messages";
  return path + "/v1/messages";
}


// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(const std::string& text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < count; ++n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of a character, which holds only for valid UTF-8; "é" starts
    // with 0xC3 and takes 2 bytes. The min below covers a sequence cut off at the end.
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

bool is_utf8_text(std::string_view bytes) { return platform::utf8_lossy(bytes) == bytes; }

std::string json_body_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

ClaudeEndpointChoice decide_claude_endpoint(const std::optional<std::string>& nubix_value,
                                            const std::optional<std::string>& bravik_value) {
  // A first value that is set but blank still hides the second and leads to the default endpoint.
  const std::optional<std::string>& value = nubix_value ? nubix_value : bravik_value;
  const std::string trimmed = value ? trim_space(*value) : "";
  if (trimmed.empty()) return {std::string(kDefaultClaudeEndpoint), std::nullopt};
  auto refuse = [](std::string text) {
    return ClaudeEndpointChoice{std::unexpected(text), "chat: " + text};
  };

  auto url = Url::parse(trimmed);
  if (!url) return refuse(refusal(" is not a valid URL."));
  const std::string scheme = ascii_lower(url->scheme());
  if (scheme == "http") {
    // The API key travels in a request header, so plain http to another machine would show it on
    // the network.
    if (!is_this_computer(*url)) return refuse(refusal(" must use https:// (plain http only to this computer)."));
  } else if (scheme != "https") {
    return refuse(refusal(" must start with https://."));
  }
  if (url->user() || url->password()) return refuse(refusal(" must not carry a user name or password."));

  url->set_path(endpoint_path(url->path()));
  // Path and query are settled before the comparison, so the default host with "/v1/" or an added
  // query counts as the default and gives no log line.
  url->clear_query();
  std::string text = url->text();
  if (text == kDefaultClaudeEndpoint) return {std::move(text), std::nullopt};
  std::string where = url->host().value_or("");
  if (auto port = url->port()) where += ":" + std::to_string(*port);
  return {std::move(text), "chat: Claude requests go to " + where + " (" + std::string(kVar) + ")"};
}

const std::expected<std::string, std::string>& claude_endpoint() {
  // The static lives until the process ends, so callers may keep the reference.
  static const std::expected<std::string, std::string> endpoint = [] {
    ClaudeEndpointChoice choice = decide_claude_endpoint(env_text("NUBIX_ANTHROPIC_BASE_URL"),
                                                         env_text("BRAVIK_ANTHROPIC_BASE_URL"));
    if (choice.log_line) app_log(*choice.log_line);
    return choice.endpoint;
  }();
  return endpoint;
}

bool is_this_computer_host(std::string_view host) {
  // inet_pton takes no brackets, so "[::1]" is tested as "::1".
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  const std::string h = ascii_lower(host);
  if (h.empty()) return false;
  // The leading dot matters: "mylocalhost" is an ordinary name and doesn't match.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    const unsigned char* b = v6.s6_addr;
    const bool zero10 = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
    if (zero10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return true;
    // An IPv4 address mapped into IPv6 has ten zero bytes, then ff ff, then its four octets, so
    // byte 12 is the one to compare with 127.
    return zero10 && b[10] == 0xff && b[11] == 0xff && b[12] == 127;
  }
  return false;
}

bool is_this_computer(const Url& url) {
  const auto host = url.host();
  return host && is_this_computer_host(*host);
}

std::expected<HttpClient, std::string> chat_http_client(const Url& url, std::chrono::milliseconds timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
  if (is_this_computer(url)) {
    options.no_proxy = true;
    const std::string host = ascii_lower(url.host().value_or(""));
    if (host == "localhost" || host.ends_with(".localhost")) {
      const std::string scheme = ascii_lower(url.scheme());
      const int port = url.port().value_or(scheme == "https" ? 443 : 80);
      options.pinned_addresses.push_back(host + ":" + std::to_string(port) + ":127.0.0.1,[::1]");
    }
  }
  return HttpClient(std::move(options));
}

std::expected<HttpClient, std::string> chat_http_client(std::string_view url, std::chrono::milliseconds timeout) {
  auto parsed = Url::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  return chat_http_client(*parsed, timeout);
}

std::string status_with_reason(long status) {
  const char* reason = standard_reason_phrase(status);
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

std::string error_detail(std::string_view body) {
  const Json parsed = read_json_or_discarded(body);
  if (!parsed.is_discarded()) {
    auto string_at = [&](const char* pointer) -> std::optional<std::string> {
      const Json::json_pointer p(pointer);
      // at throws on a missing path, so contains is asked first. A value that isn't a string
      // counts as absent and the next place is tried.
      if (!parsed.contains(p)) return std::nullopt;
      const Json& v = parsed.at(p);
      if (!v.is_string()) return std::nullopt;
      return v.get<std::string>();
    };
    if (parsed.is_object() || parsed.is_array()) {
      if (parsed.is_object()) {
        // With {"error":"Bad"} the first pointer finds nothing and the second gives "Bad".
        if (auto m = string_at("/error/message")) return *m;
        if (auto m = string_at("/error")) return *m;
        if (auto m = string_at("/message")) return *m;
      }
      if (parsed.is_array()) {
        if (auto m = string_at("/0/error/message")) return *m;
      }
    }
  }
  // Also reached by JSON without a usable message. Bad bytes are replaced before the cut, because
  // first_chars goes by lead bytes alone.
  return first_chars(trim_space(platform::utf8_lossy(body)), 200);
}

std::expected<Json, std::string> claude_post(const std::string& endpoint, const std::string& key, const Json& body,
                                             std::chrono::milliseconds timeout) {
  auto client = chat_http_client(endpoint, timeout);
  if (!client) return std::unexpected(client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"x-api-key", key},
                     {"anthropic-version", "2023-06-01"},
                     {"anthropic-beta", "server-side-fallback-2026-07-01"},
                     {"content-type", "application/json"}};
  request.body = json_body_text(body);
  auto response = client->send(request);
  if (!response) return std::unexpected(translate("Network error: {error}", {{"error", response.error()}}));
  const long status = response->status();
  if (status >= 200 && status <= 299) {
    auto bytes = read_body_capped(*response, kModelAnswerCap);
    if (!bytes) return std::unexpected(bytes.error());
    auto answer = read_json(*bytes);
    if (!answer) return std::unexpected(translate("Bad API response: {error}", {{"error", answer.error()}}));
    return std::move(*answer);
  }
  // An error body that can't be read or is over the cap leaves the detail empty, so the status
  // still gets reported.
  const std::string bytes = read_body_capped(*response, kModelErrorCap).value_or("");
  return std::unexpected("Claude API " + status_with_reason(status) + ": " + error_detail(bytes));
}
