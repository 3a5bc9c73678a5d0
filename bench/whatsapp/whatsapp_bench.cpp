// What WhatsApp costs as messages arrive: signed 1 KiB deliveries per second through the loopback
// webhook listener (connect, request, signature, reply, close; the intake stores each one), and the
// time to build and serialise the island's view of a full store (200 conversations of 20 messages),
// which every publish does.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "app/foundation/events.h"
#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/whatsapp/state.h"
#include "app/whatsapp/views.h"
#include "app/whatsapp/webhook.h"
#include "tests/support/hmac.h"

namespace {

const std::string kSecret = "bench-webhook-secret";

// A gowa message event of exactly 1,024 bytes.
std::string delivery_body(uint64_t n) {
  Json event = {{"event", "message"},
                {"device_id", "bench"},
                {"payload",
                 {{"id", "bench-" + std::to_string(n)},
                  {"chat_id", std::to_string(5511000 + n % 50) + "@s.whatsapp.net"},
                  {"from_name", "Bench"},
                  {"body", ""}}}};
  const size_t bare = event.dump().size();
  event["payload"]["body"] = std::string(1024 - bare, 'x');
  return event.dump();
}

bool deliver(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string reply;
  char area[256];
  for (ssize_t n; ok && (n = ::recv(fd, area, sizeof area, 0)) > 0;) reply.append(area, static_cast<size_t>(n));
  ::close(fd);
  return ok && reply.starts_with("HTTP/1.1 200 OK\r\n");
}

// The window shell's part: events are built and handed over, then dropped.
struct NoWindows final : EventEmitter {
  void emit_to(std::string_view, std::string_view, const Json&) override {}
  void emit_all(std::string_view, const Json&) override {}
};

struct BenchListener {
  BenchListener() {
    set_event_emitter(std::make_shared<NoWindows>());
    {
      auto state = whatsapp_state();
      state->generation = 1;
      state->provider =
          build_provider(GatewayKind::gowa, *check_gateway_url("http://127.0.0.1:9"), std::nullopt).value();
    }
    auto acceptor = bind_webhook_port(async_runtime().io(), 0);
    listener = start_webhook_listener(std::move(*acceptor), std::make_shared<const WebhookContext>(
                                                                WebhookContext{kSecret, 1, GatewayKind::gowa}));
  }
  ~BenchListener() { listener->abort(); }
  std::shared_ptr<WebhookListener> listener;
};

std::atomic<uint64_t> g_counted{0};
void count_only(std::string, uint64_t, GatewayKind) { ++g_counted; }

// stored: the program's intake (translate, store, publish the whole island view each time);
// otherwise an intake that only counts, so the figure is the listener's own.
void signed_deliveries(benchmark::State& bench, bool stored) {
  static BenchListener server;
  if (bench.thread_index() == 0) set_webhook_intake(stored ? nullptr : &count_only);
  static std::atomic<uint64_t> counter{0};
  // The requests are made before the clock runs: only the listener's side of the work is timed.
  std::vector<std::string> requests;
  for (int i = 0; i < 256; ++i) {
    const std::string body = delivery_body(counter++);
    requests.push_back("POST /whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "X-Hub-Signature-256: sha256=" + test::hmac_hex(kSecret, body) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  size_t i = 0;
  for (auto _ : bench) {
    if (!deliver(server.listener->port(), requests[i++ % requests.size()])) {
      bench.SkipWithError("a delivery was not answered 200");
      break;
    }
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * 1024);
}
void BM_SignedDeliveries(benchmark::State& bench) { signed_deliveries(bench, false); }
void BM_SignedDeliveriesStored(benchmark::State& bench) { signed_deliveries(bench, true); }
BENCHMARK(BM_SignedDeliveries)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_SignedDeliveriesStored)->UseRealTime()->Threads(1)->Threads(4);

void BM_IslandViewOfAFullStore(benchmark::State& bench) {
  {
    auto state = whatsapp_state();
    clear_conversations(state->store);
    state->prefs.muteGroups = true;
    const IngestFilter filter = ingest_filter(*state);
    for (int c = 0; c < static_cast<int>(kMaxConversations); ++c) {
      const bool group = c % 5 == 0;
      const std::string chat = std::to_string(4915100000 + c) + (group ? "@g.us" : "@s.whatsapp.net");
      for (int m = 0; m < static_cast<int>(kMessagesPerConversation); ++m) {
        WhatsappMessage msg;
        msg.id = "c" + std::to_string(c) + "-m" + std::to_string(m);
        msg.chat = chat;
        msg.sender = group ? "49170" + std::to_string(m) + "@s.whatsapp.net" : chat;
        msg.senderName = "Sender " + std::to_string(m);
        msg.text = "A message of ordinary length, with a few words and an emoji 🙂 number " + std::to_string(m);
        msg.date = 1'765'000'000'000 + c * 1000 + m;
        msg.mentionsMe = group && m == 3;
        ingest_message(state->store, std::move(msg), filter, IngestMode::live);
      }
    }
  }
  size_t bytes = 0;
  for (auto _ : bench) {
    WhatsappIslandView view;
    {
      auto state = whatsapp_state();
      view = island_view(*state);
    }
    const std::string text = island_view_json(view).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  bench.counters["conversations"] = static_cast<double>(kMaxConversations);
  bench.counters["payload_bytes"] = static_cast<double>(bytes);
  clear_conversations(whatsapp_state()->store);
}
BENCHMARK(BM_IslandViewOfAFullStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
