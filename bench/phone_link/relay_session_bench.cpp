// A phone through the relay: the time from a phone's sealed ping entering the relay room to its
// sealed pong leaving it (relay client, frame opening, the relayed session, sealing; the Node
// stand-in for the room adds its own hop both ways), and the heap the computer holds for a relay
// client with one linked phone. The room and the phone are Node programs of the tests.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <thread>

#include "app/foundation/runtime.h"
#include "app/phone_link/relay_session.h"
#include "tests/phone_link/relay/node_peer.h"

namespace {

const std::string kToken = "bench-token-0123456789abcdef";
const RelayKey kKey(std::string("0123456789abcdef0123456789abcdef"));
const std::string kRoom = "roomroomroomroomroom0A";
const std::string kAccess = std::string(42, 'k') + "A";

struct BenchSwitches final : PhoneSwitches {
  bool details() const override { return true; }
  bool answers() const override { return true; }
  bool diffs() const override { return false; }
  bool usage() const override { return false; }
  bool recap() const override { return false; }
  bool relay() const override { return true; }
  std::vector<std::string> services() const override { return {}; }
};

// The room, the client and one phone that said hello and read its welcome.
struct RelayedPhone {
  RelayedPhone() {
    const auto port = relay.line_after("listening ");
    if (!port) return;
    client = spawn_relay_client(async_runtime().io().get_executor(),
                                {"127.0.0.1", static_cast<uint16_t>(std::stoi(*port)), false}, context,
                                std::make_shared<const RelaySecrets>(RelaySecrets{kRoom, kAccess, kKey}));
    if (!relay.line_after("open ")) return;
    phone.send("start");
    relay.send("binary " + *phone.line_after("init "));
    phone.send("accept " + *relay.line_after("binary "));
    if (phone.line() != "ok") return;
    say(R"({"type":"hello","v":1,"token":")" + kToken + R"(","caps":["details","answers","relay"]})");
    // The catch-up lines that follow the welcome are read through before anything is timed: the
    // first pong comes after them.
    ok = hear_type("welcome");
    if (ok) {
      say(R"({"type":"ping"})");
      ok = hear_type("pong");
    }
  }
  ~RelayedPhone() {
    if (client.task) stop_relay_client(client);
  }
  void say(const std::string& line) {
    phone.send("seal " + to_hex(line + "\n"));
    relay.send("binary " + *phone.line_after("frame "));
  }
  bool hear_type(const std::string& type) {
    for (int i = 0; i < 16; ++i) {
      const auto frame = relay.line_after("binary ");
      if (!frame) return false;
      phone.send("open " + *frame);
      const auto payload = phone.line_after("payload ");
      if (!payload) return false;
      if (from_hex(*payload).starts_with(R"({"type":")" + type + "\"")) return true;
    }
    return false;
  }

  NodePeer relay{"room_relay.mjs", {}};
  NodePeer phone{"fake_phone.mjs", {base64url_nopad(kKey.view()), kRoom}};
  std::shared_ptr<ServerContext> context = std::make_shared<ServerContext>(
      "Bench desk", std::make_shared<PhoneHub>(), [] { return uint64_t{1'700'000'000'000}; }, kToken,
      std::make_shared<BenchSwitches>());
  RelayClient client;
  bool ok = false;
};

void PingPongThroughTheRelay(benchmark::State& state) {
  RelayedPhone relayed;
  if (!relayed.ok) return state.SkipWithError("the phone did not link");
  for (auto _ : state) {
    state.PauseTiming();
    relayed.phone.send("seal " + to_hex("{\"type\":\"ping\"}\n"));
    const std::string frame = *relayed.phone.line_after("frame ");
    state.ResumeTiming();
    relayed.relay.send("binary " + frame);
    const auto pong = relayed.relay.line_after("binary ");
    state.PauseTiming();
    relayed.phone.send("open " + pong.value_or(""));
    const auto payload = relayed.phone.line_after("payload ");
    if (!payload || from_hex(*payload) != R"({"type":"pong"})") return state.SkipWithError("no pong");
    state.ResumeTiming();
  }
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void MemoryOfOneRelayedSession(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    auto relayed = std::make_unique<RelayedPhone>();
    if (!relayed->ok) return state.SkipWithError("the phone did not link");
    state.counters["bytes"] = static_cast<double>(heap_in_use() - before);
    relayed.reset();
  }
}

}  // namespace

BENCHMARK(PingPongThroughTheRelay)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(MemoryOfOneRelayedSession)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The Node programs are found under the source folder.
  setenv("NUBIX_SOURCE_DIR", NUBIX_SOURCE_DIR_DEFAULT, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  async_runtime().stop();
  benchmark::Shutdown();
  return 0;
}
