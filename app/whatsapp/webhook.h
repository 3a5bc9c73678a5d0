#pragma once
// The loopback webhook listener: the gateway POSTs every new or sent message to
// http://127.0.0.1:<port>/whatsapp with an HMAC-SHA256 signature of the body. A small HTTP/1.1
// server on Boost.Beast's request parser: loopback peers only, at most 64 connections served at
// once, one request per connection, 2 s for its head and 10 s and about 1 MB for the whole request,
// the signature checked over its whole length, an empty reply at once, and the accepted body handed
// to the intake as a task of its own. Nothing here logs.
//
// Any local process can connect, so none may keep the gateway out: the listener always accepts
// (up to 256 connections open, those that have sent nothing yet holding only their socket), and a
// connection whose bytes arrive while 64 are being read takes the place of the one that has gone
// longest without a byte. The gateway sends its whole request at once, so its connection is never
// that one, however many others hold their places.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/whatsapp/prefs.h"

namespace asio = boost::asio;

inline constexpr size_t kWebhookReadArea = 65'536;
inline constexpr size_t kWebhookHeaderLimit = 16'384;
inline constexpr size_t kWebhookBodyLimit = 1'000'000;
inline constexpr std::chrono::seconds kWebhookDeadline{10};
// The request line and headers must have arrived this soon after the connection was accepted.
inline constexpr std::chrono::seconds kWebhookHeadDeadline{2};
// Connections read at once: each may hold a request of up to the limits above, so this bounds the
// memory a flood of local connections can take.
inline constexpr size_t kWebhookConnectionCap = 64;
// Connections open at once, read or still silent (a silent one holds its socket and no buffer).
inline constexpr size_t kWebhookConnectionLimit = 256;
inline constexpr int kWebhookBacklog = 128;

// What every connection of one listener shares; never changed once the listener runs.
struct WebhookContext {
  std::string secret;  // its UTF-8 bytes are the HMAC key as they stand
  uint64_t generation = 0;
  GatewayKind gateway = GatewayKind::gowa;  // picks the signature header
};

struct WebhookRequest {
  std::string method;
  std::string target;                          // as sent, query included
  std::map<std::string, std::string> headers;  // lower-case name -> trimmed value; the last line wins
  std::string body;                            // exactly Content-Length bytes
};

// The reading of the bytes received so far.
struct WebhookIncomplete {};
struct WebhookMalformed {};  // answered 400
using WebhookParse = std::variant<WebhookIncomplete, WebhookMalformed, WebhookRequest>;

// One request read as its bytes arrive, by Boost.Beast's HTTP/1.1 request parser. Refused: a
// header block over 16,384 bytes, a Content-Length that is no plain decimal or over 1,000,000 (a
// chunked body is held to the same limit), anything the parser finds malformed, a header that is
// not UTF-8, and a request the peer cut off. Header names are lowered; of two equal names the last
// wins; bytes beyond the request are ignored.
class WebhookReader {
 public:
  WebhookReader();
  ~WebhookReader();
  WebhookReader(const WebhookReader&) = delete;
  WebhookReader& operator=(const WebhookReader&) = delete;

  // The bytes read since the last call; the reading so far. After a request or a refusal, the
  // same answer again (a request only once: later calls give WebhookMalformed).
  WebhookParse feed(std::string_view bytes);
  // The peer closed its side: a request not complete by now is refused.
  WebhookParse end();
  // The request line and every header have been read.
  bool head_done() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// The reading of buffer as one piece (peer_closed: nothing more will come); WebhookReader's rules.
WebhookParse parse_webhook_request(std::string_view buffer, bool peer_closed);

// "POST" and a target of at least 9 bytes beginning with /whatsapp, else 404; then a non-empty
// secret, a header and the dialect's signature header "sha256=" + lower-case hex HMAC, compared
// over the whole length, else 401. On 200 the intake has been started with the body.
int verify_webhook(const WebhookContext& context, WebhookRequest request);

// "HTTP/1.1 <code> <reason>", Content-Length 0, Connection close.
std::string webhook_reply(int status);

// Only IPv4 127.0.0.0/8 and exactly IPv6 ::1.
bool is_loopback_peer(const asio::ip::address& address);

// What handles an accepted body; the program's is the intake of the conversation store. Tests and
// benchmarks may put their own in place (before any listener runs).
using WebhookIntake = void (*)(std::string body, uint64_t generation, GatewayKind gateway);
void set_webhook_intake(WebhookIntake intake);
// Each connection's deadline, from its acceptance to the end of its reply (10 s in the program).
void set_webhook_deadline(std::chrono::milliseconds deadline);
// From its acceptance to the end of its request's head (2 s in the program).
void set_webhook_head_deadline(std::chrono::milliseconds deadline);

// Connections read at once by listeners started from now on (kWebhookConnectionCap in the program).
void set_webhook_connection_cap(size_t cap);
// Connections open at once in listeners started from now on (kWebhookConnectionLimit in the
// program; never fewer than the cap).
void set_webhook_connection_limit(size_t limit);

// A TCP listener on 127.0.0.1 at port (0: any free port) with a backlog of 128, non-blocking,
// ready for start_webhook_listener; the error text when the port cannot be bound.
std::expected<asio::ip::tcp::acceptor, std::string> bind_webhook_port(asio::io_context& io, uint16_t port);

// The running accept loop. It accepts every connection as it comes. With the limit of connections
// open, a newcomer takes the place of the oldest that has sent nothing (or, when all have, of the
// one being read that has gone longest without a byte); a connection whose first bytes arrive
// while the cap is being read takes the place of the one read that has gone longest without a byte
// (bytes waiting unread in a socket count as delivered). A connection whose place goes is closed
// unanswered. When the last connection ends, the memory they held is handed back to the system.
// Aborting it closes the listener; connections already accepted run on to the end of their own
// deadline.
class WebhookListener {
 public:
  virtual ~WebhookListener() = default;
  virtual void abort() = 0;
  // After abort: waits at most limit for the port to be let go; true once it is.
  virtual bool wait_closed(std::chrono::milliseconds limit) = 0;
  virtual uint16_t port() const = 0;
};

// Runs the accept loop on the listener's io_context (the runtime's in the program).
std::shared_ptr<WebhookListener> start_webhook_listener(asio::ip::tcp::acceptor listener,
                                                        std::shared_ptr<const WebhookContext> context);
