/*
 * Talks to a WhatsApp gateway over HTTP and reduces the replies of its two dialects to one status.
 * gateway_status picks the dialect's status function, which sends through send_checked and
 * gateway_request and reads the JSON that comes back. Asking for the status can also change the
 * gateway: a missing device or session is created, and an idle session is started. The provider
 * carries the fixed address, the auth headers and the HTTP client, plus the id of the last device
 * or session chosen, which openwa uses in its next choice. Failures travel as GatewayError values.
 */
#include "app/whatsapp/gateway.h"

#include <arpa/inet.h>

#include <cstring>

#include "app/foundation/json_read.h"
#include "app/foundation/secrets.h"
#include "app/foundation/url.h"
#include "app/foundation/util.h"

namespace {

using Unexpected = std::unexpected<GatewayError>;

GatewayError unreachable() { return {GatewayError::Kind::unreachable, ""}; }
GatewayError refused(std::string detail) { return {GatewayError::Kind::refused, std::move(detail)}; }

// The unreserved characters of RFC 3986. Plain ASCII ranges are used, so the locale has no say.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The high four bits give the first digit and the low four the second: 0xE9 becomes "%E9". `c`
// must be unsigned, or a byte above 0x7F would give a negative index.
void append_hex(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string http_status_detail(long status) { return "HTTP " + std::to_string(status); }

// gateway_request treats any HTTP status as a reply; here the dialect's rules turn the bad ones
// into errors. A caller that gets a reply back can rely on a 2xx status.
GatewayResult<GatewayReply> send_checked(WhatsappProvider& provider, GatewayRequest request) {
  auto reply = gateway_request(provider, request);
  if (!reply) return Unexpected(reply.error());
  const auto error = provider.kind() == GatewayKind::gowa ? gowa_reply_error(reply->body, reply->status)
                                                          : openwa_reply_error(reply->body, reply->status);
  if (error) return Unexpected(*error);
  return reply;
}

// Only the id is required. A missing name or status stays "", which matches none of the values
// tested later, and an empty phone counts as absent.
std::optional<OpenwaSession> read_session(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = json_text(value, "id");
  if (!id) return std::nullopt;
  OpenwaSession s;
  s.id = std::move(*id);
  if (auto it = value.find("name"); it != value.end() && it->is_string()) s.name = it->get<std::string>();
  if (auto it = value.find("status"); it != value.end() && it->is_string()) s.status = it->get<std::string>();
  s.phone = json_text(value, "phone");
  return s;
}

}  // namespace

WhatsappProvider::WhatsappProvider(GatewayKind kind, ParsedUrl base, HttpHeaders auth)
    : kind_(kind), base_(std::move(base)), auth_(std::move(auth)), client_(gateway_http_client()) {}

// Hands out a copy, so no reference to the guarded string outlives the lock.
std::optional<std::string> WhatsappProvider::remembered_id() const {
  std::lock_guard lock(id_mutex_);
  return id_;
}

void WhatsappProvider::remember_id(std::string id) {
  std::lock_guard lock(id_mutex_);
  id_ = std::move(id);
}

// Accepts a value that is not an object and returns nullopt, so callers can apply it to a reply
// body that failed to parse.
std::optional<std::string> json_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string gateway_base_url(GatewayKind kind, std::string_view url) {
  if (!url.empty()) return std::string(url);
  return kind == GatewayKind::openwa ? "http://127.0.0.1:2785" : "http://127.0.0.1:3000";
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    // inet_pton needs a terminated string without the brackets, hence the copy. All 16 bytes are
    // compared, so a longer spelling such as [0:0:0:0:0:0:0:1] counts as well.
    return inet_pton(AF_INET6, inner.c_str(), &addr) == 1 && std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
  }
  const std::string text(host);
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

std::expected<ParsedUrl, std::string> check_gateway_url(std::string_view text) {
  auto url = parse_url(trim_space(text));
  if (!url) return std::unexpected("not a URL");
  if (url->scheme != "http" && url->scheme != "https") return std::unexpected("not http or https");
  if (!url->host || url->host->empty()) return std::unexpected("no host");
  if (url->user || url->password) return std::unexpected("user name or password in the URL");
  // Relies on the host check above, since the optional is dereferenced here.
  if (url->scheme == "http" && !is_loopback_host(*url->host))
    return std::unexpected("http only to this computer; use https");
  return *url;
}

HttpClient gateway_http_client() {
  HttpClientOptions options;
  // Following a redirect would send the auth header on to another address. With zero, a 3xx comes
  // back as an ordinary reply, and the dialect's error reader turns it into a refusal.
  options.max_redirects = 0;
  options.no_proxy = true;
  options.connect_timeout = std::chrono::seconds(5);
  return HttpClient(std::move(options));
}

std::optional<std::string> gateway_credential() {
  auto value = link_secret("whatsapp-api-key");
  if (value && value->empty()) return std::nullopt;
  return value;
}

GatewayResult<std::shared_ptr<WhatsappProvider>> build_provider(GatewayKind kind, ParsedUrl base,
                                                                std::optional<std::string> credential) {
  HttpHeaders auth;
  // Basic authentication encodes "user:password" as one string, which is why a gowa credential
  // needs the colon: "a:b" is sent as "Basic YTpi". A gowa credential without one adds no header,
  // and the provider is still built.
  if (credential && !credential->empty()) {
    if (kind == GatewayKind::openwa)
      auth.emplace_back("X-API-Key", *credential);
    else if (credential->find(':') != std::string::npos)
      auth.emplace_back("Authorization", "Basic " + base64_encode(*credential));
  }
  // Anything thrown while the provider or its client is built becomes an error value, so callers
  // need no handler of their own.
  try {
    return std::make_shared<WhatsappProvider>(kind, std::move(base), std::move(auth));
  } catch (...) {
    return Unexpected(unreachable());
  }
}

std::string gateway_request_url(const ParsedUrl& base, const GatewayRequest& request) {
  std::string url = base.scheme + "://" + base.host.value_or("");
  if (base.port) url += ":" + std::to_string(*base.port);
  std::string_view base_path = base.path;
  while (!base_path.empty() && base_path.front() == '/') base_path.remove_prefix(1);
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  if (!base_path.empty()) {
    url += '/';
    url += base_path;
  }
  url += request.path;
  for (size_t i = 0; i < request.query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += form_encode(request.query[i].first) + "=" + form_encode(request.query[i].second);
  }
  return url;
}

GatewayResult<GatewayReply> gateway_request(const WhatsappProvider& provider, const GatewayRequest& request) {
  const std::string url = gateway_request_url(provider.base(), request);
  // A request path must not lead anywhere but the gateway (the credential goes with it).
  const auto target = parse_url(url);
  // The finished URL is parsed again because joining text can move the boundary between address
  // and path. With base port 3000 and no base path, a request path of "0/x" without its leading
  // "/" would ask port 30000.
  if (!target || target->host != provider.base().host || target->port != provider.base().port)
    return Unexpected(unreachable());

  HttpRequest http;
  http.method = request.method;
  http.url = url;
  http.headers.emplace_back("Accept", "application/json");
  for (const auto& header : provider.auth_headers()) http.headers.push_back(header);
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    // dump() throws when a string holds invalid UTF-8; the request is then not sent.
    try {
      http.body = request.body->dump();
    } catch (...) {
      return Unexpected(unreachable());
    }
  }
  http.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
  // Redirects are never followed, so the reply always comes from the URL asked.
  auto response = provider.client().send(http);
  if (!response) return Unexpected(unreachable());
  auto body = read_body_capped(*response, kGatewayBodyCap);
  if (!body) return Unexpected(unreachable());
  return GatewayReply{response->status(), std::move(*body)};
}

