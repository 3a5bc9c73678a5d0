/*
 * Forwards the page's requests to the accounts panel on this machine and returns its JSON answer
 * or an error text. accounts_api logs failures around call_panel, which checks the path and method
 * before anything is sent. Requests other than GET carry a token, taken from a process-wide cache
 * or fetched from the bootstrap address. If the panel answers such a request with 403, it is sent
 * once more with a fresh token.
 */
#include "app/bridge/accounts.h"

#include <chrono>
#include <mutex>

#include "app/foundation/http_status.h"
#include "app/foundation/log.h"
#include "app/foundation/translate.h"
#include "platform/utf8.h"

namespace {

constexpr std::string_view kTokenHeader = "x-kzd-token";
constexpr unsigned kBootstrapSecs = 5;

// Held only while the token is copied or assigned, never during a request. Two threads may
// therefore fetch at the same time; the later store wins.
std::mutex g_token_mutex;
std::optional<std::string> g_panel_token;  // the last token the bootstrap returned; never cleared

std::optional<std::string> cached_token() {
  std::lock_guard lock(g_token_mutex);
  return g_panel_token;
}

void store_token(std::string token) {
  std::lock_guard lock(g_token_mutex);
  g_panel_token = std::move(token);
}

// The page's path as written: under "/api/", printable ASCII only, nothing that could step out of
// /api/ or end the path (dot segments, "//", a backslash, a fragment).
bool path_looks_safe(std::string_view path) {
  if (path.size() < 5 || !path.starts_with("/api/")) return false;
  // Matches anywhere in the text, so "/api/a..b" is refused just like "/api/../x".
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  for (const char ch : path) {
    // Plain char may be signed, which would make bytes from 128 up negative; the cast lets one
    // range test reject them along with spaces and control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126 || c == '\\' || c == '#') return false;
  }
  return true;
}

// The comparison is case-sensitive: "get" is refused, and so is "PUT".
bool is_panel_method(std::string_view method) {
  return method == "GET" || method == "POST" || method == "PATCH" || method == "DELETE";
}

std::string full_url(std::string_view path) { return "http://127.0.0.1:" + std::to_string(kPanelPort) + std::string(path); }

// The whole answer body; a transfer failure is the error.
std::expected<std::string, std::string> read_whole_body(HttpResponse& response) {
  std::string body;
  while (true) {
    auto chunk = response.next_chunk();
    // An outer failure is a broken transfer, and the part already read is dropped; an empty inner
    // value marks the end of the body.
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return body;
    body += **chunk;
  }
}

// A fresh token from GET /api/bootstrap (no header, no body; the status is not looked at).
std::expected<std::string, std::string> fetch_token() {
  // This limit covers the bootstrap request alone and comes on top of the limit of the call that
  // needs the token.
  const HttpClient client = panel_client(kBootstrapSecs);
  auto response = client.send({.method = "GET", .url = full_url("/api/bootstrap")});
  if (!response) return std::unexpected(panel_not_answering(response.error()));
  auto bytes = read_whole_body(*response);
  if (!bytes) return std::unexpected(panel_not_answering(bytes.error()));
  Json answer;
  try {
    answer = Json::parse(platform::utf8_lossy(*bytes));
  } catch (const Json::exception& e) {
    return std::unexpected(panel_not_answering(e.what()));
  }
  if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string())
    return std::unexpected("the panel's bootstrap had no token");
  std::string token = answer["token"].get<std::string>();
  // Replaces whatever was cached, so later calls start with this token.
  store_token(token);
  return token;
}

