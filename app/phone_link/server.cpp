#include "app/phone_link/server.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "app/foundation/json.h"
#include "app/phone_link/protocol.h"
#include "app/phone_link/tls_keys.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a finished session waits for the phone's answer to its close-notify before the socket
// is closed anyway.
constexpr auto kShutdownLimit = std::chrono::seconds(3);
// The pause after a failed accept (a full descriptor table, say) before the next one.
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);

// One TLS connection. Everything runs on the connection's strand (the socket's executor): the
// handshake, the writer loop, the protocol task's reads and the shutdown.
class Session : public PhoneLineSource, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<AdmissionTicket> ticket, std::shared_ptr<ssl::context> tls,
          std::shared_ptr<ServerContext> context)
      : tls_(std::move(tls)),
        stream_(std::move(socket), *tls_),
        timer_(stream_.get_executor()),
        ticket_(std::move(ticket)),
        context_(std::move(context)) {}

  void start();
  // The read half: the next line from the phone. Not called back once the session is finishing.
  void read_line(std::function<void(PhoneLine)> handler) override;
  // Ends a read in progress (it completes as the end of the stream).
  void cancel_read() override {
    error_code ignored;
    stream_.lowest_layer().cancel(ignored);
  }
  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  void handshake_done(const error_code& ec);
  void write_next();
  void write_item(std::optional<OutgoingItem> item);
  void finish();
  void shut_down();

  std::shared_ptr<ssl::context> tls_;  // kept for the stream's life
  ssl::stream<tcp::socket> stream_;
  asio::steady_timer timer_;
  std::shared_ptr<AdmissionTicket> ticket_;
  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<OutgoingQueue> queue_;
  std::shared_ptr<AbortableTask> protocol_;
  PhoneLineReader reader_;
  bool handshake_over_ = false;
  bool reading_ = false;
  bool finishing_ = false;
  bool shut_ = false;
};

void Session::start() {
  error_code ignored;
  stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
  auto self = shared_from_this();
  timer_.expires_after(ticket_->deadline());
  timer_.async_wait([self](const error_code& ec) {
    if (ec || self->handshake_over_) return;
    error_code ignored;
    self->stream_.lowest_layer().close(ignored);
  });
  stream_.async_handshake(ssl::stream_base::server, [self](const error_code& ec) { self->handshake_done(ec); });
}

void Session::handshake_done(const error_code& ec) {
  handshake_over_ = true;
  timer_.cancel();
  // A failed or late handshake drops the connection; the ticket goes with this session.
  if (ec) return;
  queue_ = OutgoingQueue::create();
  // The protocol task holds the ticket from here on.
  protocol_ = serve_phone_session(std::move(ticket_), shared_from_this(), queue_->sender(), context_);
  write_next();
}

void Session::read_line(std::function<void(PhoneLine)> handler) {
  if (finishing_) return;
  reading_ = true;
  read_phone_line(stream_, reader_, [self = shared_from_this(), handler = std::move(handler)](PhoneLine line) {
    self->reading_ = false;
    if (self->finishing_) return self->shut_down();
    handler(std::move(line));
  });
}

void Session::write_next() {
  queue_->pop([self = shared_from_this()](std::optional<OutgoingItem> item) {
    asio::post(self->stream_.get_executor(), [self, item = std::move(item)]() mutable { self->write_item(std::move(item)); });
  });
}

void Session::write_item(std::optional<OutgoingItem> item) {
  if (!item) return finish();
  auto self = shared_from_this();
  if (item->is_close()) {
    auto line = std::make_shared<std::string>(item->close_line());
    asio::async_write(stream_, asio::buffer(*line), [self, line](const error_code&, std::size_t) { self->finish(); });
    return;
  }
  // The shared text is written as it is, followed by the line feed: no copy per phone.
  static const char kLineFeed = '\n';
  auto text = item->text;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(*text), asio::buffer(&kLineFeed, 1)};
  asio::async_write(stream_, buffers, [self, text](const error_code& ec, std::size_t) {
    if (ec) return self->finish();
    self->write_next();
  });
}

