#include "app/whatsapp/webhook.h"

#include <future>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>

#include <algorithm>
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
#include <optional>
#include <vector>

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
std::atomic<size_t> g_connection_limit{kWebhookConnectionLimit};
// A request this large was held in memory the allocator keeps once freed (the usual gateway event
// is a few KB, and its memory is simply used again).
constexpr size_t kLargeRequest = 128 * 1024;
std::atomic<std::chrono::milliseconds::rep> g_deadline_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kWebhookDeadline).count()};
std::atomic<std::chrono::milliseconds::rep> g_head_deadline_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kWebhookHeadDeadline).count()};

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

using Clock = std::chrono::steady_clock;

int64_t clock_now() { return Clock::now().time_since_epoch().count(); }

// Bytes the peer has sent that are not read yet.
bool has_unread(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const WebhookContext> context, std::shared_ptr<Listener> listener)
      : socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        deadline_(socket_.get_executor()),
        context_(std::move(context)),
        listener_(std::move(listener)) {}
  ~Connection();

  void start() {
    const auto whole = std::chrono::milliseconds(g_deadline_ms.load());
    const auto head = std::chrono::milliseconds(g_head_deadline_ms.load());
    whole_until_ = Clock::now() + whole;
    arm_deadline(std::min(whole_until_, Clock::now() + head));
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return close();
    // Nothing is set aside for the request until its first bytes are there.
    wait_readable();
  }

  // Its place goes to another connection: closed unanswered, from its own strand.
  void drop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // Read by the listener while the connection is on its lists (the socket stays open until then).
  int fd() const { return fd_; }
  int64_t last_progress() const { return last_progress_.load(std::memory_order_relaxed); }
  // Who goes first when two went as long without a byte: the one that has had longer for its request.
  std::pair<int64_t, int64_t> staleness() const { return {last_progress(), accepted_}; }
  void progressed(int64_t at) { last_progress_.store(at, std::memory_order_relaxed); }

 private:
  void arm_deadline(Clock::time_point until) {
    deadline_.expires_at(until);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close();  // no reply once the deadline has passed
    });
  }

  // Each read is made here, when the socket is readable, rather than by an asynchronous read: that
  // one may take the bytes from the socket at once and report them only when its turn comes, and
  // meanwhile the connection would look as if nothing had come.
  void wait_readable() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) { self->on_readable(ec); });
  }

  void on_readable(boost::system::error_code ec);

  void on_read(boost::system::error_code ec, size_t n) {
    if (ec == asio::error::would_block || ec == asio::error::try_again) return wait_readable();
    const bool peer_closed = ec == asio::error::eof || (!ec && n == 0);
    if (ec && !peer_closed) return close();
    read_bytes_ += n;
    if (n > 0) progressed(clock_now());
    WebhookParse parsed = peer_closed ? reader_->end() : reader_->feed(std::string_view(area_->data(), n));
    if (std::holds_alternative<WebhookIncomplete>(parsed)) {
      if (!head_read_ && reader_->head_done()) {
        head_read_ = true;
        arm_deadline(whole_until_);  // the body has the rest of the whole deadline
      }
      return wait_readable();
    }
    area_.reset();
    if (std::holds_alternative<WebhookMalformed>(parsed)) return reply(400);
    reply(verify_webhook(*context_, std::move(std::get<WebhookRequest>(parsed))));
  }

  void reply(int status);
  void close();

  tcp::socket socket_;  // on a strand of its own: the deadline and the reads never run at once
  const int fd_;
  asio::steady_timer deadline_;
  std::shared_ptr<const WebhookContext> context_;
  std::shared_ptr<Listener> listener_;
  std::unique_ptr<std::array<char, kWebhookReadArea>> area_;
  std::optional<WebhookReader> reader_;
  std::string reply_;
  Clock::time_point whole_until_;
  const int64_t accepted_ = clock_now();
  std::atomic<int64_t> last_progress_{accepted_};
  size_t read_bytes_ = 0;
  bool head_read_ = false;
  bool closed_ = false;
};

