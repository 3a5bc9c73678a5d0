#include "app/whatsapp/webhook.h"

#include <future>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>

#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/whatsapp/store.h"
#include "platform/memory_trim.h"
#include "platform/utf8.h"

namespace {

using tcp = asio::ip::tcp;

constexpr std::string_view kSignaturePrefix = "sha256=";

std::atomic<WebhookIntake> g_intake{&webhook_intake};
std::atomic<size_t> g_connection_cap{kWebhookConnectionCap};
// A request this large was held in memory the allocator keeps once freed (the usual gateway event
// is a few KB, and its memory is simply used again).
constexpr size_t kLargeRequest = 128 * 1024;
std::atomic<std::chrono::milliseconds::rep> g_deadline_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kWebhookDeadline).count()};

std::string hmac_sha256(std::string_view key, std::string_view data) {
  using Mac = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
  using Ctx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
  Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  if (!mac) return {};
  Ctx ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // A zero-length key is refused by some providers; the secret is never empty here.
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1)
    return {};
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) return {};
  std::string out(32, '\0');
  size_t length = 0;
  if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, out.size()) != 1 || length != 32)
    return {};
  return out;
}

class Listener;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const WebhookContext> context, std::shared_ptr<Listener> listener)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        context_(std::move(context)),
        listener_(std::move(listener)) {}
  ~Connection();

  void start() {
    deadline_.expires_after(std::chrono::milliseconds(g_deadline_ms.load()));
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close();  // no reply once the deadline has passed
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(*area_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(boost::system::error_code ec, size_t n) {
    if (closed_) return;
    const bool peer_closed = ec == asio::error::eof || (!ec && n == 0);
    if (ec && !peer_closed) return close();
    read_bytes_ += n;
    WebhookParse parsed = peer_closed ? reader_.end() : reader_.feed(std::string_view(area_->data(), n));
    if (std::holds_alternative<WebhookIncomplete>(parsed)) return read();
    area_.reset();
    if (std::holds_alternative<WebhookMalformed>(parsed)) return reply(400);
    reply(verify_webhook(*context_, std::move(std::get<WebhookRequest>(parsed))));
  }

  void reply(int status) {
    reply_ = webhook_reply(status);
    asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (!ec) {
        boost::system::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      self->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;  // on a strand of its own: the deadline and the reads never run at once
  asio::steady_timer deadline_;
  std::shared_ptr<const WebhookContext> context_;
  std::shared_ptr<Listener> listener_;
  std::unique_ptr<std::array<char, kWebhookReadArea>> area_ = std::make_unique<std::array<char, kWebhookReadArea>>();
  WebhookReader reader_;
  std::string reply_;
  size_t read_bytes_ = 0;
  bool closed_ = false;
};

class Listener final : public WebhookListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor acceptor, std::shared_ptr<const WebhookContext> context)
      : strand_(asio::make_strand(acceptor.get_executor())),
        acceptor_(std::move(acceptor)),
        retry_(strand_),
        context_(std::move(context)),
        cap_(std::max<size_t>(1, g_connection_cap.load())) {
    boost::system::error_code ec;
    const auto endpoint = acceptor_.local_endpoint(ec);
    port_ = ec ? 0 : endpoint.port();
  }

  void accept() {
    acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()),
                           asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                    tcp::socket socket) {
                             self->on_accept(ec, std::move(socket));
                           }));
  }

  void abort() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->aborted_) return;
      self->aborted_ = true;
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
      self->closed_.set_value();
    });
  }

  bool wait_closed(std::chrono::milliseconds limit) override {
    return closed_done_.wait_for(limit) == std::future_status::ready;
  }

  uint16_t port() const override { return port_; }

  // A connection's end, from its own thread: its place goes to the next one waiting.
  void connection_ended(size_t read_bytes) {
    if (read_bytes >= kLargeRequest) large_freed_.store(true);
    if (active_.fetch_sub(1) == 1 && large_freed_.exchange(false)) {
      // Large requests were freed just now, in pieces the allocator tends to keep for itself; with
      // nothing left being served, that memory goes back to the system.
      platform::return_free_heap();
    }
    asio::post(strand_, [self = shared_from_this()] {
      if (self->waiting_ && !self->aborted_ && self->active_.load() < self->cap_) {
        self->waiting_ = false;
        self->accept();
      }
    });
  }

 private:
  void on_accept(boost::system::error_code ec, tcp::socket socket) {
    if (aborted_ || !acceptor_.is_open()) return;
    if (ec) {
      retry_.expires_after(std::chrono::milliseconds(200));
      retry_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
        if (!wait_ec && !self->aborted_) self->accept();
      });
      return;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (!peer_ec && is_loopback_peer(peer.address())) {
      active_.fetch_add(1);
      std::make_shared<Connection>(std::move(socket), context_, shared_from_this())->start();
    }
    // Anyone else's connection closes here, unread and unanswered.
    if (active_.load() >= cap_) {
      waiting_ = true;  // the next accept comes with the next free place
      return;
    }
    accept();
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<const WebhookContext> context_;
  const size_t cap_;
  std::atomic<size_t> active_{0};
  std::atomic<bool> large_freed_{false};
  bool waiting_ = false;  // on the strand
  uint16_t port_ = 0;
  bool aborted_ = false;
  std::promise<void> closed_;
  std::shared_future<void> closed_done_ = closed_.get_future().share();
};

