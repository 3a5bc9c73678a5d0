#pragma once
// What every service fetcher shares: the card update sent to the island as "integration", the
// status-to-text mapping, the per-fetch HTTP client, the active check, the newest ids seen per
// service and the service hosts. Fetches block (HttpClient does): run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/http.h"
#include "app/foundation/json.h"

struct IntegrationEvent {
  bool success = false;
  std::string label;
  std::optional<std::string> detail;
};

struct IntegrationUpdate {
  std::string id;
  Json data = Json::object();
  std::optional<std::string> error;
  std::optional<IntegrationEvent> event;
};

// {"id","data","error","event"} in that order; event {"success","label","detail"}.
Json integration_update_json(const IntegrationUpdate& update);

// Sends "integration" to the island; a failure is ignored.
void emit_integration(const IntegrationUpdate& update);

// The translated error text for a status outside 200..299: 401 "Invalid API key (401)", 403 the
// caller's access text as given, anything else "API error {code}".
std::string integration_http_error(uint16_t status, std::string_view access_text);

// A new client for one fetch: 10 s for the whole exchange, no default headers, no user agent of
// ours. Redirects are not followed by the client: integration_send follows same-origin ones.
HttpClient integration_client();

// Whether `id` is one of the live settings' activeIntegrations (byte for byte).
bool is_integration_active(std::string_view id);

// Stores `id` as the newest id seen for `service`; true only when an earlier, different id was
// stored. Process-wide, never saved.
bool record_seen_id(std::string_view service, std::string_view id);
// Forgets every seen id (tests start from a fresh process state).
void reset_seen_ids();

// The service hosts (scheme and authority, no trailing "/"), the Notion home page, GitHub's
// GraphQL address and the public GitLab used when no GitLab address is stored. Tests point them at
// local servers before any fetch runs.
struct IntegrationEndpoints {
  std::string calcom = "https://api.cal.com";
  std::string notion = "https://api.notion.com";
  std::string notion_home = "https://www.notion.so";
  std::string resend = "https://api.resend.com";
  std::string vercel = "https://api.vercel.com";
  std::string stripe = "https://api.stripe.com";
  std::string github_api = "https://api.github.com";
  std::string github_graphql = "https://api.github.com/graphql";
  std::string gitlab = "https://gitlab.com";
};
IntegrationEndpoints& integration_endpoints();

// One answered request: the final status, its standard reason phrase and the whole body.
struct IntegrationAnswer {
  uint16_t status = 0;
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

// Sends the request and reads the body (at most a few MiB). A 3xx whose Location lies on the same
// scheme, host and port is followed (at most five times; 303, and 301/302 after a POST, become a
// GET); any other 3xx comes back as the answer, so the service's key never reaches another host.
// The error is the client's description of a failure without an HTTP answer.
std::expected<IntegrationAnswer, std::string> integration_send(const HttpClient& client, HttpRequest request);

// Sends the request once and reads the body: a redirect comes back as the answer, unfollowed.
std::expected<IntegrationAnswer, std::string> integration_send_once(const HttpClient& client, const HttpRequest& request);

// The answer's body as JSON; an empty object when it is not JSON.
Json integration_body_json(const IntegrationAnswer& answer);

// The standard reason phrase of a status ("Not Found" for 404); "" for one without.
std::string_view http_reason_phrase(uint16_t status);
