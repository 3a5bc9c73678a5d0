/*
 * Protects the traffic between computer and phone across the relay, starting from one shared relay
 * key. relay_handshake checks the phone's proof and derives a key for each direction; sealing and
 * opening then use the resulting RelayKeys and advance its counters. That state must not be copied
 * and used twice, because a repeated send counter would repeat a GCM nonce under the same key. Bad
 * input from the other end comes back as an error, while a failing crypto library or a misused
 * call aborts the process.
 */
#include "app/phone_link/relay_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Enters both the key derivation and the authenticated data of each frame, so a change here breaks
// compatibility with phones that use the old text.
constexpr std::string_view kLabel = "bravik-relay/v1";
constexpr uint8_t kVersion = 1;
constexpr uint8_t kTypeInit = 1;
constexpr uint8_t kTypeAccept = 2;
constexpr uint8_t kTypeData = 3;
// One byte of version, one of type and eight of sequence number. Handshake messages have the same
// layout with the eight bytes at zero.
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kTagSize = 16;
// Plaintext is padded to a multiple of this, so a frame's size shows the payload length only in
// steps of 128 bytes.
constexpr std::size_t kBlock = 128;

// Failures no relay or phone input can cause: a broken crypto library or a programming error.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

void wipe(std::string& bytes) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be released.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// A string whose bytes are wiped when it goes.
struct WipedString {
  std::string bytes;
  ~WipedString() { wipe(bytes); }
};

// "bravik-relay/v1 <purpose>"
std::string hkdf_info(std::string_view purpose) {
  std::string info;
  info.reserve(kLabel.size() + 1 + purpose.size());
  info.append(kLabel);
  info.push_back(' ');
  info.append(purpose);
  return info;
}

void put_u64(std::string& out, uint64_t v) {
  // Most significant byte first: 258 is written as six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
uint64_t get_u64(std::string_view in) {
  uint64_t v = 0;
  // The caller must supply at least eight bytes. Without the cast, a byte such as 0xff could be
  // sign-extended and overwrite the higher bits of v.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// The parts are fed one after another with no separator or length between them, so both ends must
// use the same parts in the same order.
std::string hmac_sha256(const RelayKey& key, std::initializer_list<std::string_view> parts) {
  using Mac = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
  using Ctx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
  Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  if (!mac) fatal("HMAC-SHA256 is available");
  Ctx ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  // A writable array, since the parameter constructor takes a char*; the length 0 passed with it
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), 32, params) != 1) fatal("HMAC-SHA256 is available");
  for (auto part : parts) {
    if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1)
      fatal("HMAC-SHA256 is available");
  }
  std::string out(32, '\0');
  std::size_t length = 0;
  if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, out.size()) != 1 || length != 32)
    fatal("HMAC-SHA256 is available");
  return out;
}

std::string frame_header(uint64_t sequence) {
  std::string header;
  header.reserve(kHeaderSize);
  header.push_back(static_cast<char>(kVersion));
  header.push_back(static_cast<char>(kTypeData));
  put_u64(header, sequence);
  return header;
}

// Byte 0 is the direction, bytes 1 to 3 stay zero and bytes 4 to 11 hold the sequence number. For
// sequence 258, bytes 10 and 11 are 1 and 2. A nonce must not repeat under one key, so the
// uniqueness rests on the send counter.
std::array<unsigned char, 12> gcm_nonce(uint8_t direction, uint64_t sequence) {
  std::array<unsigned char, 12> nonce{};
  nonce[0] = direction;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>((sequence >> (56 - 8 * i)) & 0xff);
  return nonce;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx gcm_context(const RelayKey& key, const std::array<unsigned char, 12>& nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) fatal("AES-GCM sealing cannot fail for a valid key and nonce");
  // The default GCM nonce length is 12 bytes, the length used here.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
    fatal("AES-GCM sealing cannot fail for a valid key and nonce");
  return ctx;
}