void Session::finish() {
  if (finishing_) return;
  finishing_ = true;
  if (protocol_) protocol_->abort();
  protocol_.reset();
  // Every producer's later attempt finds the queue closed.
  queue_->close();
  if (reading_) {
    // The read in progress ends first; its completion starts the shutdown.
    cancel_read();
    return;
  }
  shut_down();
}

void Session::shut_down() {
  if (shut_) return;
  shut_ = true;
  auto self = shared_from_this();
  timer_.expires_after(kShutdownLimit);
  timer_.async_wait([self](const error_code& ec) {
    if (ec) return;
    error_code ignored;
    self->stream_.lowest_layer().close(ignored);
  });
  stream_.async_shutdown([self](const error_code&) {
    self->timer_.cancel();
    error_code ignored;
    self->stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  });
}

class AcceptLoop : public AbortableTask, public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(tcp::acceptor listener, std::shared_ptr<ssl::context> tls, std::shared_ptr<ServerContext> context)
      : listener_(std::move(listener)),
        strand_(asio::make_strand(listener_.get_executor())),
        timer_(strand_),
        tls_(std::move(tls)),
        context_(std::move(context)) {}

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->accept_next(); });
  }

  // The listener is closed before this returns, so a restart right after can bind the port again.
  void abort() override {
    {
      std::lock_guard lock(listener_mutex_);
      if (aborted_) return;
      aborted_ = true;
      error_code ignored;
      listener_.close(ignored);
    }
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void accept_next() {
    std::lock_guard lock(listener_mutex_);
    if (aborted_) return;
    // Each connection gets a strand of its own, so sessions run side by side.
    listener_.async_accept(asio::make_strand(listener_.get_executor()),
                           asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec,
                                                                                    tcp::socket socket) {
                             self->accepted(ec, std::move(socket));
                           }));
  }

  void accepted(const error_code& ec, tcp::socket socket) {
    if (aborted_) return;
    if (ec) {
      timer_.expires_after(kAcceptRetry);
      timer_.async_wait([self = shared_from_this()](const error_code&) { self->accept_next(); });
      return;
    }
    error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (!peer_ec && is_local_address(peer.address())) {
      if (auto ticket = admit_connection(context_->admission, peer.address()))
        run_tls_session(std::move(socket), std::move(ticket), tls_, context_);
    }
    // A refused connection is closed here, before any TLS; nothing is sent or logged.
    error_code ignored;
    socket.close(ignored);
    accept_next();
  }

  // Guards the listener between the loop and abort, which may come from another thread.
  std::mutex listener_mutex_;
  tcp::acceptor listener_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<ServerContext> context_;
  std::atomic<bool> aborted_ = false;
};

}  // namespace

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_server_config(const std::string& cert_der,
                                                                                 const std::string& key_der) {
  try {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX* native = tls->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    auto cert = parse_certificate(cert_der);
    if (!cert) return std::unexpected(std::string("the certificate does not parse"));
    auto key = load_link_key(key_der);
    if (!key) return std::unexpected(std::string("the private key does not load"));
    if (SSL_CTX_use_certificate(native, cert->get()) != 1 || SSL_CTX_use_PrivateKey(native, key->get()) != 1 ||
        SSL_CTX_check_private_key(native) != 1)
      return std::unexpected(openssl_error("the certificate and key do not belong together"));
    return tls;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::shared_ptr<AbortableTask> accept_phone_connections(tcp::acceptor listener, std::shared_ptr<ssl::context> tls,
                                                        std::shared_ptr<ServerContext> context) {
  auto loop = std::make_shared<AcceptLoop>(std::move(listener), std::move(tls), std::move(context));
  loop->start();
  return loop;
}

void run_tls_session(tcp::socket socket, std::shared_ptr<AdmissionTicket> ticket, std::shared_ptr<ssl::context> tls,
                     std::shared_ptr<ServerContext> context) {
  auto session = std::make_shared<Session>(std::move(socket), std::move(ticket), std::move(tls), std::move(context));
  asio::post(session->executor(), [session] { session->start(); });
}
