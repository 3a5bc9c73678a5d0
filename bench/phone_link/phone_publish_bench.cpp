// The island's records on their way to the phones and a phone's decision on its way back: the time
// from a phone's "decision" line to the waiting request's reply (TLS on loopback, the real hub, the
// real PhoneEvents and pending requests), and one hub_publish of 16 sessions of 20 steps to 8
// phones of the four capability mixes.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>

#include "app/agents/pending.h"
#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/commands/phone_events.h"
#include "app/phone_link/outgoing_queue.h"
#include "app/phone_link/server.h"
#include "app/phone_link/tls_keys.h"
#include "tests/support/fake_phone.h"

namespace {

using tcp = boost::asio::ip::tcp;
const std::string kToken = "bench-token-0123456789abcdef";

struct NoSwitches final : PhoneSwitches {
  bool details() const override { return false; }
  bool answers() const override { return false; }
  bool diffs() const override { return false; }
  bool usage() const override { return false; }
  bool recap() const override { return false; }
  bool relay() const override { return false; }
  std::vector<std::string> services() const override { return {}; }
};

// A waiting request's reply queue that says when the reply arrived and the entry was let go (the
// two notifications of a reply).
struct WaitingRequest {
  std::shared_ptr<ReplyQueue> queue = std::make_shared<ReplyQueue>();
  std::mutex mutex;
  std::condition_variable cv;
  int notified = 0;

  explicit WaitingRequest(const std::string& id) {
    queue->set_notify([this] {
      std::lock_guard lock(mutex);
      ++notified;
      cv.notify_all();
    });
    pending().insert(id, queue);
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return notified >= 2; });
  }
};

void PhoneDecisionToAgentAnswer(benchmark::State& state) {
  auto hub = std::make_shared<PhoneHub>(make_phone_events());
  auto key = generate_p256_key();
  auto tls = make_tls_server_config(*self_signed_certificate(key->get()), *pkcs8_der(key->get()));
  tcp::acceptor listener(async_runtime().io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = listener.local_endpoint().port();
  auto context = std::make_shared<ServerContext>("Bench desk", hub, [] { return now_millis(); }, kToken,
                                                 std::make_shared<NoSwitches>());
  auto task = accept_phone_connections(std::move(listener), *tls, context);
  test::TlsPhone phone("127.0.0.2", port);
  if (!phone.ok() || !phone.hello(kToken) || !phone.read_line() || !phone.read_line())
    return state.SkipWithError("no welcome");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "bench-" + std::to_string(n++);
    WaitingRequest request(id);
    hub->hub_publish({}, ApprovalIn{id, "s", "p", "Bash", "ls"}, now_millis());
    auto line = phone.read_line();  // approvalResolved of the last one (after the first), then the approval
    if (line && line->find("\"approvalResolved\"") != std::string::npos) line = phone.read_line();
    if (!line) return state.SkipWithError("no approval line");
    const std::string fingerprint = Json::parse(*line)["fingerprint"];
    state.ResumeTiming();
    phone.send(R"({"type":"decision","fingerprint":")" + fingerprint + R"(","decision":"allow"})");
    request.wait();
    state.PauseTiming();
    if (!phone.read_line()) return state.SkipWithError("no resolution line");  // approvalResolved
    request.queue->close_receiver();
    state.ResumeTiming();
  }
  task->abort();
  hub->disconnect_all_phones("closed", "the phone link was turned off");
}

void PublishSixteenSessionsToEightPhones(benchmark::State& state) {
  PhoneHub hub;
  std::vector<std::shared_ptr<OutgoingQueue>> queues;
  for (int i = 0; i < 8; ++i) {
    queues.push_back(OutgoingQueue::create());
    hub.hub_subscribe(queues.back()->sender(), 0, {.details = i % 2 == 1, .diffs = i % 4 >= 2});
  }
  std::vector<SessionIn> sessions;
  for (int s = 0; s < 16; ++s) {
    SessionIn in{.pill_id = "pill-" + std::to_string(s), .agent = "claude", .state = "working", .status_text = "Editing"};
    for (int k = 0; k < 20; ++k) in.steps.push_back("Read src/module_" + std::to_string(k) + ".cpp and the tests around it");
    for (int f = 0; f < 5; ++f) in.files.push_back({.id = static_cast<uint64_t>(f), .name = "src/file_" + std::to_string(f) + ".cpp", .added = 3});
    in.project = "/home/me/shop";
    sessions.push_back(std::move(in));
  }
  uint64_t round = 0;
  for (auto _ : state) {
    // A new status text on one session each time, so that every publish fans out.
    sessions[round % 16].status_text = "Editing " + std::to_string(round);
    hub.hub_publish(sessions, std::nullopt, ++round);
    state.PauseTiming();
    for (auto& queue : queues)
      while (queue->size() > 0) queue->pop([](std::optional<OutgoingItem>) {});
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(PhoneDecisionToAgentAnswer)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(PublishSixteenSessionsToEightPhones)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  async_runtime().stop();
  benchmark::Shutdown();
  return 0;
}