void add_aad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  int out = 0;
  // A null output buffer marks these bytes as authenticated but not encrypted. They have to be
  // supplied before any payload data.
  if (EVP_CipherUpdate(ctx, nullptr, &out, reinterpret_cast<const unsigned char*>(aad.data()),
                       static_cast<int>(aad.size())) != 1)
    fatal("AES-GCM sealing cannot fail for a valid key and nonce");
}

}  // namespace

RelayKey::RelayKey(std::string_view bytes) {
  // A wrong size aborts, so a key that comes from decoded text must be measured before it gets
  // here.
  if (bytes.size() != bytes_.size()) fatal("a 32-byte key");
  for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<unsigned char>(bytes[i]);
}

RelayKey& RelayKey::operator=(const RelayKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

RelayKey::~RelayKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length) {
  using Kdf = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
  using Ctx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
  // HKDF yields at most 255 hash blocks, which for SHA-256 is 8160 bytes.
  if (length == 0 || length > 255 * 32) fatal("HKDF fill");
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) fatal("HKDF fill");
  Ctx ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) fatal("HKDF fill");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. n counts the entries because the salt may
  // be left out.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // An empty salt means HashLen zero bytes (RFC 5869 2.2); OpenSSL does the same without one.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1)
    fatal("HKDF fill");
  return out;
}

// Each purpose gives a key of its own, so handing out the "join" key reveals neither the relay key
// nor the "auth" key. The intermediate string is wiped on return.
RelayKey relay_derive(const RelayKey& relay_key, std::string_view purpose) {
  WipedString out{hkdf_sha256(relay_key.view(), {}, hkdf_info(purpose), 32)};
  return RelayKey(out.bytes);
}

// The 32 derived bytes become 43 characters: 40 for the first 30 bytes and 3 for the last two.
std::string relay_join_proof(const RelayKey& relay_key) {
  const RelayKey join = relay_derive(relay_key, "join");
  return base64url_nopad(join.view());
}