Connection::~Connection() { listener_->connection_ended(read_bytes_); }

}  // namespace

namespace http = boost::beast::http;

struct WebhookReader::Parser {
  http::request_parser<http::string_body> parser;
  std::string pending;  // bytes the parser has not taken yet (an unfinished header block)
  bool failed = false;
  bool taken = false;
};

WebhookReader::WebhookReader() : parser_(std::make_unique<Parser>()) {
  parser_->parser.header_limit(static_cast<std::uint32_t>(kWebhookHeaderLimit));
  parser_->parser.body_limit(kWebhookBodyLimit);
  parser_->parser.eager(true);
}

WebhookReader::~WebhookReader() = default;

namespace {

bool is_utf8(std::string_view text) { return platform::utf8_lossy(text) == text; }

WebhookParse take_request(http::request_parser<http::string_body>& parser) {
  auto message = parser.release();
  WebhookRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  if (!is_utf8(request.target)) return WebhookMalformed{};
  for (const auto& field : message) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value(field.value().data(), field.value().size());
    if (!is_utf8(name) || !is_utf8(value)) return WebhookMalformed{};
    request.headers[ascii_lower(name)] = trim_space(value);
  }
  request.body = std::move(message.body());
  return request;
}

}  // namespace

WebhookParse WebhookReader::feed(std::string_view bytes) {
  Parser& p = *parser_;
  if (p.failed || p.taken) return WebhookMalformed{};
  p.pending.append(bytes);
  size_t used = 0;
  while (used < p.pending.size() && !p.parser.is_done()) {
    boost::beast::error_code ec;
    const size_t n = p.parser.put(asio::buffer(p.pending.data() + used, p.pending.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      p.failed = true;
      std::string().swap(p.pending);
      return WebhookMalformed{};
    }
    if (n == 0) break;
  }
  p.pending.erase(0, used);
  if (!p.parser.is_done()) return WebhookIncomplete{};
  p.taken = true;
  std::string().swap(p.pending);  // bytes after the request are not read
  WebhookParse request = take_request(p.parser);
  if (std::holds_alternative<WebhookMalformed>(request)) p.failed = true;
  return request;
}

WebhookParse WebhookReader::end() {
  // Whatever had arrived was fed already; a request still open now was cut off.
  return WebhookMalformed{};
}

WebhookParse parse_webhook_request(std::string_view buffer, bool peer_closed) {
  WebhookReader reader;
  WebhookParse parsed = reader.feed(buffer);
  if (peer_closed && std::holds_alternative<WebhookIncomplete>(parsed)) return reader.end();
  return parsed;
}

int verify_webhook(const WebhookContext& context, WebhookRequest request) {
  if (request.method != "POST" || request.target.size() < 9 || !request.target.starts_with("/whatsapp")) return 404;
  if (context.secret.empty() || request.headers.empty()) return 401;
  const char* name = context.gateway == GatewayKind::gowa ? "x-hub-signature-256" : "x-openwa-signature";
  const auto found = request.headers.find(name);
  if (found == request.headers.end()) return 401;
  const std::string& got = found->second;
  if (got.size() <= 6 || !got.starts_with(kSignaturePrefix)) return 401;
  const std::string mac = hmac_sha256(context.secret, request.body);
  if (mac.empty()) return 401;
  const std::string expected = std::string(kSignaturePrefix) + hex_encode(mac);
  if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), expected.size()) != 0) return 401;
  asio::post(async_runtime().io(), [body = std::move(request.body), generation = context.generation,
                                    gateway = context.gateway]() mutable {
    g_intake.load()(std::move(body), generation, gateway);
  });
  return 200;
}

std::string webhook_reply(int status) {
  const char* reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 401 ? "Unauthorized"
                                       : "Not Found";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

void set_webhook_intake(WebhookIntake intake) { g_intake.store(intake ? intake : &webhook_intake); }

void set_webhook_deadline(std::chrono::milliseconds deadline) { g_deadline_ms.store(deadline.count()); }

void set_webhook_connection_cap(size_t cap) { g_connection_cap.store(cap); }

std::expected<tcp::acceptor, std::string> bind_webhook_port(asio::io_context& io, uint16_t port) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kWebhookBacklog, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

std::shared_ptr<WebhookListener> start_webhook_listener(tcp::acceptor listener,
                                                        std::shared_ptr<const WebhookContext> context) {
  auto server = std::make_shared<Listener>(std::move(listener), std::move(context));
  server->accept();
  return server;
}
