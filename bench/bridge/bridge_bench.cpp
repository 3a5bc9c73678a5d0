// Round trip of one local bridge request: connect to 127.0.0.1, the owner check of the port's
// listener, the request, the answer read to the end. The peer is the fake bridge in Node (an
// http.Server like the real one), so the figure is what a page command waits for beyond the bridge's
// own work. Reported as the median of the repetitions, in microseconds.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/bridge/bridge_client.h"
#include "platform/process.h"
#include "tests/support/free_port.h"

namespace {

using test::free_port;

struct FakeBridge {
  std::uint16_t port = free_port();
  platform::Process process;
  FakeBridge() {
    auto started = platform::spawn({"node", {NUBIX_FAKE_BRIDGE}, {{"NUBIX_PONTE_PORTA", std::to_string(port)}}, {}});
    if (!started) std::abort();
    process = std::move(*started);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (probe_bridge(port).kind != ProbeOutcome::Kind::answered) {
      if (std::chrono::steady_clock::now() > until) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

FakeBridge& bridge() {
  static FakeBridge b;
  return b;
}

void BM_AskBridge(benchmark::State& state) {
  const auto port = bridge().port;
  for (auto _ : state) {
    auto body = ask_bridge_on(port, "GET", "/v1/saude", 2);
    if (!body) state.SkipWithError(body.error().c_str());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_AskBridge)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_ProbeBridge(benchmark::State& state) {
  const auto port = bridge().port;
  for (auto _ : state) benchmark::DoNotOptimize(probe_bridge(port));
}
BENCHMARK(BM_ProbeBridge)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
