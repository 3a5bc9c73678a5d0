#pragma once
// The websocket from this computer into its room on the relay server: TCP (names resolved off the
// runtime's threads, Nagle off), TLS for wss:// addresses trusting only the built-in roots, and
// the opening handshake carrying the access key as a bearer token and the join proof as an offered
// subprotocol. The room protocol, keep-alive and reconnection belong to the relay session.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/phone_link/relay_crypto.h"
#include "app/phone_link/relay_roots.h"
#include "app/phone_link/server.h"

// A relay address as the address check left it: host as written ("[::1]" keeps its brackets),
// port never 0 (the scheme's default filled in), secure for "wss://".
struct RelayAddress {
  std::string host;
  uint16_t port = 0;
  bool secure = false;
};

// refused: HTTP 401 or 403; throttled: HTTP 429; failed: everything else.
enum class RelayConnectFailure : uint8_t { refused, failed, throttled };

// The largest incoming websocket message and frame.
inline constexpr std::size_t kRelayReadLimit = 67024;
// How long the end of a websocket waits for the relay: once a close was sent (the websocket layer
// sends one by itself when the relay's frame breaks the protocol, or to answer the relay's close),
// the relay has this long to end the TCP connection, else the socket is closed without it.
inline constexpr std::chrono::seconds kRelayCloseTimeout{5};

// The TCP stream under the relay's websocket, a type of its own only so that the websocket layer
// finds the teardowns below instead of the library's, which wait for the relay to end the
// connection without any time limit (and a relay that breaks the protocol may never end it).
class RelayTcpStream : public boost::beast::tcp_stream {
 public:
  using boost::beast::tcp_stream::tcp_stream;
};

// The websocket layer's end of a plain connection: what the relay still sends is read and dropped
// until it ends the connection or kRelayCloseTimeout passes, then the socket is closed.
struct RelayDrain {
  RelayTcpStream& stream;
  std::unique_ptr<std::array<char, 2048>> buffer = std::make_unique<std::array<char, 2048>>();
  bool started = false;
  template <class Self>
  void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t = 0) {
    if (!started) {
      started = true;
      stream.expires_after(kRelayCloseTimeout);
    } else if (ec) {
      if (ec == boost::asio::error::eof) ec = {};
      boost::beast::error_code ignored;
      stream.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
      stream.close();
      return self.complete(ec);
    }
    stream.async_read_some(boost::asio::buffer(*buffer), std::move(self));
  }
};
template <class Handler>
auto async_teardown(boost::beast::role_type, RelayTcpStream& stream, Handler&& handler) {
  return boost::asio::async_compose<Handler, void(boost::beast::error_code)>(RelayDrain{stream}, handler, stream);
}

// The same over TLS: the TLS layer's own close, within kRelayCloseTimeout.
template <class Handler>
auto async_teardown(boost::beast::role_type, boost::beast::ssl_stream<RelayTcpStream>& stream, Handler&& handler) {
  boost::beast::get_lowest_layer(stream).expires_after(kRelayCloseTimeout);
  return stream.async_shutdown(std::forward<Handler>(handler));
}

// An open websocket to the relay, plain or in TLS. Its operations run on the strand it was
// connected on; callbacks come there too.
class RelaySocket {
 public:
  using Plain = boost::beast::websocket::stream<RelayTcpStream>;
  using Secure = boost::beast::websocket::stream<boost::beast::ssl_stream<RelayTcpStream>>;
  using Handler = std::function<void(boost::beast::error_code, std::size_t)>;

  RelaySocket(std::unique_ptr<Plain> plain) : ws_(std::move(plain)) {}
  RelaySocket(std::unique_ptr<Secure> secure, std::shared_ptr<boost::asio::ssl::context> tls)
      : ws_(std::move(secure)), tls_(std::move(tls)) {}

  bool secure() const { return std::holds_alternative<std::unique_ptr<Secure>>(ws_); }
  // The stream of either kind; null when it is of the other.
  Plain* plain_stream() { return secure() ? nullptr : std::get<0>(ws_).get(); }
  Secure* secure_stream() { return secure() ? std::get<1>(ws_).get() : nullptr; }
  // The stream itself, for what the operations below do not cover.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, ws_);
  }
  boost::beast::tcp_stream& tcp();

  // One whole message into buffer (text or binary).
  void read(boost::beast::flat_buffer& buffer, Handler done);
  // One binary message; bytes must live until done.
  void write_binary(std::string_view bytes, Handler done);
  void ping(std::function<void(boost::beast::error_code)> done);
  void close(uint16_t code, std::string_view reason, std::function<void(boost::beast::error_code)> done);
  // Closes the TCP socket at once; pending operations end with an error.
  void abort();

 private:
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> ws_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // outlives the TLS stream that uses it
};

// The TLS client configuration of one attempt: TLS 1.3 and 1.2, peer verification against `roots`
// (DER) only, no client certificate, no ALPN. Error: the TLS layer's text.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_relay_tls_config(
    std::span<const std::string_view> roots);

// The path and query of the room: "/v1/room/<room>?role=pc".
std::string relay_room_target(std::string_view room);

using RelayConnected = std::function<void(std::expected<RelaySocket, RelayConnectFailure>)>;

// Opens the websocket on a new strand of `executor` and calls `done` once with the result.
// Aborting the returned task at any point closes the socket; `done` is then not called.
// `roots` replaces the built-in roots (tests).
std::shared_ptr<AbortableTask> connect_relay_socket(boost::asio::any_io_executor executor, RelayAddress address,
                                                    std::shared_ptr<const RelaySecrets> secrets, RelayConnected done,
                                                    std::span<const std::string_view> roots = builtin_relay_roots());
