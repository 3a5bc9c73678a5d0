// What a flood of local connections costs the webhook listener: 1,500 connections each sending
// the headers of a 1,000,000-byte request and 990 KB of its body, held for a few seconds (each one
// the listener drops is opened again at once), then all closed. Reports the process's resident
// memory before, at its highest while they hold, and once the listener has let every connection
// go; and how long signed requests sent as the gateway sends them (one every 250 ms while the flood
// holds, each a connection of its own) waited for their answer. One run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/foundation/runtime.h"
#include "app/whatsapp/webhook.h"
#include "tests/support/hmac.h"
#include "tests/support/free_port.h"

namespace {

constexpr size_t kConnections = 1'500;
constexpr size_t kBodySent = 990'000;  // of the 1,000,000 declared: never a whole body
constexpr auto kHold = std::chrono::seconds(5);
// Attempts in all, the first 1,500 included: the flood ends however the listener behaves.
constexpr size_t kAttempts = 60'000;
constexpr auto kSignedEvery = std::chrono::milliseconds(250);
constexpr auto kSignedLimit = std::chrono::seconds(30);
const std::string kSecret = "flood";

std::atomic<size_t> g_delivered{0};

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

void open_client(Client& c, const sockaddr_in& addr) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  c.sent = 0;
  (void)::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// One signed request as the gateway sends it: connect, the whole request at once, read to the
// end. The time to the answer in ms; negative when no 200 came within the limit.
double signed_request(uint16_t port, int n) {
  const std::string body = R"({"event":"message","device_id":"d","payload":{"id":"b)" + std::to_string(n) +
                           R"(","chat_id":"5511@s.whatsapp.net","from":"5511@s.whatsapp.net","body":"hi"}})";
  const std::string request = "POST /whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Hub-Signature-256: sha256=" +
                              test::hmac_hex(kSecret, body) + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + kSignedLimit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = test::loopback(port);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char area[512];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t got = ::recv(fd, area, sizeof area, 0);
      if (got <= 0) break;
      reply.append(area, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return reply.starts_with("HTTP/1.1 200 OK\r\n") ? took : -1;
}

void BM_WebhookFlood(benchmark::State& state) {
  set_webhook_intake([](std::string, uint64_t, GatewayKind) { ++g_delivered; });
  for (auto _ : state) {
    auto acceptor = bind_webhook_port(async_runtime().io(), 0);
    if (!acceptor) {
      state.SkipWithError(acceptor.error().c_str());
      return;
    }
    auto listener = start_webhook_listener(std::move(*acceptor), std::make_shared<const WebhookContext>(
                                                                     WebhookContext{kSecret, 1, GatewayKind::gowa}));
    const uint16_t port = listener->port();
    const double before = resident_mb();
    const std::string head = "POST /whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n";
    const std::string request = head + std::string(kBodySent, 'b');
    const sockaddr_in addr = test::loopback(port);

    std::vector<Client> clients(kConnections);
    for (Client& c : clients) open_client(c, addr);
    size_t attempts = kConnections;

    // The gateway's requests, on a thread of their own while the flood holds.
    std::atomic<bool> holding{true};
    std::vector<double> answers;
    size_t signed_sent = 0;
    std::thread gateway([&] {
      auto next = std::chrono::steady_clock::now() + kSignedEvery;
      while (holding.load()) {
        std::this_thread::sleep_until(next);  // the pace of the requests, not a wait for anything
        next += kSignedEvery;
        if (!holding.load()) break;
        answers.push_back(signed_request(port, static_cast<int>(signed_sent++)));
      }
    });

    double peak = resident_mb();
    const auto until = std::chrono::steady_clock::now() + kHold;
    std::vector<pollfd> fds(kConnections);
    while (std::chrono::steady_clock::now() < until) {
      for (size_t i = 0; i < kConnections; ++i)
        fds[i] = {clients[i].fd, static_cast<short>(POLLIN | (clients[i].sent < request.size() ? POLLOUT : 0)), 0};
      ::poll(fds.data(), fds.size(), 100);
      for (size_t i = 0; i < kConnections; ++i) {
        Client& c = clients[i];
        bool ended = fds[i].revents & (POLLERR | POLLHUP);
        if (!ended && (fds[i].revents & POLLOUT) && c.sent < request.size()) {
          const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
          if (n > 0) c.sent += static_cast<size_t>(n);
          else if (errno != EAGAIN) ended = true;
        }
        if (!ended && (fds[i].revents & POLLIN)) {
          char area[256];
          const ssize_t n = ::recv(c.fd, area, sizeof area, MSG_DONTWAIT);
          ended = n == 0 || (n < 0 && errno != EAGAIN);
        }
        if (!ended) continue;
        ::close(c.fd);
        c.fd = -1;
        c.sent = request.size();
        if (attempts < kAttempts) {
          open_client(c, addr);
          ++attempts;
        }
      }
      peak = std::max(peak, resident_mb());
    }
    holding = false;
    for (Client& c : clients)
      if (c.fd >= 0) ::close(c.fd);
    gateway.join();
    // Every connection the listener still holds ends with the peer's close.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (open_on_server(port) > 1 && std::chrono::steady_clock::now() < limit) {  // 1: the listening socket
      peak = std::max(peak, resident_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double after = resident_mb();
    listener->abort();
    listener->wait_closed(std::chrono::seconds(10));

    std::vector<double> answered;
    for (double a : answers)
      if (a >= 0) answered.push_back(a);
    std::ranges::sort(answered);
    state.counters["rss_before_MB"] = before;
    state.counters["rss_peak_MB"] = peak;
    state.counters["rss_after_MB"] = after;
    state.counters["rss_kept_MB"] = after - before;
    state.counters["flood_attempts"] = static_cast<double>(attempts);
    state.counters["signed_sent"] = static_cast<double>(answers.size());
    state.counters["signed_answered"] = static_cast<double>(answered.size());
    state.counters["signed_ms_median"] = answered.empty() ? -1 : answered[answered.size() / 2];
    state.counters["signed_ms_max"] = answered.empty() ? -1 : answered.back();
  }
}
BENCHMARK(BM_WebhookFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
