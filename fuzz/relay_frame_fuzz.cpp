// The relay's binary messages as the relay session takes them: a phone's init (a 58-byte
// handshake) or a sealed frame of the phone protocol. The input is a run of records — a kind byte,
// a two-byte length, the bytes — each one of:
//   0  raw bytes from the relay, an init when its second byte is 1, a frame otherwise;
//   1  a good init from a phone with that nonce (a new session, as a phone that joins again);
//   2  that payload sealed by the phone: our side opens exactly it, and seals it back to the phone;
//   3  that payload sealed by the phone, then changed at one byte (its first two bytes say where
//      and how): our side refuses it and the session ends, as a frame that fails to open ends it
//      in the relay session; an empty payload is sent unchanged.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/phone_link/relay_crypto.h"

namespace {

const std::string kRoom = "AAECAwQFBgcICQoLDA0ODw";

const RelayKey& relay_key() {
  static const RelayKey key(std::string(32, '\x07'));
  return key;
}

std::string phone_init(std::string_view nonce_bytes) {
  std::string nonce(nonce_bytes.substr(0, 16));
  nonce.resize(16, 'p');
  const RelayKey auth = relay_derive(relay_key(), "auth");
  const std::string message = "init" + kRoom + nonce;
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), auth.data(), 32, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  return std::string("\x01\x01", 2) + std::string(8, '\0') + nonce + std::string(reinterpret_cast<char*>(mac), 32);
}

// Our end of a session and the phone's (directions swapped).
struct Session {
  RelayKeys ours;
  RelayKeys phone;
};

std::optional<Session> handshake(std::string_view init) {
  auto keys = relay_handshake(relay_key(), kRoom, init, std::string(16, 'c'));
  if (!keys) return std::nullopt;
  if (keys->accept_message.size() != kRelayHandshakeSize) __builtin_trap();
  RelayKeys phone = *keys;
  std::swap(phone.send_key, phone.receive_key);
  phone.send_direction = kRelayToComputer;
  return Session{std::move(*keys), std::move(phone)};
}

void from_relay(std::optional<Session>& session, std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[1]) == 1) {
    if (auto opened = handshake(bytes)) session = std::move(opened);
    return;
  }
  if (!session) return;
  if (!open_relay_frame(session->ours, bytes)) session.reset();
}

void sealed_by_phone(std::optional<Session>& session, std::string_view payload, bool change) {
  if (!session) return;
  // The payload's first bytes say where and how; an empty one is left as it is.
  const bool changed = change && !payload.empty();
  auto frame = seal_relay_frame_as(session->phone, payload, kRelayToComputer);
  if (!frame) {
    if (payload.size() <= kRelayMaxPayload) __builtin_trap();
    return;
  }
  if (changed) {
    const size_t at = static_cast<uint8_t>(payload[0]) * 257u % frame->size();
    (*frame)[at] = static_cast<char>((*frame)[at] ^ (payload.size() > 1 && payload[1] ? payload[1] : 1));
  }
  auto opened = open_relay_frame(session->ours, *frame);
  if (changed) {
    if (opened) __builtin_trap();
    session.reset();
    return;
  }
  if (!opened || *opened != payload) __builtin_trap();
  auto back = seal_relay_frame(session->ours, *opened);
  if (!back) __builtin_trap();
  auto read = open_relay_frame_as(session->phone, *back, kRelayToPhone);
  if (!read || *read != payload) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Session> session;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at] % 4;
    const size_t length = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    const std::string_view bytes(reinterpret_cast<const char*>(data + at + 3), length);
    at += 3 + length;
    switch (kind) {
      case 0: from_relay(session, bytes); break;
      case 1: session = handshake(phone_init(bytes)); if (!session) __builtin_trap(); break;
      case 2: sealed_by_phone(session, bytes, false); break;
      default: sealed_by_phone(session, bytes, true); break;
    }
  }
  return 0;
}
