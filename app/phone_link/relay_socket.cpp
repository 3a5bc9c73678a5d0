/*
 * Opens a websocket to the relay in one coroutine and wraps it so that plain and TLS connections
 * are used alike. connect_relay_socket starts an Attempt on a strand of its own; open takes it
 * through TCP, TLS for wss, and the upgrade request that carries the room, the join proof and the
 * access key. Success moves the finished RelaySocket into the callback, failure passes a reason.
 * Abort and coroutine share the Attempt on the strand without a lock, and the coroutine tests the
 * aborted flag after its waits, since an abort can land between two steps.
 */
#include "app/phone_link/relay_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

bool is_base64url(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A DNS name that can stand in the TLS server-name extension.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      // Refuses an empty label, which covers a leading dot and two dots in a row.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  // One closing dot is allowed: "relay.example.com." ends with a label length of 0 and still
  // counts as a name.
  return label > 0 || host.back() == '.';
}

// "[::1]" → "::1"; any other host as it is.
std::string socket_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Sets the name the certificate must match, and SNI for a DNS name. An IP literal is checked as
// an address and sent without SNI; "[::1]" counts as the address ::1. False: not a valid name.
bool set_server_name(SSL* ssl, const std::string& configured) {
  std::string host = configured;
  if (host.starts_with('[')) {
    if (host != "[::1]") return false;
    host = "::1";
  }
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    (void)ip;
    // An address is compared with the certificate's IP entries. The parameters belong to ssl and
    // must not be freed here.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  if (!is_dns_name(host)) return false;
  // The first call makes verification compare the name, the second tells the server which
  // certificate to present. Both have to come before the TLS handshake.
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// What one attempt shares between its coroutine and the abort of its task.
struct Attempt : AbortableTask, std::enable_shared_from_this<Attempt> {
  // The parameter has been moved from by the time resolver is built, hence this->strand. It relies
  // on strand being declared before resolver.
  explicit Attempt(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)), resolver(this->strand) {}

  void abort() override {
    // Posted because the caller may be on another thread, while the flag and socket belong to the
    // strand; self keeps the attempt alive until then. Cancelling and closing make a pending wait
    // fail, and the flag covers a step that had already succeeded.
    asio::post(strand, [self = shared_from_this()] {
      self->aborted = true;
      self->resolver.cancel();
      if (self->socket) self->socket->abort();
    });
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  // Empty until the coroutine starts, and again once the socket was handed over or the attempt
  // failed.
  std::optional<RelaySocket> socket;
  bool aborted = false;
};

struct Request {
  std::string authority;  // host as configured, ":", port
  std::string target;
  std::string join;  // "bravik.join.<join proof>"
  std::string bearer;
};

// The opening handshake with the relay's headers, in the order the relay reads them.
template <class Ws>
asio::awaitable<error_code> websocket_handshake(Ws& ws, const Request& request, websocket::response_type& answer) {
  // Set before the handshake so that it already holds for the first message; a longer one ends the
  // read with an error.
  ws.read_message_max(kRelayReadLimit);
  const std::string offer = "bravik.v1, " + request.join;
  ws.set_option(websocket::stream_base::decorator([bearer = request.bearer, offer](websocket::request_type& out) {
    // Copied before the field is erased, because Beast checks the relay's answer against the key
    // it generated. The fields are erased so that the calls below add them again in the wanted
    // order.
    const std::string key(out[beast::http::field::sec_websocket_key]);
    for (auto field : {beast::http::field::connection, beast::http::field::upgrade,
                       beast::http::field::sec_websocket_version, beast::http::field::sec_websocket_key})
      out.erase(field);
    out.set(beast::http::field::connection, "Upgrade");
    out.set(beast::http::field::upgrade, "websocket");
    out.set(beast::http::field::sec_websocket_version, "13");
    out.set(beast::http::field::sec_websocket_key, key);
    out.set(beast::http::field::authorization, bearer);
    out.set(beast::http::field::sec_websocket_protocol, offer);
  }));
  error_code ec;
  co_await ws.async_handshake(answer, request.authority, request.target, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<std::expected<void, RelayConnectFailure>> open(std::shared_ptr<Attempt> attempt,
                                                               const RelayAddress& address,
                                                               const RelaySecrets& secrets) {
  constexpr auto failed = RelayConnectFailure::failed;
  auto& socket = *attempt->socket;
  error_code ec;
  // A wait given this token puts its result in ec instead of throwing, so ec must be tested before
  // the next wait overwrites it. This also replaces the error make_address leaves for a host name.
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  // TCP: an address literal directly, a name through the resolver (its own thread), each
  // resolved address in the resolver's order.
  const std::string host = socket_host(address.host);
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await socket.tcp().async_connect(tcp::endpoint(literal, address.port), token);
  } else {
    const auto found = co_await attempt->resolver.async_resolve(host, std::to_string(address.port), token);
    if (ec || found.empty() || attempt->aborted) co_return std::unexpected(failed);
    co_await socket.tcp().async_connect(found, token);
  }
  if (ec || attempt->aborted) co_return std::unexpected(failed);
  socket.tcp().socket().set_option(tcp::no_delay(true), ec);  // a failure only costs latency

  if (auto* secure = socket.secure_stream()) {
    if (!set_server_name(secure->next_layer().native_handle(), address.host)) co_return std::unexpected(failed);
    // The certificate is checked in this step, so over wss the room and access key below are sent
    // only after the relay has proved its name.
    co_await secure->next_layer().async_handshake(ssl::stream_base::client, token);
    if (ec || attempt->aborted) co_return std::unexpected(failed);
  }

  // Both go unescaped into the request line or a header, where a space or line break would change
  // the request.
  if (!is_base64url(secrets.room, 22) || !is_base64url(secrets.access, 43)) co_return std::unexpected(failed);
  // The port is written even when it is the default, as in "relay.example.com:443", and "[::1]"
  // keeps its brackets.
  Request request{.authority = address.host + ":" + std::to_string(address.port),
                  .target = relay_room_target(secrets.room),
                  .join = "bravik.join." + relay_join_proof(secrets.key),
                  .bearer = "Bearer " + secrets.access};
  websocket::response_type answer;
  if (auto* plain = socket.plain_stream())
    ec = co_await websocket_handshake(*plain, request, answer);
  else
    ec = co_await websocket_handshake(*socket.secure_stream(), request, answer);
  if (attempt->aborted) co_return std::unexpected(failed);
  if (ec) {
    // The answer is filled in only when the relay declined the upgrade with a status of its own.
    if (ec == websocket::error::upgrade_declined) {
      // These statuses are kept apart from a plain failure so that the caller can react to them
      // differently.
      const unsigned status = answer.result_int();
      if (status == 401 || status == 403) co_return std::unexpected(RelayConnectFailure::refused);
      if (status == 429) co_return std::unexpected(RelayConnectFailure::throttled);
    }
    co_return std::unexpected(failed);
  }
  const auto header = answer[beast::http::field::sec_websocket_protocol];
  const auto chosen = trim(std::string_view(header.data(), header.size()));
  // The relay has to choose one of the two protocols offered. A missing header gives an empty text
  // and fails here, although the upgrade itself succeeded.
  if (chosen != "bravik.v1" && chosen != request.join) co_return std::unexpected(failed);
  co_return std::expected<void, RelayConnectFailure>{};
}

}  // namespace

beast::tcp_stream& RelaySocket::tcp() {
  return visit([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
}

void RelaySocket::read(beast::flat_buffer& buffer, Handler done) {
  // The buffer is used until done runs, so the caller has to keep it alive; the message is
  // appended to what it already holds.
  visit([&](auto& ws) { ws.async_read(buffer, std::move(done)); });
}

void RelaySocket::write_binary(std::string_view bytes, Handler done) {
  visit([&](auto& ws) {
    ws.binary(true);
    // The bytes are not copied: the caller keeps them unchanged until done runs, and Beast allows
    // one write at a time.
    ws.async_write(asio::buffer(bytes.data(), bytes.size()), std::move(done));
  });
}

void RelaySocket::ping(std::function<void(error_code)> done) {
  visit([&](auto& ws) { ws.async_ping({}, std::move(done)); });
}

void RelaySocket::close(uint16_t code, std::string_view reason, std::function<void(error_code)> done) {
  visit([&](auto& ws) {
    // A close frame carries at most 125 bytes and the code takes 2, which leaves 123; a reason of
    // 130 bytes loses its last 7.
    ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), boost::string_view(reason.data(), std::min<std::size_t>(reason.size(), 123))), std::move(done));
  });
}

