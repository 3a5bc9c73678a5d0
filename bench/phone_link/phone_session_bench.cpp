// What a phone costs the link once it is on: the time from connecting to the welcome (TCP, TLS
// handshake, hello, capabilities, welcome) on loopback, and the heap the server holds per connected
// phone. For the memory figure the phones run in a child process (this program again, with
// --fake-phones), so only the server's side is counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/phone_link/protocol.h"
#include "app/phone_link/server.h"
#include "app/phone_link/tls_keys.h"
#include "tests/support/fake_phone.h"

namespace {

using tcp = boost::asio::ip::tcp;
const std::string kToken = "bench-token-0123456789abcdef";
constexpr int kPhones = 8;

// A phone is granted details, answers and prefs, as a typical one asks for.
struct BenchSwitches final : PhoneSwitches {
  bool details() const override { return true; }
  bool answers() const override { return true; }
  bool diffs() const override { return true; }
  bool usage() const override { return true; }
  bool recap() const override { return true; }
  bool relay() const override { return false; }
  std::vector<std::string> services() const override { return {}; }
};

struct BenchServer {
  BenchServer() {
    auto key = generate_p256_key();
    auto tls = make_tls_server_config(*self_signed_certificate(key->get()), *pkcs8_der(key->get()));
    tcp::acceptor listener(async_runtime().io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    context = std::make_shared<ServerContext>("Bench desk", hub, [] { return now_millis(); }, kToken,
                                              std::make_shared<BenchSwitches>());
    task = accept_phone_connections(std::move(listener), *tls, context);
  }
  ~BenchServer() {
    task->abort();
    hub->disconnect_all_phones("closed", "the phone link was turned off");
  }
  std::shared_ptr<PhoneHub> hub = std::make_shared<PhoneHub>();
  std::shared_ptr<ServerContext> context;
  std::shared_ptr<AbortableTask> task;
  uint16_t port = 0;
};

bool welcomed(test::TlsPhone& phone) {
  if (!phone.ok() || !phone.hello(kToken, R"(["details","answers","prefs"])")) return false;
  auto welcome = phone.read_line();
  return welcome && welcome->starts_with(R"({"type":"welcome")");
}

void ConnectHelloWelcome(benchmark::State& state) {
  BenchServer server;
  for (auto _ : state) {
    auto phone = std::make_unique<test::TlsPhone>("127.0.0.2", server.port);
    if (!welcomed(*phone)) return state.SkipWithError("no welcome");
    state.PauseTiming();
    // The session ends before the next connection, so the server never fills up.
    phone->send(R"({"type":"bye"})");
    phone->read_to_end();
    phone.reset();
    while (server.context->admission->counts().open > 0) std::this_thread::yield();
    state.ResumeTiming();
  }
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void MemoryPerConnectedPhone(benchmark::State& state) {
  for (auto _ : state) {
    BenchServer server;
    int to_child[2], from_child[2];
    // Close-on-exec, so that the child keeps only its stdin and stdout ends.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    const pid_t child = fork();
    if (child == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      const std::string port = std::to_string(server.port);
      execl("/proc/self/exe", "phone_session_bench", "--fake-phones", port.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    char ready[8] = {};
    const bool ok = read(from_child[0], ready, sizeof ready) > 0 && server.hub->phone_count() == kPhones;
    const std::size_t with_phones = heap_in_use();
    close(to_child[1]);  // the child lets its phones go
    close(from_child[0]);
    waitpid(child, nullptr, 0);
    if (!ok) return state.SkipWithError("the phones did not connect");
    state.counters["bytes_per_phone"] = static_cast<double>(with_phones - before) / kPhones;
  }
}

// The child: eight phones from eight addresses, welcomed; "ready" once all are in, then it waits
// until its stdin closes.
int run_fake_phones(uint16_t port) {
  std::vector<std::unique_ptr<test::TlsPhone>> phones;
  for (int i = 0; i < kPhones; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i);
    phones.push_back(std::make_unique<test::TlsPhone>(from.c_str(), port));
    if (!welcomed(*phones.back()) || !phones.back()->read_line()) return 1;
  }
  // The last phone's sessions line arrived after its subscription; the hub has all eight.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace

BENCHMARK(ConnectHelloWelcome)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(MemoryPerConnectedPhone)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--fake-phones") == 0)
    return run_fake_phones(static_cast<uint16_t>(std::atoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  async_runtime().stop();
  benchmark::Shutdown();
  return 0;
}