// A failing random source is returned rather than fatal, so the caller can give up the one
// handshake. Sixteen bytes is the size relay_handshake insists on.
std::expected<std::string, std::string> relay_nonce() {
  std::string nonce(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
    return std::unexpected(std::string("no secure random source"));
  return nonce;
}

std::expected<RelayKeys, RelayHandshakeError> relay_handshake(const RelayKey& relay_key, std::string_view room_context,
                                                              std::string_view init, std::string_view computer_nonce) {
  // The size is tested first, so the fixed offsets below stay inside the message: nonce at 10 to
  // 25, proof at 26 to 57.
  if (init.size() != kRelayHandshakeSize || static_cast<uint8_t>(init[0]) != kVersion ||
      static_cast<uint8_t>(init[1]) != kTypeInit)
    return std::unexpected(RelayHandshakeError::malformed);
  for (std::size_t i = 2; i < 10; ++i)
    if (init[i] != 0) return std::unexpected(RelayHandshakeError::malformed);
  // This nonce is supplied by the computer itself, so a wrong size is a programming error and not
  // a malformed message.
  if (computer_nonce.size() != 16) fatal("a 16-byte computer nonce");

  const std::string_view phone_nonce = init.substr(10, 16);
  const RelayKey auth = relay_derive(relay_key, "auth");
  // The word "init" separates this proof from the "accept" one, so neither can stand in for the
  // other. The room context ties it to one room.
  const std::string expected_proof = hmac_sha256(auth, {"init", room_context, phone_nonce});
  // CRYPTO_memcmp takes the same time wherever the bytes differ. No session key is derived before
  // the proof matches.
  if (CRYPTO_memcmp(expected_proof.data(), init.data() + 26, 32) != 0)
    return std::unexpected(RelayHandshakeError::bad_proof);

  RelayKeys keys;
  keys.accept_message.reserve(kRelayHandshakeSize);
  keys.accept_message.push_back(static_cast<char>(kVersion));
  keys.accept_message.push_back(static_cast<char>(kTypeAccept));
  keys.accept_message.append(8, '\0');
  keys.accept_message.append(computer_nonce);
  // Covers both nonces, so the phone can tell that the reply belongs to its own init and comes
  // from a holder of the relay key.
  keys.accept_message += hmac_sha256(auth, {"accept", room_context, phone_nonce, computer_nonce});

  // Phone nonce first, then the computer's; the other end needs the same order. Fresh nonces give
  // each handshake new session keys although the relay key stays the same.
  const std::string salt = std::string(phone_nonce) + std::string(computer_nonce);
  WipedString material{hkdf_sha256(relay_key.view(), salt, hkdf_info("session"), 64)};
  // The first half opens what the phone sends and the second half seals what goes to it, so the
  // phone must use the halves the other way round.
  keys.receive_key = RelayKey(std::string_view(material.bytes).substr(0, 32));
  keys.send_key = RelayKey(std::string_view(material.bytes).substr(32, 32));
  keys.room_context = std::string(room_context);
  return keys;
}

// Binds a frame to its room, direction and header. Moving it to another room, sending it back or
// altering its sequence number makes authentication fail.
std::string relay_frame_aad(std::string_view room_context, uint8_t direction, std::string_view header) {
  std::string aad;
  aad.reserve(kLabel.size() + room_context.size() + 1 + header.size());
  aad.append(kLabel);
  aad.append(room_context);
  aad.push_back(static_cast<char>(direction));
  aad.append(header);
  return aad;
}

// The three checks come before any change, so a refused payload uses up no sequence number and
// leaves the session usable.
std::expected<std::string, std::string> seal_relay_frame_as(RelayKeys& keys, std::string_view payload,
                                                            uint8_t direction) {
  if (keys.failed) return std::unexpected(std::string("the session has failed"));
  if (payload.size() > kRelayMaxPayload) return std::unexpected(std::string("the payload is too long"));
  if (keys.send_exhausted) return std::unexpected(std::string("the sequence numbers are used up"));

  // Rounds the 4-byte length plus the payload up to whole blocks: payloads of 0 and 124 bytes give
  // 128, and 125 bytes give 256.
  const std::size_t padded = (4 + payload.size() + kBlock - 1) / kBlock * kBlock;
  std::string frame = frame_header(keys.send_counter);
  // The zero fill also provides the padding, which the receiving side requires to be zero.
  frame.resize(kHeaderSize + padded + kTagSize, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(frame.data()) + kHeaderSize;
  const auto length = static_cast<uint32_t>(payload.size());
  plain[0] = static_cast<unsigned char>(length >> 24);
  plain[1] = static_cast<unsigned char>(length >> 16);
  plain[2] = static_cast<unsigned char>(length >> 8);
  plain[3] = static_cast<unsigned char>(length);
  std::copy(payload.begin(), payload.end(), plain + 4);

  // Sealed in place: the padded plaintext becomes the ciphertext in the frame's own buffer.
  auto ctx = gcm_context(keys.send_key, gcm_nonce(direction, keys.send_counter), true);
  add_aad(ctx.get(), relay_frame_aad(keys.room_context, direction, std::string_view(frame).substr(0, kHeaderSize)));
  int out = 0;
  int tail = 0;
  // The tag exists only after the final call and is written directly behind the ciphertext. GCM
  // keeps the length, so the ciphertext fills exactly the padded bytes.
  if (EVP_EncryptUpdate(ctx.get(), plain, &out, plain, static_cast<int>(padded)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), plain + out, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, plain + padded) != 1)
    fatal("AES-GCM sealing cannot fail for a valid key and nonce");

  // The last sequence number is used once; then the flag stops further sealing instead of letting
  // the counter run past it.
  if (keys.send_counter == kRelayLastSequence)
    keys.send_exhausted = true;
  else
    ++keys.send_counter;
  return frame;
}

std::expected<std::string, std::string> open_relay_frame_as(RelayKeys& keys, std::string_view frame,
                                                            uint8_t direction) {
  // Any refusal is final: failed makes every later seal and open on these keys return an error.
  auto refuse = [&keys](const char* why) {
    keys.failed = true;
    return std::unexpected(std::string(why));
  };
  if (keys.failed) return refuse("the session has failed");
  // The lower bound keeps the header reads in range and stops the subtraction for body from
  // wrapping below zero.
  if (frame.size() < kHeaderSize + kTagSize || frame.size() > kRelayMaxFrame) return refuse("bad frame size");
  if (static_cast<uint8_t>(frame[0]) != kVersion || static_cast<uint8_t>(frame[1]) != kTypeData)
    return refuse("not a data frame");
  const uint64_t sequence = get_u64(frame.substr(2, 8));
  // Only the exact next number is accepted, so a repeated, missing or reordered frame ends the
  // session.
  if (sequence != keys.receive_counter || sequence > kRelayLastSequence) return refuse("out of sequence");

  const std::size_t body = frame.size() - kHeaderSize - kTagSize;
  // Decryption works in this copy, which is wiped on every return, including the refusals.
  WipedString plain{std::string(frame.substr(kHeaderSize, body))};
  auto* bytes = reinterpret_cast<unsigned char*>(plain.bytes.data());
  auto ctx = gcm_context(keys.receive_key, gcm_nonce(direction, sequence), false);
  add_aad(ctx.get(), relay_frame_aad(keys.room_context, direction, frame.substr(0, kHeaderSize)));
  int out = 0;
  int tail = 0;
  std::array<unsigned char, kTagSize> tag{};
  std::copy(frame.end() - kTagSize, frame.end(), tag.begin());
  // The tag must be set before the final call, whose result decides whether the frame is genuine.
  // The decrypted bytes are not interpreted until it has succeeded.
  if (EVP_DecryptUpdate(ctx.get(), bytes, &out, bytes, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes + out, &tail) != 1)
    return refuse("the frame does not authenticate");

  // Also guarantees that the four length bytes read next exist.
  if (body < kBlock || body % kBlock != 0) return refuse("bad padding");
  // Each byte is widened to 32 unsigned bits first; shifting a promoted signed int by 24 could
  // overflow.
  const uint32_t length = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                          uint32_t{bytes[3]};
  // A 128-byte body holds at most 124 payload bytes, so a stated length of 125 is refused.
  if (length > kRelayMaxPayload || 4 + std::size_t{length} > body) return refuse("bad payload length");
  for (std::size_t i = 4 + length; i < body; ++i)
    if (bytes[i] != 0) return refuse("bad padding");

  std::string payload = plain.bytes.substr(4, length);
  // Advances only after a frame has passed every check, in step with the sender's counter.
  ++keys.receive_counter;
  return payload;
}

// The computer's end of the session: it seals towards the phone here and opens frames addressed to
// the computer below. The direction enters both nonce and authenticated data, so sender and
// receiver must name the same one.
std::expected<std::string, std::string> seal_relay_frame(RelayKeys& keys, std::string_view payload) {
  return seal_relay_frame_as(keys, payload, kRelayToPhone);
}

std::expected<std::string, std::string> open_relay_frame(RelayKeys& keys, std::string_view frame) {
  return open_relay_frame_as(keys, frame, kRelayToComputer);
}

std::string base64url_nopad(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing low bits are zero: the byte 0xff gives the values 63 and 48, written "_w".
    const uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v =
        (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) | (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single leftover character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned value; only the lowest ones, counted by bits,
    // still matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "_w", the 12 bits 4080 give the byte 255 and leave four zero bits. "_x" would leave a 1
    // and is refused below.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over in the last character must be zero (one spelling per byte string).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
