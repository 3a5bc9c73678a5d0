// What a flood of local connections costs the webhook listener: 1,500 connections each sending
// the headers of a 1,000,000-byte request and 990 KB of its body, held for a few seconds, then all
// closed. Reports the process's resident memory before, at its highest while they hold, and once
// the listener has let every connection go. One run; the figures are counters, not times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/foundation/runtime.h"
#include "app/whatsapp/webhook.h"

namespace {

constexpr size_t kConnections = 1'500;
constexpr size_t kBodySent = 990 * 1024;
constexpr auto kHold = std::chrono::seconds(5);

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Server-side connections of the port still open.
size_t open_on_server(uint16_t port) {
  const std::string command = "ss -Htn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return 0;
  size_t lines = 0;
  for (int c; (c = fgetc(p)) != EOF;) lines += c == '\n';
  pclose(p);
  return lines;
}

struct Client {
  int fd = -1;
  size_t sent = 0;
};

void BM_WebhookFlood(benchmark::State& state) {
  for (auto _ : state) {
    auto acceptor = bind_webhook_port(async_runtime().io(), 0);
    if (!acceptor) {
      state.SkipWithError(acceptor.error().c_str());
      return;
    }
    auto listener = start_webhook_listener(std::move(*acceptor), std::make_shared<const WebhookContext>(
                                                                     WebhookContext{"flood", 1, GatewayKind::gowa}));
    const uint16_t port = listener->port();
    const double before = resident_mb();
    const std::string head = "POST /whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n";
    const std::string request = head + std::string(kBodySent, 'b');

    std::vector<Client> clients(kConnections);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Client& c : clients) {
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    double peak = resident_mb();
    const auto until = std::chrono::steady_clock::now() + kHold;
    std::vector<pollfd> fds(kConnections);
    while (std::chrono::steady_clock::now() < until) {
      for (size_t i = 0; i < kConnections; ++i) fds[i] = {clients[i].fd, clients[i].sent < request.size() ? POLLOUT : 0, 0};
      ::poll(fds.data(), fds.size(), 100);
      for (size_t i = 0; i < kConnections; ++i) {
        if (!(fds[i].revents & POLLOUT)) continue;
        Client& c = clients[i];
        const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
      }
      peak = std::max(peak, resident_mb());
    }
    for (Client& c : clients) ::close(c.fd);
    // Every connection the listener still holds ends with the peer's close.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (open_on_server(port) > 1 && std::chrono::steady_clock::now() < limit) {  // 1: the listening socket
      peak = std::max(peak, resident_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double after = resident_mb();
    listener->abort();
    listener->wait_closed(std::chrono::seconds(10));
    state.counters["rss_before_MB"] = before;
    state.counters["rss_peak_MB"] = peak;
    state.counters["rss_after_MB"] = after;
    state.counters["rss_kept_MB"] = after - before;
  }
}
BENCHMARK(BM_WebhookFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