void RelaySocket::abort() {
  error_code ec;
  // Drops the connection without a websocket or TLS goodbye, and pending operations finish with an
  // error. The result is ignored, so closing twice does no harm.
  tcp().socket().close(ec);
}

std::expected<std::shared_ptr<ssl::context>, std::string> make_relay_tls_config(std::span<const std::string_view> roots) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return std::unexpected(std::string("could not set the TLS versions"));
  // Only the given roots: no default paths, no system bundle.
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected(std::string("could not make a certificate store"));
  for (const auto der : roots) {
    // d2i_X509 moves this pointer past what it read, so each root gets a fresh one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;  // a table entry OpenSSL cannot read trusts nothing
    X509_STORE_add_cert(store, cert);
    // The store took its own reference, so this one has to be released.
    X509_free(cert);
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
  // Without this the client would accept any certificate, and neither the roots nor the name from
  // set_server_name would count. If no root could be read, every handshake fails.
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

// The room is inserted without escaping; open checks its characters before calling this.
std::string relay_room_target(std::string_view room) { return "/v1/room/" + std::string(room) + "?role=pc"; }

std::shared_ptr<AbortableTask> connect_relay_socket(asio::any_io_executor executor, RelayAddress address,
                                                    std::shared_ptr<const RelaySecrets> secrets, RelayConnected done,
                                                    std::span<const std::string_view> roots) {
  // The streams are built on this strand too, so a socket that was handed over stays bound to it.
  auto attempt = std::make_shared<Attempt>(asio::make_strand(executor));
  std::shared_ptr<ssl::context> tls;
  if (address.secure) {
    auto config = make_relay_tls_config(roots);
    if (!config) {
      // Posted so that the callback runs on the strand, as in the other cases, and not inside this
      // call.
      asio::post(attempt->strand, [done = std::move(done)] { done(std::unexpected(RelayConnectFailure::failed)); });
      return attempt;
    }
    tls = *config;
  }
  asio::co_spawn(
      attempt->strand,
      [attempt, address = std::move(address), secrets = std::move(secrets), done = std::move(done),
       tls = std::move(tls)]() -> asio::awaitable<void> {
        if (tls)
          attempt->socket.emplace(std::make_unique<RelaySocket::Secure>(attempt->strand, *tls), tls);
        else
          attempt->socket.emplace(std::make_unique<RelaySocket::Plain>(attempt->strand));
        // An abort handled before the socket existed found nothing to close, so the flag is its
        // only trace.
        if (attempt->aborted) co_return;
        auto result = co_await open(attempt, address, *secrets);
        // After an abort the callback is not called; the abort handler has already closed the
        // socket.
        if (attempt->aborted) co_return;
        if (!result) {
          // Closed and dropped before the callback, so nothing of this attempt is open if the
          // callback starts another.
          attempt->socket->abort();
          attempt->socket.reset();
          done(std::unexpected(result.error()));
          co_return;
        }
        // Moved out and the slot emptied before the callback, so a late abort of this attempt
        // cannot close a socket that now belongs to the caller.
        RelaySocket socket = std::move(*attempt->socket);
        attempt->socket.reset();
        done(std::move(socket));
      },
      asio::detached);
  return attempt;
}