std::string status_text(long status) {
  const char* reason = standard_reason_phrase(status);
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

std::expected<Json, std::string> call_panel(std::string_view method, std::string_view path, const std::optional<Json>& body) {
  if (!path_looks_safe(path)) return std::unexpected("refused path " + std::string(path));
  if (!is_panel_method(method)) return std::unexpected("refused method " + std::string(method));
  // A prefix test, so a query after the wait path still gets the 40-second limit.
  const unsigned limit = path.starts_with("/api/overview/wait") ? 40 : 90;
  const HttpClient client = panel_client(limit);
  // The first check saw the raw text; this one confirms that the parsed URL still points at the
  // panel's host, port and /api/ path.
  auto url = panel_url(path);
  if (!url) return std::unexpected(url.error());

  const bool with_token = method != "GET";
  // The first attempt may use the cached token, the second always fetches one. With "old" cached:
  // send "old", get 403, fetch "new", send again, and return that answer even if it is another
  // 403.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpRequest request{.method = std::string(method), .url = full_url(path)};
    if (with_token) {
      std::optional<std::string> token = attempt == 0 ? cached_token() : std::nullopt;
      if (!token) {
        auto fresh = fetch_token();
        if (!fresh) return std::unexpected(fresh.error());
        token = std::move(*fresh);
      }
      request.headers.emplace_back(kTokenHeader, *token);
      request.headers.emplace_back("Content-Type", "application/json");
      // A missing body and a JSON null both go out as {}, so the declared content type always
      // comes with valid JSON.
      request.body = (body && !body->is_null() ? *body : Json::object()).dump();
    }
    auto response = client.send(request);
    if (!response) return std::unexpected(panel_not_answering(response.error()));
    auto bytes = read_whole_body(*response);
    if (!bytes) return std::unexpected(panel_not_answering(bytes.error()));
    const std::string text = platform::utf8_lossy(*bytes);
    const long status = response->status();
    // GET requests never retry, as they carry no token that could be stale.
    if (status == 403 && with_token && attempt == 0) continue;
    if (status >= 200 && status <= 299) {
      // Parsing an empty text would throw, so a success without a body becomes JSON null.
      if (text.empty()) return Json(nullptr);
      try {
        return Json::parse(text);
      } catch (const Json::exception& e) {
        return std::unexpected(std::string(path) + ": unreadable answer: " + e.what());
      }
    }
    // Parsed without exceptions: a body that is not JSON gives a discarded value, which is not an
    // object, and so falls through to the plain status text.
    const Json answer = Json::parse(text, nullptr, false);
    if (answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
        answer["error"].contains("message") && answer["error"]["message"].is_string())
      return std::unexpected(answer["error"]["message"].get<std::string>());
    return std::unexpected("the accounts panel answered " + status_text(status));
  }
  return std::unexpected("the accounts panel answered " + status_text(403));  // not reached: the second attempt returns
}

}  // namespace

HttpClient panel_client(unsigned seconds) {
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(seconds);
  options.no_proxy = true;
  return HttpClient(std::move(options));
}

std::expected<ParsedUrl, std::string> panel_url(std::string_view path) {
  auto url = parse_url(full_url(path));
  if (!url) return std::unexpected("refused path " + std::string(path) + ": not a valid URL");
  // Compares the parsed parts, not the text, so the result depends on where a client using this
  // parse would connect.
  if (url->host != "127.0.0.1" || url->port != kPanelPort || !url->path.starts_with("/api/"))
    return std::unexpected("refused path " + std::string(path));
  return *url;
}

std::string panel_not_answering(std::string_view error) {
  // Port and error are passed as values, which keeps the sentence to be translated the same for
  // every failure.
  return translate(
      "The accounts panel is not answering at 127.0.0.1:{port} ({error}). It starts with the bridge: check the Bridge section.",
      {{"port", std::to_string(kPanelPort)}, {"error", std::string(error)}});
}

std::expected<Json, std::string> accounts_api(std::string_view method, std::string_view path,
                                              const std::optional<Json>& body) {
  auto result = call_panel(method, path, body);
  // Logs refused paths and methods as well as transfer errors and error answers; the caller gets
  // the same text.
  if (!result) app_log("accounts: " + result.error());
  return result;
}
