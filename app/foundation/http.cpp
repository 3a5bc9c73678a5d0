/*
 * Runs each HTTP request on the calling thread, with a curl multi handle of its own, so the body
 * can be read piece by piece. Sending sets the options and drives the transfer until the first
 * body bytes arrive or it ends; reading chunks then drives it further, and nothing moves between
 * calls. The callbacks fill a buffer in the state object, which pauses the transfer when full.
 * That object sits on the heap because curl holds raw pointers into it, so the response can be
 * moved while its address stays the same.
 */
#include "app/foundation/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "app/foundation/translate.h"

namespace {

// Beyond this much unread body the transfer is paused until the reader catches up.
constexpr size_t kPauseAt = 256 * 1024;

// Clients may be built on several threads at once; the first does the setup and the others wait
// for it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The back also loses "\r\n", since curl hands over header lines with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct HttpResponse::State {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // curl keeps only pointers to both lists and to the request body, so they live here until the
  // transfer is gone.
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
  std::string request_body;

  HttpHeaders headers;
  std::string buffer;
  // Set by on_body when the buffer is full, cleared by pump when it resumes.
  bool paused = false;
  bool body_started = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  char error[CURL_ERROR_SIZE] = {0};

  // The easy handle must leave the multi handle before either is cleaned up. The lists and the
  // body are members, so they are freed after this, when curl no longer uses them.
  ~State() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<State*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      s->headers.clear();  // a new head (after a followed redirect or a 100 Continue)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      s->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // Any other count would make curl abort the transfer.
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<State*>(self);
    s->body_started = true;
    // Tested before appending, so the buffer can pass the limit by one piece: at 262143 bytes the
    // next piece is still taken, at 262144 it is held back.
    if (s->buffer.size() >= kPauseAt) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the unpause
    }
    s->buffer.append(data, size * n);
    return size * n;
  }

  // Drives the transfer until `ready` holds or the transfer ends.
  template <typename Ready>
  void pump(Ready ready) {
    // The condition comes first, so bytes already buffered are handed out without touching the
    // network.
    while (!done && !ready()) {
      if (paused) {
        // Cleared before the call, because curl may deliver the held bytes from inside it and
        // on_body may then pause again.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        done = true;
        // Recorded as a transfer error, so that callers don't take the broken transfer for a
        // normal end.
        result = CURLE_RECV_ERROR;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Skips the wait below when this round already brought what the caller needs.
      if (done || ready()) break;
      if (paused) continue;
      // Wakes early on socket activity; the 100 ms is only the longest wait.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }

  std::string error_text() const {
    // curl's detailed message if it wrote one, otherwise the general text for the code.
    if (error[0] != '\0') return error;
    return curl_easy_strerror(result);
  }
};

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const {
  long code = 0;
  curl_easy_getinfo(state_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

const HttpHeaders& HttpResponse::headers() const { return state_->headers; }

// The first match wins when a name repeats; headers() has them all. After redirects only the last
// head is left.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : state_->headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The length as sent: for a compressed body it is the compressed size, not what the chunks add up
// to. Absent when the server declares none.
std::optional<uint64_t> HttpResponse::content_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(state_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
    return std::nullopt;
  return static_cast<uint64_t>(length);
}

// Hands over everything buffered and leaves the buffer empty. Bytes that arrived before a failure
// come out first and the error follows on the next call; nullopt marks a proper end.
std::expected<std::optional<std::string>, std::string> HttpResponse::next_chunk() {
  State& s = *state_;
  s.pump([&] { return !s.buffer.empty(); });
  if (!s.buffer.empty()) {
    std::string chunk;
    chunk.swap(s.buffer);
    return chunk;
  }
  if (s.result != CURLE_OK) return std::unexpected(s.error_text());
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { global_init_once(); }

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  auto state = std::make_unique<HttpResponse::State>();
  HttpResponse::State* s = state.get();
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (!s->multi || !s->easy) return std::unexpected("could not start an HTTP transfer");
  CURL* e = s->easy;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->error);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::State::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::State::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // Covers the whole transfer, including the time the caller takes between chunks.
  const auto timeout = request.timeout.value_or(options_.timeout);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options_.read_timeout.count() > 0) {
    // curl has no per-read limit: "less than one byte a second for that long" is the same thing.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Whole seconds, rounded down but at least 1, since 0 would switch the check off: 2500 ms
    // gives 2, 400 ms gives 1.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, options_.read_timeout.count() / 1000)));
  }
  if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // With 0 a redirect isn't followed and its 3xx answer is returned like any other.
  if (options_.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!options_.extra_ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.extra_ca_file.c_str());
  if (options_.no_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (!options_.pinned_addresses.empty()) {
    curl_slist* pins = nullptr;
    for (const auto& pin : options_.pinned_addresses) pins = curl_slist_append(pins, pin.c_str());
    s->resolve_list.reset(pins);
    curl_easy_setopt(e, CURLOPT_RESOLVE, pins);
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::pair<std::string, std::string>& h) {
    list = curl_slist_append(list, (h.first + ": " + h.second).c_str());
  };
  // Defaults and request headers are simply appended, so a name in both is sent twice.
  for (const auto& h : options_.default_headers) add(h);
  for (const auto& h : request.headers) add(h);
  s->header_list.reset(list);
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  s->request_body = request.body;
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells curl that no body will follow; changing only the method word would leave it waiting
    // for one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // These methods set the body even when it is empty, so that a length of 0 is sent.
  if (!s->request_body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->request_body.data());
    // With an explicit size the body may contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->request_body.size()));
  }

  curl_multi_add_handle(s->multi, e);
  s->pump([&] { return s->body_started; });
  // Only a failure before any body is reported here; a later one comes from next_chunk. An HTTP
  // status such as 404 is no failure.
  if (s->done && s->result != CURLE_OK && !s->body_started) return std::unexpected(s->error_text());
  return HttpResponse(std::move(state));
}

std::expected<std::string, std::string> read_body_capped(HttpResponse& response, uint64_t cap) {
  const auto too_large = [] { return std::unexpected(translate("The server's answer is too large.")); };
  // An early exit that saves the download; the count below still decides, as the length may be
  // absent or that of the compressed body.
  if (auto declared = response.content_length(); declared && *declared > cap) return too_large();
  std::string body;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(translate("Network error: {error}", {{"error", chunk.error()}}));
    if (!*chunk) return body;
    // Checked before appending, so the result never exceeds the cap, while reaching it exactly is
    // allowed: with cap 10 and 8 bytes held, 2 more pass and 3 don't.
    if (body.size() + (*chunk)->size() > cap) return too_large();
    body += **chunk;
  }
}