// A 401 has two meanings here: with the code AUTHENTICATION_ERROR the account must be linked by
// QR, and with any other body the credential was rejected. A body that is not JSON has no code, so
// a 500 is then reported as "HTTP 500".
std::optional<GatewayError> gowa_reply_error(std::string_view body, long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  const Json doc = read_json_or_discarded(body);
  const auto code = json_text(doc, "code");
  if (status == 401) {
    if (code == "AUTHENTICATION_ERROR") return GatewayError{GatewayError::Kind::needsQr, ""};
    return GatewayError{GatewayError::Kind::unauthorized, ""};
  }
  return refused(code.value_or(http_status_detail(status)));
}

std::optional<GatewayError> openwa_reply_error(std::string_view body, long status) {
  // Decided from the status alone, before the body is parsed: whatever message comes with it, the
  // caller sees unauthorized.
  if (status == 401 || status == 403) return GatewayError{GatewayError::Kind::unauthorized, ""};
  if (status >= 200 && status <= 299) return std::nullopt;
  const Json doc = read_json_or_discarded(body);
  if (doc.is_object()) {
    if (const auto it = doc.find("message"); it != doc.end()) {
      if (it->is_string()) return refused(it->get<std::string>());
      // `message` may also be a list. Its strings are joined and other values skipped: ["a", 5,
      // "b"] gives "a, b".
      if (it->is_array()) {
        std::string joined;
        bool first = true;
        for (const Json& part : *it) {
          if (!part.is_string()) continue;
          if (!first) joined += ", ";
          joined += part.get<std::string>();
          first = false;
        }
        return refused(std::move(joined));
      }
    }
  }
  return refused(http_status_detail(status));
}