class Listener final : public WebhookListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor acceptor, std::shared_ptr<const WebhookContext> context)
      : strand_(asio::make_strand(acceptor.get_executor())),
        acceptor_(std::move(acceptor)),
        retry_(strand_),
        context_(std::move(context)),
        cap_(std::max<size_t>(1, g_connection_cap.load())),
        limit_(std::max<size_t>(cap_, g_connection_limit.load())) {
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

  // The connection's first bytes are there: it gets a place among those read, taken when all are
  // in use from the one that has gone longest without a byte.
  // False when its place went meanwhile (its close is on the way).
  bool start_reading(Connection* connection) {
    std::shared_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex_);
      if (std::ranges::find(open_, connection) == open_.end()) return false;
      if (reading_.size() >= cap_) dropped = take_stalest(reading_);
      connection->progressed(clock_now());
      reading_.push_back(connection);
    }
    if (dropped) dropped->drop();
    return true;
  }

  // A connection stops being served (answered, closed, or its place given away): off the lists
  // before its socket closes, so that they only ever hold open sockets.
  void leave(Connection* connection) {
    std::lock_guard lock(mutex_);
    std::erase(open_, connection);
    std::erase(reading_, connection);
  }

  // A connection's end, from its own thread.
  void connection_ended(size_t read_bytes) {
    if (read_bytes >= kLargeRequest) large_freed_.store(true);
    if (active_.fetch_sub(1) == 1 && large_freed_.exchange(false)) {
      // Large requests were freed just now, in pieces the allocator tends to keep for itself; with
      // nothing left being served, that memory goes back to the system.
      platform::return_free_heap();
    }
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
      auto connection = std::make_shared<Connection>(std::move(socket), context_, shared_from_this());
      std::shared_ptr<Connection> dropped;
      {
        std::lock_guard lock(mutex_);
        if (open_.size() >= limit_) dropped = take_for_newcomer();
        open_.push_back(connection.get());
      }
      if (dropped) dropped->drop();
      connection->start();
    }
    // Anyone else's connection closes here, unread and unanswered.
    accept();
  }

  // Under the lock, with every place taken: the connection of `among` that has gone longest
  // without a byte, off the lists. Bytes already waiting in a socket count as progress now: that
  // peer has sent them, only its read has not run yet (a gateway's whole request, just accepted).
  // Among connections that all keep sending, the oldest goes.
  std::shared_ptr<Connection> take_stalest(std::vector<Connection*>& among) {
    if (among.empty()) return nullptr;
    const int64_t now = clock_now();
    for (size_t tries = 0;; ++tries) {
      const auto stalest = std::ranges::min_element(among, {}, &Connection::staleness);
      Connection* candidate = *stalest;
      if (tries < among.size() && candidate->last_progress() < now && has_unread(candidate->fd())) {
        candidate->progressed(now);
        continue;
      }
      return take(candidate);
    }
  }

  // Under the lock, with the most connections open: the oldest that has not sent a byte, else the
  // stalest of those being read.
  std::shared_ptr<Connection> take_for_newcomer() {
    std::vector<Connection*> silent;
    for (Connection* c : open_)
      if (std::ranges::find(reading_, c) == reading_.end()) silent.push_back(c);
    return silent.empty() ? take_stalest(reading_) : take_stalest(silent);
  }

  std::shared_ptr<Connection> take(Connection* connection) {
    std::erase(open_, connection);
    std::erase(reading_, connection);
    // Null when it is ending already (its destructor waits for the lock to leave the lists).
    return connection->weak_from_this().lock();
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<const WebhookContext> context_;
  const size_t cap_;
  const size_t limit_;
  std::mutex mutex_;
  std::vector<Connection*> open_;     // under mutex_: every connection served, at most limit_
  std::vector<Connection*> reading_;  // under mutex_: those holding a request, at most cap_
  std::atomic<size_t> active_{0};     // not yet destroyed, served or not
  std::atomic<bool> large_freed_{false};
  uint16_t port_ = 0;
  bool aborted_ = false;
  std::promise<void> closed_;
  std::shared_future<void> closed_done_ = closed_.get_future().share();
};

void Connection::on_readable(boost::system::error_code ec) {
  if (closed_) return;
  if (ec) return close();
  if (!area_) {
    if (!listener_->start_reading(this)) return;
    area_ = std::make_unique<std::array<char, kWebhookReadArea>>();
    reader_.emplace();
  }
  const size_t n = socket_.read_some(asio::buffer(*area_), ec);
  on_read(ec, n);
}

void Connection::reply(int status) {
  // Answered: what the request held goes, and so does its place, before the peer can see a byte.
  listener_->leave(this);
  reader_.reset();
  reply_ = webhook_reply(status);
  asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
    if (!ec) {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    self->close();
  });
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  listener_->leave(this);
  deadline_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
  // What it held goes now, not when its last handler has run.
  area_.reset();
  reader_.reset();
}

Connection::~Connection() {
  if (!closed_) listener_->leave(this);
  listener_->connection_ended(read_bytes_);
}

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

bool WebhookReader::head_done() const { return parser_->parser.is_header_done(); }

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

void set_webhook_head_deadline(std::chrono::milliseconds deadline) { g_head_deadline_ms.store(deadline.count()); }

void set_webhook_connection_cap(size_t cap) { g_connection_cap.store(cap); }

void set_webhook_connection_limit(size_t limit) { g_connection_limit.store(limit); }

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
