#pragma once
// End-to-end encryption between the computer and a phone through the relay: key derivation from
// the 32-byte relay key, the two-message handshake (the phone's init, our accept), the session keys
// that come out of it and the sealed data frames that carry the phone protocol both ways. Every
// frame carries a sequence number; a repeated, skipped or reordered one is refused, and so is any
// frame after a refusal.
//
// Byte strings are std::string. Key material (the relay key, derived keys, decrypted buffers) is
// overwritten with zeros when released. All functions are pure except a RelayKeys' counters and
// flags, which only its relay session touches.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// 32 bytes of key material, wiped when released (also every copy).
class RelayKey {
 public:
  RelayKey() { bytes_.fill(0); }
  explicit RelayKey(std::string_view bytes);  // exactly 32 bytes, else a programming error
  RelayKey(const RelayKey& other) : bytes_(other.bytes_) {}
  RelayKey& operator=(const RelayKey& other);
  ~RelayKey();
  const unsigned char* data() const { return bytes_.data(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  friend bool operator==(const RelayKey& a, const RelayKey& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<unsigned char, 32> bytes_;
};

// What the credential store holds for the relay, loaded once per relay client and shared
// read-only with the websocket connection.
struct RelaySecrets {
  std::string room;    // 22 base64url characters (16 random bytes)
  std::string access;  // 43 base64url characters (32 bytes): the user's access key
  RelayKey key;        // the relay key, root of every derived key
};

inline constexpr uint8_t kRelayToComputer = 1;  // direction byte of the phone's frames
inline constexpr uint8_t kRelayToPhone = 2;     // direction byte of ours
inline constexpr std::size_t kRelayHandshakeSize = 58;
inline constexpr std::size_t kRelayMaxPayload = 65536;
inline constexpr std::size_t kRelayMaxFrame = 66000;
inline constexpr uint64_t kRelayLastSequence = 4294967295ull;

// RFC 5869 extract and expand. Salt may be empty. A length HKDF refuses (over 8160) is a
// programming error and ends the process.
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length);

// HKDF with an empty salt and the info "bravik-relay/v1 <purpose>" ("auth" or "join").
RelayKey relay_derive(const RelayKey& relay_key, std::string_view purpose);

// The join proof the relay server checks: base64url of relay_derive(key, "join"), 43 characters.
std::string relay_join_proof(const RelayKey& relay_key);

// 16 bytes from the system's secure random source. Error: "no secure random source".
std::expected<std::string, std::string> relay_nonce();

// The session state of one phone after a successful handshake.
struct RelayKeys {
  std::string accept_message;  // 58 bytes, sent once to the phone
  std::string room_context;    // the room text's bytes
  RelayKey send_key;           // computer to phone
  RelayKey receive_key;        // phone to computer
  uint64_t send_counter = 0;
  uint64_t receive_counter = 0;
  uint8_t send_direction = kRelayToPhone;
  bool send_exhausted = false;  // frame number 4,294,967,295 was sent
  bool failed = false;          // a received frame was refused
};

enum class RelayHandshakeError : uint8_t { malformed, bad_proof };

// Checks the phone's 58-byte init (version 1, type 1, zero reserved bytes, proof under the auth key
// over "init", room, phone nonce) and builds the accept and the session keys.
std::expected<RelayKeys, RelayHandshakeError> relay_handshake(const RelayKey& relay_key, std::string_view room_context,
                                                              std::string_view init, std::string_view computer_nonce);

// "bravik-relay/v1", the room context, the direction byte and the 10-byte frame header.
std::string relay_frame_aad(std::string_view room_context, uint8_t direction, std::string_view header);

// Seals a payload of at most 65,536 bytes into a frame of ours (direction 2). Refused (error text)
// after a refused frame, past the last sequence number, or for a too-long payload.
std::expected<std::string, std::string> seal_relay_frame(RelayKeys& keys, std::string_view payload);
// Opens the phone's next frame (direction 1). Every refusal sets keys.failed and returns its
// reason; the payload is returned otherwise.
std::expected<std::string, std::string> open_relay_frame(RelayKeys& keys, std::string_view frame);

// The same two operations for a given direction: what the phone side does with its own keys
// (tests and benchmarks play the phone with them).
std::expected<std::string, std::string> seal_relay_frame_as(RelayKeys& keys, std::string_view payload,
                                                            uint8_t direction);
std::expected<std::string, std::string> open_relay_frame_as(RelayKeys& keys, std::string_view frame,
                                                            uint8_t direction);

// RFC 4648 section 5 without padding (16 bytes give 22 characters, 32 give 43).
std::string base64url_nopad(std::string_view bytes);
// The inverse: only A-Z a-z 0-9 - _, no padding, a length that is not 1 modulo 4, and zero unused
// bits in the last character; nothing otherwise.
std::optional<std::string> base64url_decode(std::string_view text);
