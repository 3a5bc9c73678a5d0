// The relay's handshake and frames: RFC 5869 vectors, frame sizes, every refusal, and a phone
// written apart in Node that must agree with us on the keys and the frames both ways.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "app/phone_link/relay_crypto.h"
#include "tests/phone_link/relay/node_peer.h"

namespace {

// The handshake authenticates this text as it stands, not the 16 bytes it encodes.
const std::string kRoom = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes 0..15 in base64url
// A key of 32 equal bytes. Another fill gives a foreign key for the refusal cases.
RelayKey test_key(char fill = 7) { return RelayKey(std::string(32, fill)); }

// An init built here (our HKDF, OpenSSL's one-shot HMAC) for the table cases.
std::string make_init(const RelayKey& key, const std::string& room, const std::string& nonce) {
  // The init is proved with a key derived for that purpose, not with the relay key itself.
  const RelayKey auth = relay_derive(key, "auth");
  // The proof covers the room and the nonce but not the ten bytes in front of them, so a change in
  // those must be caught by a check of the format.
  const std::string message = "init" + room + nonce;
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), auth.data(), 32, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  // 2 + 8 + 16 + 32 = 58 bytes. The explicit lengths are needed because the text contains zero
  // bytes.
  return std::string("\x01\x01", 2) + std::string(8, '\0') + nonce + std::string(reinterpret_cast<char*>(mac), 32);
}

// Both ends of one session in this process: ours, and the phone's (directions swapped).
struct Pair {
  RelayKeys pc;
  RelayKeys phone;
};
// The handshake returns the computer's view. The phone's view is a copy with the two keys swapped
// and the direction reversed, so what one side seals the other can open. Fixed default nonces make
// the keys the same on each run.
Pair session_pair(const std::string& phone_nonce = std::string(16, 'p'), const std::string& pc_nonce = std::string(16, 'c')) {
  auto keys = relay_handshake(test_key(), kRoom, make_init(test_key(), kRoom, phone_nonce), pc_nonce);
  EXPECT_TRUE(keys.has_value());
  RelayKeys phone = *keys;
  std::swap(phone.send_key, phone.receive_key);
  phone.send_direction = kRelayToComputer;
  return {*keys, phone};
}

TEST(RelayCrypto, HkdfMatchesRfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info, okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233343536"
       "3738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919293949596"
       "9798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6"
       "e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const std::string okm = from_hex(c.okm);
    // The length asked for is that of the expected output: 42, 82 and 42 bytes. 82 bytes take
    // three rounds of a 32-byte hash, so the second case also checks the chaining of rounds, and
    // the third covers an empty salt and info.
    EXPECT_EQ(to_hex(hkdf_sha256(from_hex(c.ikm), from_hex(c.salt), from_hex(c.info), okm.size())), c.okm);
  }
}

