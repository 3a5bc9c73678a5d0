/*
 * Carries a service fetch from its HTTP client to the card update on the island. A fetcher takes a
 * client from integration_client, sends through integration_send or integration_send_once, reads
 * the body with integration_body_json and reports through emit_integration. Only a failure without
 * an HTTP answer comes back as an error; a 404 or 500 is an ordinary answer, so callers check ok()
 * themselves. The newest seen ids and the endpoints are shared by the whole process.
 */
#include "app/integrations/integrations.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "app/foundation/url.h"
#include "app/island/emit.h"

namespace {

// Enough for any answer the cards read (Resend's hundred e-mails included).
constexpr uint64_t kBodyCap = 8ull << 20;
constexpr int kMaxRedirects = 5;

// Guards g_seen. The transparent comparator of the map lets find take a string_view without
// building a string.
std::mutex g_seen_mutex;
std::map<std::string, std::string, std::less<>> g_seen;

}  // namespace

Json integration_update_json(const IntegrationUpdate& update) {
  Json out = Json::object();
  out["id"] = update.id;
  out["data"] = update.data;
  out["error"] = text_or_null(update.error);
  if (update.event) {
    Json event = Json::object();
    event["success"] = update.event->success;
    event["label"] = update.event->label;
    event["detail"] = text_or_null(update.event->detail);
    out["event"] = std::move(event);
  } else {
    out["event"] = nullptr;
  }
  return out;
}

void emit_integration(const IntegrationUpdate& update) {
  try {
    emit_island("integration", integration_update_json(update));
  } catch (...) {
    // A card update that cannot be sent waits for the next fetch.
  }
}

std::string integration_http_error(uint16_t status, std::string_view access_text) {
  if (status == 401) return translate("Invalid API key (401)");
  if (status == 403) return std::string(access_text);
  return translate("API error {code}", {{"code", std::to_string(status)}});
}

HttpClient integration_client() {
  HttpClientOptions options;
  options.user_agent.clear();
  options.timeout = std::chrono::seconds(10);
  options.connect_timeout = std::chrono::seconds(10);
  // Each redirect has to come back to integration_send, which compares origins before the request
  // and its Authorization header go anywhere else.
  options.max_redirects = 0;
  return HttpClient(std::move(options));
}

bool is_integration_active(std::string_view id) {
  const Settings settings = settings_snapshot();
  for (const auto& active : settings.activeIntegrations)
    if (active == id) return true;
  return false;
}

// The first id of a service only sets the baseline, so what already existed at startup is not
// reported as new. The sequence a, a, b, a returns false, false, true, true: any difference from
// the last id counts, not just an unknown id.
bool record_seen_id(std::string_view service, std::string_view id) {
  std::lock_guard lock(g_seen_mutex);
  auto found = g_seen.find(service);
  if (found == g_seen.end()) {
    g_seen.emplace(std::string(service), std::string(id));
    return false;
  }
  const bool changed = found->second != id;
  found->second = std::string(id);
  return changed;
}

void reset_seen_ids() {
  std::lock_guard lock(g_seen_mutex);
  g_seen.clear();
}

// The reference is to one shared object without a lock, so change it only while no fetch is
// running.
IntegrationEndpoints& integration_endpoints() {
  static IntegrationEndpoints endpoints;
  return endpoints;
}

// Takes the request by value because each followed redirect rewrites it. Hops 0 to 4 may follow,
// so at most six requests go out, and a redirect on the sixth is returned as the answer.
std::expected<IntegrationAnswer, std::string> integration_send(const HttpClient& client, HttpRequest request) {
  for (int hop = 0;; ++hop) {
    auto response = client.send(request);
    if (!response) return std::unexpected(response.error());
    IntegrationAnswer answer;
    // Clamped before the narrowing cast, which would otherwise wrap 70000 to 4464.
    answer.status = static_cast<uint16_t>(std::clamp(response->status(), 0L, 65535L));
    const bool redirect = answer.status >= 300 && answer.status <= 399;
    if (redirect && hop < kMaxRedirects) {
      const auto location = response->header("Location");
      // Location may be relative, so it is resolved against the URL of the current hop, not the
      // first one.
      const auto next = location ? resolve_url(request.url, *location) : std::nullopt;
      const auto from = parse_url(request.url);
      const auto to = next ? parse_url(*next) : std::nullopt;
      if (from && to && same_origin(*from, *to)) {
        // 307 and 308 are absent here, so they repeat the method and the body unchanged.
        const bool to_get = answer.status == 303 || ((answer.status == 301 || answer.status == 302) &&
                                                     request.method == "POST");
        if (to_get) {
          request.method = "GET";
          request.body.clear();
          // Content-Type described the body just dropped. Header names ignore case, hence the
          // lower-casing; the other headers, the key included, stay for the same origin.
          std::erase_if(request.headers, [](const auto& h) {
            std::string name = h.first;
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return name == "content-type";
          });
        }
        request.url = *next;
        continue;
      }
    }
    // Reached by final answers and by redirects that are not followed. If no body can be read, the
    // status is still returned with an empty body.
    auto body = read_body_capped(*response, kBodyCap);
    if (body) answer.body = std::move(*body);
    return answer;
  }
}

std::expected<IntegrationAnswer, std::string> integration_send_once(const HttpClient& client, const HttpRequest& request) {
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error());
  IntegrationAnswer answer;
  answer.status = static_cast<uint16_t>(std::clamp(response->status(), 0L, 65535L));
  auto body = read_body_capped(*response, kBodyCap);
  if (body) answer.body = std::move(*body);
  return answer;
}

Json integration_body_json(const IntegrationAnswer& answer) {
  // Parses without exceptions. Valid JSON of another type, such as an array, is returned as it is,
  // so callers still check the type.
  Json body = Json::parse(answer.body, nullptr, false);
  if (body.is_discarded()) return Json::object();
  return body;
}

std::string_view http_reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}
