// The relay encryption's cost per frame and per phone: sealing and opening the largest payload
// (65,536 bytes, reported in MB/s of payload) and one handshake (the phone's init checked, the
// accept and the session keys made).
#include <benchmark/benchmark.h>
#include <openssl/hmac.h>

#include "app/phone_link/relay_crypto.h"

namespace {

const std::string kRoom = "AAECAwQFBgcICQoLDA0ODw";
const RelayKey kKey(std::string(32, 'k'));

// Keys whose values do not matter for the timing; the same key both ways.
RelayKeys session() {
  RelayKeys keys;
  keys.room_context = kRoom;
  keys.send_key = relay_derive(kKey, "bench");
  keys.receive_key = keys.send_key;
  return keys;
}

void SealLargestPayload(benchmark::State& state) {
  RelayKeys keys = session();
  const std::string payload(kRelayMaxPayload, 'p');
  for (auto _ : state) {
    auto frame = seal_relay_frame(keys, payload);
    benchmark::DoNotOptimize(frame);
    keys.send_counter = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}

void OpenLargestPayload(benchmark::State& state) {
  RelayKeys sender = session();
  RelayKeys receiver = session();
  const std::string payload(kRelayMaxPayload, 'p');
  const std::string frame = *seal_relay_frame_as(sender, payload, kRelayToComputer);
  for (auto _ : state) {
    auto opened = open_relay_frame(receiver, frame);
    if (!opened) state.SkipWithError(opened.error().c_str());
    benchmark::DoNotOptimize(opened);
    receiver.receive_counter = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}

void Handshake(benchmark::State& state) {
  // The init a phone sends, its proof made with OpenSSL's one-shot HMAC.
  const std::string nonce(16, 'n');
  const RelayKey auth = relay_derive(kKey, "auth");
  const std::string message = "init" + kRoom + nonce;
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), auth.data(), 32, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
       &length);
  const std::string init =
      std::string("\x01\x01", 2) + std::string(8, '\0') + nonce + std::string(reinterpret_cast<char*>(mac), 32);
  const std::string computer_nonce(16, 'c');
  for (auto _ : state) {
    auto keys = relay_handshake(kKey, kRoom, init, computer_nonce);
    if (!keys) state.SkipWithError("handshake refused");
    benchmark::DoNotOptimize(keys);
  }
}

}  // namespace

BENCHMARK(SealLargestPayload)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenLargestPayload)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
