#pragma once
// The client of one WhatsApp gateway, in its two dialects: gowa (devices) and openwa (sessions).
// Every call goes through gateway_request: the base URL's host and port are fixed, redirects are
// not followed, no proxy is used, and replies are capped at 2 MiB. Calls block; run them off the
// main thread. Nothing here logs; every failure is a GatewayError value.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/foundation/http.h"
#include "app/foundation/json.h"
#include "app/foundation/url.h"
#include "app/whatsapp/prefs.h"

inline constexpr uint64_t kGatewayBodyCap = 2'097'152;
// The device (gowa) or session (openwa) name this app creates.
inline constexpr std::string_view kGatewayDeviceName = "bravik";

struct GatewayError {
  enum class Kind { unreachable, unauthorized, refused, needsQr };
  Kind kind = Kind::unreachable;
  std::string detail;  // refused: the gateway's code or message, else "HTTP {status}"
  bool operator==(const GatewayError&) const = default;
};

template <class T>
using GatewayResult = std::expected<T, GatewayError>;

struct GatewayRequest {
  std::string method = "GET";  // GET, POST, PUT or PATCH
  std::string path;            // begins with "/"
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<Json> body;  // sent compactly, with Content-Type application/json
  std::chrono::seconds timeout{10};  // the whole exchange, reply body included
};

struct GatewayReply {
  long status = 0;
  std::string body;
};

struct GatewayStatus {
  enum class State { connected, needsQr, connecting };
  std::optional<std::string> me;
  State state = State::connecting;
  bool operator==(const GatewayStatus&) const = default;
};

struct OpenwaSession {
  std::string id;  // never empty
  std::string name;
  std::string status;
  std::optional<std::string> phone;
};

// One gateway's client for one link start. Shared between that link's tasks; only the remembered
// device or session id changes, under its own lock, never held across a request.
class WhatsappProvider {
 public:
  WhatsappProvider(GatewayKind kind, ParsedUrl base, HttpHeaders auth);

  GatewayKind kind() const { return kind_; }
  const ParsedUrl& base() const { return base_; }
  const HttpHeaders& auth_headers() const { return auth_; }
  const HttpClient& client() const { return client_; }

  // gowa: the device id; openwa: the session id.
  std::optional<std::string> remembered_id() const;
  void remember_id(std::string id);

 private:
  GatewayKind kind_;
  ParsedUrl base_;
  HttpHeaders auth_;
  HttpClient client_;
  mutable std::mutex id_mutex_;
  std::optional<std::string> id_;
};

// The stored base URL when not empty, else the dialect's local default.
std::string gateway_base_url(GatewayKind kind, std::string_view url);

// Trimmed, parsed as a browser would; http or https with a host, no user name or password. Plain
// http only to this computer (127.0.0.0/8, localhost, [::1]): the credential and the webhook secret
// must not cross a network in clear. The error says why.
std::expected<ParsedUrl, std::string> check_gateway_url(std::string_view text);

// Whether the host names this computer's loopback interface.
bool is_loopback_host(std::string_view host);

// No redirects, no proxy, 5 s to connect; the time limit is set per request.
HttpClient gateway_http_client();

// The credential-store entry whatsapp-api-key; an empty one counts as absent.
std::optional<std::string> gateway_credential();

// openwa with a credential: X-API-Key; gowa with a credential holding ":": Authorization Basic of
// the whole credential; otherwise no auth header.
GatewayResult<std::shared_ptr<WhatsappProvider>> build_provider(GatewayKind kind, ParsedUrl base,
                                                                std::optional<std::string> credential);

// The full request URL: the base path (without outer "/") before the request path, the base query
// replaced by the request's pairs, form-encoded.
std::string gateway_request_url(const ParsedUrl& base, const GatewayRequest& request);

// Any HTTP status is a reply; a transport failure, the time limit, a body over the cap or a URL
// that leaves the base's host and port is unreachable.
GatewayResult<GatewayReply> gateway_request(const WhatsappProvider& provider, const GatewayRequest& request);

// No error for 2xx; otherwise the dialect's reading of the reply.
std::optional<GatewayError> gowa_reply_error(std::string_view body, long status);
std::optional<GatewayError> openwa_reply_error(std::string_view body, long status);

// The logged-in (or first) device; creates "bravik" when there is none.
struct GowaDevice {
  std::string id;
  GatewayStatus status;
};
GatewayResult<GowaDevice> gowa_device_status(WhatsappProvider& provider);
// The ready, remembered or "bravik" session, started when it is idle; created when there is none.
GatewayResult<OpenwaSession> openwa_session_status(WhatsappProvider& provider);
GatewayResult<OpenwaSession> start_openwa_session(WhatsappProvider& provider, const OpenwaSession& session);
GatewayResult<GatewayStatus> gateway_status(WhatsappProvider& provider);

// One path segment, byte by byte: letters, digits and - . _ ~ @ stay; the rest is %XX.
std::string encode_path_segment(std::string_view text);

// A non-empty JSON string member of an object; anything else is absent.
std::optional<std::string> json_text(const Json& object, std::string_view key);