TEST(RelayCrypto, Base64urlWithoutPadding) {
  EXPECT_EQ(base64url_nopad(""), "");
  EXPECT_EQ(base64url_nopad("f"), "Zg");
  EXPECT_EQ(base64url_nopad("fo"), "Zm8");
  EXPECT_EQ(base64url_nopad("foo"), "Zm9v");
  // These three bytes split into the values 62, 63, 62, 63, the two characters in which base64url
  // differs from plain base64.
  EXPECT_EQ(base64url_nopad("\xfb\xff\xbf"), "-_-_");
  // Without padding the length is the bit count divided by 6, rounded up: 128 bits give 22
  // characters and 256 bits give 43.
  EXPECT_EQ(base64url_nopad(std::string(16, '\0')).size(), 22u);
  EXPECT_EQ(base64url_nopad(std::string(32, '\xff')).size(), 43u);
  EXPECT_EQ(base64url_decode("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(base64url_decode(kRoom), from_hex("000102030405060708090a0b0c0d0e0f"));
  // Padding, other alphabets, a lone last character and non-zero unused bits are refused.
  for (const char* bad : {"Zg==", "+/+/", "Z", "Zh", "Zm 9v"}) {
    // "Zh" differs from the valid "Zg" only in bits that no byte uses. Refusing it leaves a single
    // accepted spelling for each value.
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(base64url_decode("Zm8"), "fo");
  EXPECT_FALSE(base64url_decode("Zm9").has_value());  // "fo" with a stray low bit
}

TEST(RelayCrypto, JoinProofIsTheBase64urlOfTheJoinKey) {
  // Spells out the derivation: no salt, and an info text that ends in the name of the purpose.
  // Changing that text changes each key derived with it.
  const std::string join = hkdf_sha256(test_key().view(), "", "bravik-relay/v1 join", 32);
  EXPECT_EQ(relay_derive(test_key(), "join").view(), join);
  EXPECT_EQ(relay_join_proof(test_key()), base64url_nopad(join));
  EXPECT_EQ(relay_join_proof(test_key()).size(), 43u);
  // The proof carries the join key itself, so the key that authenticates an init has to be a
  // different one.
  EXPECT_NE(relay_derive(test_key(), "auth").view(), join);
}

TEST(RelayCrypto, FramesArePaddedToBlocksOf128) {
  struct Case {
    std::size_t payload, frame;
  };
  // header 10 + padded plaintext + tag 16
  const Case cases[] = {{0, 154}, {124, 154}, {125, 282}, {252, 282}, {253, 410}, {65536, 65690}};
  for (const auto& c : cases) {
    // A new session for each size, so that no case depends on the counters left by the one before.
    auto [pc, phone] = session_pair();
    const std::string payload(c.payload, 'x');
    const auto frame = seal_relay_frame(pc, payload);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->size(), c.frame) << c.payload;
    EXPECT_EQ(open_relay_frame_as(phone, *frame, kRelayToPhone), payload) << c.payload;
  }
  auto [pc, phone] = session_pair();
  // One byte over the largest payload is refused when sealing, before a frame exists.
  EXPECT_FALSE(seal_relay_frame(pc, std::string(65537, 'x')).has_value());
}

TEST(RelayCrypto, CountersRunInStepBothWays) {
  auto [pc, phone] = session_pair();
  for (int i = 0; i < 3; ++i) {
    const auto up = seal_relay_frame_as(phone, "up " + std::to_string(i), kRelayToComputer);
    EXPECT_EQ(open_relay_frame(pc, *up), "up " + std::to_string(i));
    const auto down = seal_relay_frame(pc, "down " + std::to_string(i));
    EXPECT_EQ(open_relay_frame_as(phone, *down, kRelayToPhone), "down " + std::to_string(i));
  }
  // Each direction counts its own frames: three sent and three received leave both counters at 3,
  // not at 6.
  EXPECT_EQ(pc.send_counter, 3u);
  EXPECT_EQ(pc.receive_counter, 3u);
  // A frame sealed in our own direction does not open as the phone's.
  const auto own = seal_relay_frame(pc, "mirror");
  // The sequence number is the one expected here, since both counters stood at 3 when the frame
  // was sealed. What differs is the direction and its key.
  EXPECT_FALSE(open_relay_frame(pc, *own).has_value());
}

TEST(RelayCrypto, ReplayGapAndTamperingAreRefusedAndEndTheSession) {
  enum class Fault { replay, skip, header_byte, body_byte, tag_byte, short_frame, long_frame };
  struct Case {
    Fault fault;
    // Used by the header_byte fault only; the other faults ignore it.
    int byte;
  };
  std::vector<Case> cases{{Fault::replay, 0}, {Fault::skip, 0},    {Fault::body_byte, 0},
                          {Fault::tag_byte, 0}, {Fault::short_frame, 0}, {Fault::long_frame, 0}};
  // One case for each of the ten header bytes, so none of them can change unnoticed.
  for (int b = 0; b < 10; ++b) cases.push_back({Fault::header_byte, b});
  for (const auto& c : cases) {
    // A refusal ends the session for good, so each fault needs a new one.
    auto [pc, phone] = session_pair();
    const auto first = seal_relay_frame_as(phone, "first", kRelayToComputer);
    // A good frame goes first. It shows that the session works and moves the receive counter on,
    // which is what turns the first frame into a replay later.
    ASSERT_EQ(open_relay_frame(pc, *first), "first");
    std::string next = *seal_relay_frame_as(phone, "second", kRelayToComputer);
    switch (c.fault) {
      case Fault::replay: next = *first; break;
      // The second frame has been sealed but is never delivered, so the third arrives with a gap
      // before it.
      case Fault::skip: next = *seal_relay_frame_as(phone, "third", kRelayToComputer); break;
      case Fault::header_byte: next[c.byte] ^= 0x01; break;
      // Byte 40 lies behind the 10-byte header and well inside the first block of 128, so this
      // hits the encrypted part.
      case Fault::body_byte: next[40] ^= 0x80; break;
      case Fault::tag_byte: next.back() ^= 0x01; break;
      // 25 bytes are one less than the header and tag together, so there is no room for even an
      // empty ciphertext.
      case Fault::short_frame: next.resize(25); break;
      // Longer than 65,690 bytes, the size of the largest frame.
      case Fault::long_frame: next.resize(66001, '\0'); break;
    }
    EXPECT_FALSE(open_relay_frame(pc, next).has_value()) << static_cast<int>(c.fault) << " " << c.byte;
    EXPECT_TRUE(pc.failed);
    // Nothing is accepted or sent after a refusal, not even the frame that was due.
    const auto due = seal_relay_frame_as(phone, "late", kRelayToComputer);
    EXPECT_FALSE(open_relay_frame(pc, *due).has_value());
    EXPECT_FALSE(seal_relay_frame(pc, "reply").has_value());
  }
}

TEST(RelayCrypto, TheLastSequenceNumberExhaustsSending) {
  auto [pc, phone] = session_pair();
  // Jumps to the end of the range on both sides. The two counters must agree or the last frame
  // would be refused as a gap.
  pc.send_counter = kRelayLastSequence;
  phone.receive_counter = kRelayLastSequence;
  const auto last = seal_relay_frame(pc, "last");
  ASSERT_TRUE(last.has_value());
  // The last number may still be used; it is the frame after it that cannot be sealed.
  EXPECT_TRUE(pc.send_exhausted);
  EXPECT_EQ(open_relay_frame_as(phone, *last, kRelayToPhone), "last");
  EXPECT_FALSE(seal_relay_frame(pc, "one more").has_value());
  // A phone frame numbered 2^32 is refused even when the counter says so.
  auto [pc2, phone2] = session_pair();
  phone2.send_counter = kRelayLastSequence + 1;
  pc2.receive_counter = kRelayLastSequence + 1;
  EXPECT_FALSE(open_relay_frame(pc2, *seal_relay_frame_as(phone2, "x", kRelayToComputer)).has_value());
}

TEST(RelayCrypto, HandshakeRefusesMalformedAndForeignInits) {
  const std::string nonce(16, 'n');
  const std::string good = make_init(test_key(), kRoom, nonce);
  // The untouched init must pass, or the refusals below would prove nothing.
  ASSERT_TRUE(relay_handshake(test_key(), kRoom, good, std::string(16, 'c')).has_value());

  auto with_byte = [&](std::size_t at, char value) {
    std::string init = good;
    init[at] = value;
    return init;
  };
  // The first six cases break the format: the length, the two leading bytes, and the first and
  // last of the eight zero bytes. The others are well formed and fail on the proof: a changed
  // proof, a changed nonce, another key and another room. The proof does not cover the first ten
  // bytes, so only the format check can refuse a change there.
  const std::pair<std::string, RelayHandshakeError> cases[] = {
      {good.substr(0, 57), RelayHandshakeError::malformed},
      {good + "x", RelayHandshakeError::malformed},
      {with_byte(0, 2), RelayHandshakeError::malformed},
      {with_byte(1, 2), RelayHandshakeError::malformed},
      {with_byte(2, 1), RelayHandshakeError::malformed},
      {with_byte(9, 1), RelayHandshakeError::malformed},
      {with_byte(57, good[57] ^ 1), RelayHandshakeError::bad_proof},
      {with_byte(10, good[10] ^ 1), RelayHandshakeError::bad_proof},
      {make_init(test_key(8), kRoom, nonce), RelayHandshakeError::bad_proof},
      {make_init(test_key(), "BAECAwQFBgcICQoLDA0ODw", nonce), RelayHandshakeError::bad_proof},
  };
  for (const auto& [init, error] : cases) {
    const auto result = relay_handshake(test_key(), kRoom, init, std::string(16, 'c'));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
  }
}

TEST(RelayCrypto, EveryNonceGivesOtherSessionKeys) {
  const auto base = session_pair(std::string(16, 'p'), std::string(16, 'c')).pc;
  // Each variant changes one side's nonce only, so both sides are shown to contribute to the keys.
  const auto other_phone = session_pair(std::string(16, 'q'), std::string(16, 'c')).pc;
  const auto other_pc = session_pair(std::string(16, 'p'), std::string(16, 'd')).pc;
  for (const auto* keys : {&other_phone, &other_pc}) {
    EXPECT_NE(keys->send_key, base.send_key);
    EXPECT_NE(keys->receive_key, base.receive_key);
  }
  // The two directions must not share a key.
  EXPECT_NE(base.send_key, base.receive_key);
  EXPECT_EQ(base.accept_message.size(), 58u);
  // The accept has the same layout as the init, with 2 in place of 1 as its second byte, followed
  // by the computer's nonce.
  EXPECT_EQ(base.accept_message.substr(0, 10), std::string("\x01\x02", 2) + std::string(8, '\0'));
  EXPECT_EQ(base.accept_message.substr(10, 16), std::string(16, 'c'));
  EXPECT_EQ(relay_nonce()->size(), 16u);
  EXPECT_NE(*relay_nonce(), *relay_nonce());
}

// The phone in Node: it builds the init, checks our accept, and exchanges frames both ways.
TEST(RelayCrypto, NodePhoneAgreesOnKeysAndFrames) {
  const RelayKey key(from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  // The Node program gets the key and the room as arguments and derives its keys by itself, so
  // both programs must follow the same scheme to understand each other.
  NodePeer phone("fake_phone.mjs", {base64url_nopad(key.view()), kRoom});
  phone.send("start");
  // Lines that start otherwise are skipped. The result is empty if the program ended or stayed
  // silent past the time limit.
  const auto init = phone.line_after("init ");
  ASSERT_TRUE(init.has_value());
  auto keys = relay_handshake(key, kRoom, from_hex(*init), *relay_nonce());
  ASSERT_TRUE(keys.has_value());
  phone.send("accept " + to_hex(keys->accept_message));
  // The phone has checked the accept before frames are exchanged.
  ASSERT_EQ(phone.line(), "ok");

  // Both sides of the padding border (124 and 125), an empty payload and the largest one. The
  // sizes share one session, so the counters must also stay in step from one to the next.
  for (const std::size_t size : {0u, 1u, 124u, 125u, 4000u, 65536u}) {
    std::string payload(size, '\0');
    // The bytes vary with position and size, so a shifted, cut or stale payload does not compare
    // equal.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + size);
    // Hex keeps a message on one line, whatever bytes it holds.
    phone.send("open " + to_hex(*seal_relay_frame(*keys, payload)));
    EXPECT_EQ(phone.line_after("payload "), to_hex(payload)) << size;
    phone.send("seal " + to_hex(payload));
    EXPECT_EQ(open_relay_frame(*keys, from_hex(*phone.line_after("frame "))), payload) << size;
  }
}

// Plaintexts that authenticate but are not well formed, sealed by the Node phone.
TEST(RelayCrypto, WellSealedBadPlaintextsAreRefused) {
  const RelayKey key(std::string(32, 'k'));
  const std::string block(128, '\0');
  // Writes the length as four bytes, highest first, then zeros up to the wanted size. dirty_at
  // sets one byte to 1; 0 means that none is set.
  auto plain = [&](uint32_t length, std::size_t size, std::size_t dirty_at = 0) {
    std::string p(size, '\0');
    p[0] = static_cast<char>(length >> 24);
    p[1] = static_cast<char>(length >> 16);
    p[2] = static_cast<char>(length >> 8);
    p[3] = static_cast<char>(length);
    if (dirty_at) p[dirty_at] = 1;
    return p;
  };
  // With a length of 10 the payload ends at byte 13, so bytes 20 and 127 are padding. 125 + 4 is
  // one more than 128. 65,537 + 4 does fit into 65,664 bytes, so there only the payload limit can
  // refuse it.
  const std::string cases[] = {
      plain(10, 128, 20),      // a non-zero byte in the padding
      plain(10, 128, 127),     // ... at its very end
      plain(125, 128),         // the length runs past the plaintext
      plain(65537, 65664),     // longer than any payload
      plain(0, 100),           // not a multiple of 128
      plain(0, 0),             // empty
  };
  // One process serves all the cases; "start" opens a new session for each, since a refusal ends
  // the old one.
  NodePeer phone("fake_phone.mjs", {base64url_nopad(key.view()), kRoom});
  for (const auto& bad : cases) {
    phone.send("start");
    auto keys = relay_handshake(key, kRoom, from_hex(*phone.line_after("init ")), *relay_nonce());
    ASSERT_TRUE(keys.has_value());
    phone.send("accept " + to_hex(keys->accept_message));
    ASSERT_EQ(phone.line(), "ok");
    phone.send("seal " + to_hex("fine"));
    // A well-formed frame passes first, so the refusal that follows comes from the plaintext and
    // not from the keys or the counter.
    ASSERT_EQ(open_relay_frame(*keys, from_hex(*phone.line_after("frame "))), "fine");
    // Seals the given bytes as they are, without adding a length or padding, so the tag is right
    // and only the checks after decryption can refuse the frame.
    phone.send("seal-plain " + to_hex(bad));
    EXPECT_FALSE(open_relay_frame(*keys, from_hex(*phone.line_after("frame "))).has_value()) << bad.size();
    // Bad contents end the session just as a bad tag does.
    EXPECT_TRUE(keys->failed);
  }
}

}  // namespace
