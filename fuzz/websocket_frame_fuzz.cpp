// The relay's side of the websocket as this computer's end reads it: the answer to the opening
// handshake (with its offered subprotocols, the message limit the relay connection sets, and the
// checks it makes of the answer), then any frames, arriving in pieces of a size the first byte
// picks, each whole message taken as the relay session takes it (an offline notice, an init, a
// frame) and a close frame's reason.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/phone_link/relay_session.h"
#include "app/phone_link/relay_socket.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kJoin = "bravik.join.3q2-7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The answer's head: a good upgrade with a chosen subprotocol, or the input's own head.
std::string answer_head(uint8_t pick, std::string_view request, std::string_view& rest) {
  const size_t key_at = request.find("Sec-WebSocket-Key: ");
  std::string key;
  if (key_at != std::string_view::npos) {
    const size_t begin = key_at + 19;
    key = std::string(request.substr(begin, request.find("\r\n", begin) - begin));
  }
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, key);
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n";
  // The input's own text up to the end of its head (or all of it).
  auto own_head = [&rest] {
    const size_t end = rest.find("\r\n\r\n");
    const size_t length = end == std::string_view::npos ? rest.size() : end + 4;
    std::string head(rest.substr(0, length));
    rest.remove_prefix(length);
    return head;
  };
  switch (pick % 4) {
    case 0: return upgrade + "Sec-WebSocket-Protocol: bravik.v1\r\n\r\n";
    case 1: return upgrade + "Sec-WebSocket-Protocol: " + std::string(kJoin) + "\r\n\r\n";
    case 2: return upgrade + own_head();
    default: return own_head();
  }
}

void take_message(std::string_view bytes, bool text) {
  if (text) {
    (void)(bytes.find(kRelayOfflineMarker) != std::string_view::npos);
    return;
  }
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[1]) == 1) {
    RelayKey key(std::string(32, '\x07'));
    (void)relay_handshake(key, "AAECAwQFBgcICQoLDA0ODw", bytes, std::string(16, 'c'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  boost::asio::io_context io;
  beast::test::stream relay(io);
  websocket::stream<beast::test::stream> ws(io);
  ws.next_layer().connect(relay);
  ws.next_layer().read_size(1 + data[1] % 128 * 64);
  ws.read_message_max(kRelayReadLimit);
  const std::string offer = "bravik.v1, " + std::string(kJoin);
  ws.set_option(websocket::stream_base::decorator([offer](websocket::request_type& out) {
    out.set(beast::http::field::authorization, "Bearer AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    out.set(beast::http::field::sec_websocket_protocol, offer);
  }));

  websocket::response_type answer;
  beast::error_code handshake_ec = beast::http::error::end_of_stream;
  bool shaken = false;
  ws.async_handshake(answer, "relay.example:443", "/v1/rooms/AAECAwQFBgcICQoLDA0ODw", [&](beast::error_code ec) {
    handshake_ec = ec;
    shaken = true;
  });
  io.poll();
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto request = relay.str();
  const std::string head = answer_head(data[0], std::string_view(request.data(), request.size()), rest);
  ws.next_layer().append({head.data(), head.size()});
  ws.next_layer().append({rest.data(), rest.size()});
  ws.next_layer().close_remote();
  io.restart();
  io.run();
  if (!shaken) __builtin_trap();
  if (handshake_ec) {
    if (handshake_ec == websocket::error::upgrade_declined) (void)answer.result_int();
    return 0;
  }
  const auto header = answer[beast::http::field::sec_websocket_protocol];
  const std::string chosen = trimmed(std::string_view(header.data(), header.size()));
  if (chosen != "bravik.v1" && chosen != kJoin) return 0;

  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code read_ec;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      read_ec = ec;
      done = true;
    });
    io.restart();
    io.run();
    if (!done) __builtin_trap();
    if (read_ec) {
      if (read_ec == websocket::error::closed) (void)std::string(ws.reason().reason.c_str());
      break;
    }
    const std::string bytes = beast::buffers_to_string(buffer.data());
    if (bytes.size() > kRelayReadLimit) __builtin_trap();
    take_message(bytes, ws.got_text());
    buffer.consume(buffer.size());
  }
  return 0;
}