// Prefers a logged-in device to the first in the list, so an unlinked entry ahead of it does not
// hide a working one. The id found or created is remembered in the provider.
GatewayResult<GowaDevice> gowa_device_status(WhatsappProvider& provider) {
  auto reply = send_checked(provider, {.method = "GET", .path = "/devices"});
  if (!reply) return Unexpected(reply.error());
  const Json doc = read_json_or_discarded(reply->body);
  // Points into `doc`, so `doc` must stay alive and unchanged until the last use below.
  const Json* device = nullptr;
  if (doc.is_object()) {
    if (const auto results = doc.find("results"); results != doc.end() && results->is_array() && !results->empty()) {
      for (const Json& d : *results) {
        if (d.is_object() && json_text(d, "state") == "logged_in") {
          device = &d;
          break;
        }
      }
      if (!device) device = &results->front();
    }
  }
  const auto id = device ? json_text(*device, "id") : std::nullopt;
  // Reached when the list is empty, the body is unreadable, or the chosen device has no usable id.
  // Each is treated as having no device.
  if (!id) {
    auto created = send_checked(provider, {.method = "POST",
                                           .path = "/devices",
                                           .body = Json{{"device_id", std::string(kGatewayDeviceName)}}});
    if (!created) return Unexpected(created.error());
    provider.remember_id(std::string(kGatewayDeviceName));
    return GowaDevice{std::string(kGatewayDeviceName), {std::nullopt, GatewayStatus::State::needsQr}};
  }
  provider.remember_id(*id);
  // A jid without "logged_in" means an account is known but not online, so the state stays
  // connecting. Without a jid there is no account yet, and a QR scan is needed.
  GowaDevice out{*id, {json_text(*device, "jid"), GatewayStatus::State::connecting}};
  if (json_text(*device, "state") == "logged_in")
    out.status.state = GatewayStatus::State::connected;
  else if (!out.status.me)
    out.status.state = GatewayStatus::State::needsQr;
  return out;
}

// Prefers the session in the reply, which carries the new status. If the reply holds none, the
// session passed in is returned with its old status, so one that was "created" is reported by
// gateway_status as connecting.
GatewayResult<OpenwaSession> start_openwa_session(WhatsappProvider& provider, const OpenwaSession& session) {
  auto reply =
      send_checked(provider, {.method = "POST", .path = "/api/sessions/" + encode_path_segment(session.id) + "/start"});
  if (!reply) return Unexpected(reply.error());
  if (auto started = read_session(read_json_or_discarded(reply->body))) return *started;
  return session;
}

GatewayResult<OpenwaSession> openwa_session_status(WhatsappProvider& provider) {
  auto reply = send_checked(provider, {.method = "GET", .path = "/api/sessions"});
  if (!reply) return Unexpected(reply.error());
  const Json doc = read_json_or_discarded(reply->body);
  std::vector<OpenwaSession> sessions;
  // The reply may be a list or a single session object; entries without an id are dropped.
  if (doc.is_array()) {
    for (const Json& item : doc)
      if (auto s = read_session(item)) sessions.push_back(std::move(*s));
  } else if (auto s = read_session(doc)) {
    sessions.push_back(std::move(*s));
  }
  const auto remembered = provider.remembered_id();
  // Returns a pointer into `sessions`, which must not grow or shrink while `chosen` is in use.
  auto pick = [&](auto pred) -> const OpenwaSession* {
    for (const auto& s : sessions)
      if (pred(s)) return &s;
    return nullptr;
  };
  // The order matters: a ready session wins even over the remembered one, so a working link is
  // used when there is one. The remembered id comes next, to stay with the same session between
  // calls, and the name comes last.
  const OpenwaSession* chosen = pick([](const OpenwaSession& s) { return s.status == "ready"; });
  if (!chosen && remembered) chosen = pick([&](const OpenwaSession& s) { return s.id == *remembered; });
  if (!chosen) chosen = pick([](const OpenwaSession& s) { return s.name == kGatewayDeviceName; });
  if (chosen) {
    provider.remember_id(chosen->id);
    // Only idle sessions are started. One in another state, such as "qr_ready", is returned
    // untouched, so repeated status calls do not restart it while its code waits to be scanned.
    if (chosen->status == "failed" || chosen->status == "disconnected" || chosen->status == "created")
      return start_openwa_session(provider, *chosen);
    return *chosen;
  }
  auto created = send_checked(
      provider, {.method = "POST", .path = "/api/sessions", .body = Json{{"name", std::string(kGatewayDeviceName)}}});
  if (!created) return Unexpected(created.error());
  auto session = read_session(read_json_or_discarded(created->body));
  // A 2xx reply without a session id is still a failure, since the start request below needs the
  // id in its path.
  if (!session) return Unexpected(refused("session"));
  provider.remember_id(session->id);
  return start_openwa_session(provider, *session);
}

GatewayResult<GatewayStatus> gateway_status(WhatsappProvider& provider) {
  if (provider.kind() == GatewayKind::gowa) {
    auto device = gowa_device_status(provider);
    if (!device) return Unexpected(device.error());
    return device->status;
  }
  auto session = openwa_session_status(provider);
  if (!session) return Unexpected(session.error());
  if (session->status == "ready") return GatewayStatus{session->phone, GatewayStatus::State::connected};
  if (session->status == "qr_ready") return GatewayStatus{std::nullopt, GatewayStatus::State::needsQr};
  // Every other status lands here, including "" and ones this code does not know.
  return GatewayStatus{session->phone, GatewayStatus::State::connecting};
}

std::string encode_path_segment(std::string_view text) {
  std::string out;
  // Reading the bytes as unsigned is what append_hex relies on. A "/" in an id becomes "%2F", so
  // it can not split the segment in two.
  for (unsigned char c : text) {
    if (unreserved(c) || c == '@')
      out += static_cast<char>(c);
    else
      append_hex(out, c);
  }
  return out;
}
