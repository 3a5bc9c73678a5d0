#pragma once
// The HTTP client every feature uses: TLS, a redirect policy, default headers, time-outs and a body
// that is pulled chunk by chunk, so a caller can stop reading (and cap memory) at any point.
// Calls block; run them on the blocking-task pool or a worker thread, never on the main thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;      // added after the client's default headers (same name: both are sent)
  std::string body;         // sent when not empty, or always for POST/PUT/PATCH
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange; the client's default when unset
};

struct HttpClientOptions {
  HttpHeaders default_headers;
  std::string user_agent = "Nubix/" NUBIX_VERSION;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{0};  // whole exchange, 0 = no limit
  std::chrono::milliseconds read_timeout{0};  // longest wait for the next bytes, 0 = no limit
  int max_redirects = 0;                 // 0: redirects are returned to the caller, not followed
  std::string extra_ca_file;             // an additional trusted certificate (PEM), e.g. a local server's
  bool no_proxy = false;                 // no proxy at all: neither a configured one nor the environment's
  // Fixed addresses for host names, "host:port:address[,address…]" (curl's resolve list): the name
  // is never looked up, so a request meant for this computer cannot be sent elsewhere.
  std::vector<std::string> pinned_addresses;
};

// A response whose head has arrived; the body is read with next_chunk().
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  long status() const;
  const HttpHeaders& headers() const;  // names as sent
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match
  // The declared body length (Content-Length), when the server stated one.
  std::optional<uint64_t> content_length() const;

  // The next piece of the body; nullopt at its end; an error text when the transfer failed.
  std::expected<std::optional<std::string>, std::string> next_chunk();

  struct State;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Sends the request and returns once the response head is in; error text on transport failure.
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
};

// Consumes a response body up to `cap` bytes. Errors (translated): "The server's answer is too
// large." when the declared length or the bytes received exceed cap (exactly cap is accepted),
// "Network error: {error}" when the transfer fails.
std::expected<std::string, std::string> read_body_capped(HttpResponse& response, uint64_t cap);
