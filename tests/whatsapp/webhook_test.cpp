// The webhook listener: the request reader's limits as a table, the admit rule, and the real
// listener on loopback driven with raw sockets (exact replies, signatures, the deadline, the hand-off
// to the conversation store).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/whatsapp/state.h"
#include "app/whatsapp/webhook.h"
#include "tests/support/program.h"
#include "tests/support/free_port.h"

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kBad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kUnauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kSecret = "s3cret-é";

std::string hmac_hex(const std::string& key, const std::string& data) {
  unsigned char out[32];
  size_t length = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &length),
            nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), length));
}

std::string post(const std::string& target, const std::string& body, const std::string& headers) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string signed_post(const std::string& body, const std::string& target = "/whatsapp") {
  return post(target, body, "X-Hub-Signature-256: sha256=" + hmac_hex(kSecret, body) + "\r\n");
}

struct Exchange {
  std::string reply;
  std::chrono::milliseconds took{};
};

// Connects, sends the bytes (then shuts the sending side when asked), and reads until the server
// closes or the limit has passed.
Exchange send_request(uint16_t port, const std::string& bytes, bool half_close = false,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before it has read everything
    sent += static_cast<size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  Exchange out;
  char area[4096];
  const auto until = start + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, area, sizeof area, 0);
    if (n <= 0) break;
    out.reply.append(area, static_cast<size_t>(n));
  }
  ::close(fd);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

// The bytes waiting unread in each server-side connection of the port (accepted or not yet).
std::vector<size_t> unread_on_server(uint16_t port) {
  std::istringstream lines(test::capture("ss -Htn state established 'sport = :" + std::to_string(port) + "'"));
  std::vector<size_t> out;
  size_t recv_q = 0;
  std::string rest;
  while (lines >> recv_q && std::getline(lines, rest)) out.push_back(recv_q);
  return out;
}

// A client that sent part of a request and holds its connection.
struct Holder {
  int fd = -1;
  explicit Holder(uint16_t port, const std::string& bytes) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = test::loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  ~Holder() { ::close(fd); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // The server ended the connection (within limit), without a byte of reply.
  bool dropped(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
};

// Local processes flooding the listener, run on a thread of their own: up to 100 connections at
// a time, each sending nothing (held idle) or the head of a 1,000,000-byte request and 990 KB of its
// body; a connection the listener ends is opened again at once, and each is given up after its own
// limit. Bounded in attempts and in time, so that it ends however the listener behaves.
class Flood {
 public:
  enum class Kind { idle, bodies };
  static constexpr size_t kAtOnce = 100;
  static constexpr size_t kBodySent = 990'000;  // of the 1,000,000 declared: never a whole body

  Flood(uint16_t port, Kind kind) : port_(port), kind_(kind) {
    if (kind_ == Kind::bodies)
      request_ = "POST /whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n" +
                 std::string(kBodySent, 'b');
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Connections whose connect went through, and the bytes sent on all of them.
  size_t connected() const { return connected_.load(); }
  size_t sent() const { return sent_.load(); }

 private:
  struct Attempt {
    int fd = -1;
    size_t sent = 0;
    bool connected = false;
    std::chrono::steady_clock::time_point began;
  };

  void run() {
    constexpr size_t kAttempts = 20'000;
    constexpr auto kAttemptLimit = std::chrono::seconds(12);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    const sockaddr_in addr = test::loopback(port_);
    std::vector<Attempt> open;
    size_t attempts = 0;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      while (open.size() < kAtOnce && attempts < kAttempts) {
        Attempt a{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), 0, false,
                  std::chrono::steady_clock::now()};
        ++attempts;
        (void)::connect(a.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        open.push_back(a);
      }
      std::vector<pollfd> fds;
      for (const Attempt& a : open)
        fds.push_back({a.fd, static_cast<short>(POLLIN | (a.sent < request_.size() || !a.connected ? POLLOUT : 0)), 0});
      ::poll(fds.data(), fds.size(), 50);
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < open.size(); ++i) {
        Attempt& a = open[i];
        bool ended = now - a.began > kAttemptLimit || (fds[i].revents & (POLLERR | POLLHUP));
        if (!ended && (fds[i].revents & POLLOUT)) {
          if (!a.connected) {
            a.connected = true;
            ++connected_;
          }
          if (a.sent < request_.size()) {
            const ssize_t n = ::send(a.fd, request_.data() + a.sent, request_.size() - a.sent, MSG_NOSIGNAL);
            if (n > 0) a.sent += static_cast<size_t>(n), sent_ += static_cast<size_t>(n);
            else if (errno != EAGAIN) ended = true;
          }
        }
        if (!ended && (fds[i].revents & POLLIN)) {
          char area[256];
          const ssize_t n = ::recv(a.fd, area, sizeof area, MSG_DONTWAIT);
          ended = n == 0 || (n < 0 && errno != EAGAIN);
        }
        if (ended) {
          ::close(a.fd);
          a.fd = -1;
        }
      }
      std::erase_if(open, [](const Attempt& a) { return a.fd < 0; });
    }
    for (const Attempt& a : open) ::close(a.fd);
  }

  const uint16_t port_;
  const Kind kind_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connected_{0};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

TEST(WebhookReader, LimitsAndShapes) {
  auto malformed = [](std::string_view buffer, bool closed = false) {
    return std::holds_alternative<WebhookMalformed>(parse_webhook_request(buffer, closed));
  };
  auto incomplete = [](std::string_view buffer, bool closed = false) {
    return std::holds_alternative<WebhookIncomplete>(parse_webhook_request(buffer, closed));
  };
  // A header block that never ends: waiting while it is within 16,384 bytes, refused past them.
  const std::string start = "POST /whatsapp HTTP/1.1\r\nX-Pad: ";
  EXPECT_TRUE(incomplete(start + std::string(16'000, 'p')));
  EXPECT_TRUE(malformed(start + std::string(16'385, 'p')));
  // A header block over the limit is refused even when its blank line is there.
  EXPECT_TRUE(malformed(start + std::string(30'000, 'p') + "\r\n\r\n"));
  // Cut off by the peer, before or inside the body.
  EXPECT_TRUE(malformed("POST /whatsapp HTTP/1.1\r\nA: b", true));
  EXPECT_TRUE(malformed("POST /whatsapp HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", true));
  EXPECT_TRUE(malformed("", true));
  EXPECT_TRUE(incomplete("POST /whatsapp HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc"));
  // The whole body limit, and one byte past it in a chunked body.
  const std::string head = "POST /whatsapp HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
  EXPECT_TRUE(incomplete(head + std::string(999'999, 'b')));
  EXPECT_TRUE(std::holds_alternative<WebhookRequest>(parse_webhook_request(head + std::string(1'000'000, 'b'), false)));
  std::ostringstream chunked;
  chunked << "POST /whatsapp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" << std::hex << 1'000'001 << "\r\n"
          << std::string(1'000'001, 'b') << "\r\n0\r\n\r\n";
  EXPECT_TRUE(malformed(chunked.str()));
  // Not UTF-8 in a header; request lines and header lines HTTP/1.1 does not allow.
  for (const char* bad : {"POST /whatsapp HTTP/1.1\r\nX: \xff\r\n\r\n", "POST\r\n\r\n", "POST /whatsapp\r\n\r\n",
                          "POST  /whatsapp HTTP/1.1\r\n\r\n", "POST /whatsapp HTTP/1.1\r\nno colon\r\n\r\n",
                          "POST /whatsapp HTTP/1.1\r\nX-Sig : a\r\n\r\n"})
    EXPECT_TRUE(malformed(bad)) << bad;

  struct Length {
    const char* value;
    std::optional<size_t> body;  // nullopt: refused
  };
  for (const Length& c : std::vector<Length>{{"12", 12},
                                             {"0", 0},
                                             {"000012", 12},
                                             {"1000000", 1'000'000},
                                             {"1000001", std::nullopt},
                                             {"+12", std::nullopt},
                                             {"-1", std::nullopt},
                                             {"1e3", std::nullopt},
                                             {"", std::nullopt},
                                             {"+", std::nullopt},
                                             {"99999999999999999999999", std::nullopt}}) {
    const std::string head = std::string("POST /whatsapp HTTP/1.1\r\ncontent-LENGTH:  ") + c.value + " \r\n\r\n";
    const auto parsed = parse_webhook_request(head + std::string(1'000'001, 'x'), false);
    if (!c.body) {
      EXPECT_TRUE(std::holds_alternative<WebhookMalformed>(parsed)) << c.value;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<WebhookRequest>(parsed)) << c.value;
    EXPECT_EQ(std::get<WebhookRequest>(parsed).body.size(), *c.body) << c.value;
  }

  // Names lowered, values trimmed; the last of two equal names wins; no Content-Length is an empty
  // body, the rest ignored.
  const auto parsed = parse_webhook_request(
      "POST /whatsapp?x=1 HTTP/1.1\r\nX-Hub-Signature-256:  one \r\nx-hub-signature-256:two\r\n\r\nrest", false);
  ASSERT_TRUE(std::holds_alternative<WebhookRequest>(parsed));
  const auto& r = std::get<WebhookRequest>(parsed);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/whatsapp?x=1");
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"x-hub-signature-256", "two"}}));
  EXPECT_EQ(r.body, "");

  // The same request cut into reads of every size reads the same; after it, nothing more is taken.
  const std::string whole = "POST /whatsapp HTTP/1.1\r\nContent-Length: 5\r\nA: b\r\n\r\nhello";
  for (size_t step = 1; step <= whole.size(); ++step) {
    WebhookReader reader;
    WebhookParse got = WebhookIncomplete{};
    for (size_t at = 0; at < whole.size(); at += step) {
      ASSERT_TRUE(std::holds_alternative<WebhookIncomplete>(got)) << step;
      got = reader.feed(std::string_view(whole).substr(at, step));
    }
    ASSERT_TRUE(std::holds_alternative<WebhookRequest>(got)) << step;
    EXPECT_EQ(std::get<WebhookRequest>(got).body, "hello") << step;
    EXPECT_TRUE(std::holds_alternative<WebhookMalformed>(reader.feed("more")));
  }
}

TEST(WebhookAdmit, OnlyLoopbackPeers) {
  struct Case {
    const char* address;
    bool admitted;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.255.255.254", true},
                                         {"127.1.2.3", true},
                                         {"::1", true},
                                         {"10.0.0.1", false},
                                         {"192.168.1.5", false},
                                         {"0.0.0.0", false},
                                         {"128.0.0.1", false},
                                         {"126.255.255.255", false},
                                         {"::", false},
                                         {"::ffff:127.0.0.1", false},
                                         {"fe80::1", false},
                                         {"::2", false}})
    EXPECT_EQ(is_loopback_peer(asio::ip::make_address(c.address)), c.admitted) << c.address;
}

TEST(WebhookVerify, SignatureRules) {
  const std::string body = "The quick brown fox jumps over the lazy dog";
  // A published HMAC-SHA256 vector, so the listener's and this test's HMAC cannot agree on a wrong one.
  EXPECT_EQ(hmac_hex("key", body), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  static std::atomic<int> intakes;
  intakes = 0;
  set_webhook_intake([](std::string, uint64_t, GatewayKind) { ++intakes; });
  const WebhookContext gowa{"key", 1, GatewayKind::gowa};
  const WebhookContext openwa{"key", 1, GatewayKind::openwa};
  const std::string good = "sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";
  auto request = [&](std::string method, std::string target, std::map<std::string, std::string> headers) {
    return WebhookRequest{std::move(method), std::move(target), std::move(headers), body};
  };
  struct Case {
    const char* name;
    const WebhookContext& context;
    WebhookRequest request;
    int status;
  };
  std::string upper = good;
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::vector<Case> cases = {
      {"gowa signed", gowa, request("POST", "/whatsapp", {{"x-hub-signature-256", good}}), 200},
      {"openwa signed", openwa, request("POST", "/whatsapp/", {{"x-openwa-signature", good}}), 200},
      {"query", gowa, request("POST", "/whatsapp?x=1", {{"x-hub-signature-256", good}}), 200},
      {"get", gowa, request("GET", "/whatsapp", {{"x-hub-signature-256", good}}), 404},
      {"lower-case method", gowa, request("post", "/whatsapp", {{"x-hub-signature-256", good}}), 404},
      {"other path", gowa, request("POST", "/other", {{"x-hub-signature-256", good}}), 404},
      {"short path", gowa, request("POST", "/whatsap", {{"x-hub-signature-256", good}}), 404},
      {"upper-case hex", gowa, request("POST", "/whatsapp", {{"x-hub-signature-256", upper}}), 401},
      {"other dialect's header", openwa, request("POST", "/whatsapp", {{"x-hub-signature-256", good}}), 401},
      {"no prefix", gowa, request("POST", "/whatsapp", {{"x-hub-signature-256", good.substr(7)}}), 401},
      {"prefix only", gowa, request("POST", "/whatsapp", {{"x-hub-signature-256", "sha256="}}), 401},
      {"upper-case prefix", gowa, request("POST", "/whatsapp", {{"x-hub-signature-256", "SHA256=" + good.substr(7)}}), 401},
      {"one digit off", gowa, request("POST", "/whatsapp", {{"x-hub-signature-256", good.substr(0, 70) + "9"}}), 401},
      {"too long", gowa, request("POST", "/whatsapp", {{"x-hub-signature-256", good + "0"}}), 401},
      {"no headers", gowa, request("POST", "/whatsapp", {}), 401},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_webhook(c.context, c.request), c.status) << c.name;
  EXPECT_EQ(verify_webhook({"", 1, GatewayKind::gowa}, request("POST", "/whatsapp", {{"x-hub-signature-256", good}})),
            401);
  EXPECT_TRUE(test::eventually([] { return intakes.load() == 3; }));
  set_webhook_intake(nullptr);
}

// The real listener on the runtime, with the real intake into the store.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto state = whatsapp_state();
      state->generation = 41;
      state->provider =
          build_provider(GatewayKind::gowa, *check_gateway_url("http://127.0.0.1:9"), std::nullopt).value();
      clear_conversations(state->store);
      state->openChat.reset();
      state->prefs = default_whatsapp_prefs();
    }
    start(kSecret, GatewayKind::gowa);
  }
  void TearDown() override {
    if (listener) listener->abort();
    set_webhook_deadline(kWebhookDeadline);
    set_webhook_head_deadline(kWebhookHeadDeadline);
    auto state = whatsapp_state();
    state->provider.reset();
    clear_conversations(state->store);
  }
  void start(const std::string& secret, GatewayKind kind) {
    if (listener) listener->abort();
    auto acceptor = bind_webhook_port(async_runtime().io(), 0);
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error();
    listener = start_webhook_listener(std::move(*acceptor),
                                      std::make_shared<const WebhookContext>(WebhookContext{secret, 41, kind}));
    port = listener->port();
    ASSERT_NE(port, 0);
  }
  static bool stored(const std::string& chat) {
    auto state = whatsapp_state();
    return state->store.conversations.contains(chat);
  }

  std::shared_ptr<WebhookListener> listener;
  uint16_t port = 0;
};

std::string gowa_body(const std::string& id, const std::string& chat) {
  return Json{{"event", "message"},
              {"device_id", "d"},
              {"payload", {{"id", id}, {"chat_id", chat}, {"from", chat}, {"body", "hi"}}}}
      .dump();
}

TEST_F(Listener, SignedDeliveryReachesTheStore) {
  EXPECT_EQ(send_request(port, signed_post(gowa_body("m1", "5511@s.whatsapp.net"))).reply, kOk);
  EXPECT_TRUE(test::eventually([] { return stored("5511@s.whatsapp.net"); }));
  EXPECT_EQ(whatsapp_state()->webhook.kind, WebhookState::Kind::registered);

  // The target only has to begin with /whatsapp; the header name's letter case does not matter.
  EXPECT_EQ(send_request(port, signed_post(gowa_body("m2", "5522@s.whatsapp.net"), "/whatsapp?x=1")).reply, kOk);
  EXPECT_TRUE(test::eventually([] { return stored("5522@s.whatsapp.net"); }));

  // Bytes after the declared body are not signed and not read.
  const std::string body = gowa_body("m3", "5533@s.whatsapp.net");
  EXPECT_EQ(send_request(port, signed_post(body) + "trailing bytes").reply, kOk);
  EXPECT_TRUE(test::eventually([] { return stored("5533@s.whatsapp.net"); }));
  const std::string with_tail_signed =
      post("/whatsapp", body, "x-hub-signature-256: sha256=" + hmac_hex(kSecret, body + "tail") + "\r\n") + "tail";
  EXPECT_EQ(send_request(port, with_tail_signed).reply, kUnauthorized);

  // Two signature headers: the last one counts.
  const std::string twice = gowa_body("m4", "5544@s.whatsapp.net");
  const std::string sig = "sha256=" + hmac_hex(kSecret, twice);
  EXPECT_EQ(send_request(port, post("/whatsapp", twice, "x-hub-signature-256: sha256=00\r\nX-HUB-SIGNATURE-256: " + sig + "\r\n")).reply, kOk);
  EXPECT_EQ(send_request(port, post("/whatsapp", twice, "x-hub-signature-256: " + sig + "\r\nx-hub-signature-256: sha256=00\r\n")).reply,
            kUnauthorized);

  // No Content-Length: the signature of no bytes.
  EXPECT_EQ(send_request(port, "POST /whatsapp HTTP/1.1\r\nx-hub-signature-256: sha256=" + hmac_hex(kSecret, "") +
                               "\r\n\r\n")
                .reply,
            kOk);
}

TEST_F(Listener, FixedRepliesForRefusals) {
  const std::string body = gowa_body("r1", "5544@s.whatsapp.net");
  std::string upper = hmac_hex(kSecret, body);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string request;
    bool half_close;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"upper-case hex", post("/whatsapp", body, "x-hub-signature-256: sha256=" + upper + "\r\n"), false, kUnauthorized},
      {"openwa header", post("/whatsapp", body, "x-openwa-signature: sha256=" + hmac_hex(kSecret, body) + "\r\n"),
       false, kUnauthorized},
      {"GET", "GET /whatsapp HTTP/1.1\r\nHost: x\r\n\r\n", false, kNotFound},
      {"other path", signed_post(body, "/other"), false, kNotFound},
      {"length too large", "POST /whatsapp HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n", false, kBad},
      {"negative length", "POST /whatsapp HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, kBad},
      {"exponent length", "POST /whatsapp HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", false, kBad},
      {"closed mid-body", "POST /whatsapp HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort", true, kBad},
      {"endless headers", "POST /whatsapp HTTP/1.1\r\nX-Pad: " + std::string(20'000, 'p'), false, kBad},
  };
  for (const Case& c : cases) EXPECT_EQ(send_request(port, c.request, c.half_close).reply, c.reply) << c.name;
  // Leading zeros are a plain decimal; a sign is not.
  const std::string twelve = "{\"a\":123456}";
  ASSERT_EQ(twelve.size(), 12u);
  const std::string twelve_sig = "\r\nx-hub-signature-256: sha256=" + hmac_hex(kSecret, twelve) + "\r\n\r\n" + twelve;
  EXPECT_EQ(send_request(port, "POST /whatsapp HTTP/1.1\r\nContent-Length: 0012" + twelve_sig).reply, kOk);
  EXPECT_EQ(send_request(port, "POST /whatsapp HTTP/1.1\r\nContent-Length: +12" + twelve_sig).reply, kBad);
  EXPECT_FALSE(stored("5544@s.whatsapp.net"));

  // An empty secret refuses everything; the openwa listener takes its own header only.
  start("", GatewayKind::gowa);
  EXPECT_EQ(send_request(port, signed_post(body)).reply, kUnauthorized);
  start(kSecret, GatewayKind::openwa);
  EXPECT_EQ(send_request(port, post("/whatsapp", body, "X-OpenWA-Signature: sha256=" + hmac_hex(kSecret, body) + "\r\n"))
                .reply,
            kOk);
}

TEST_F(Listener, SilentClientIsClosedAtTheDeadlineWithoutAByte) {
  set_webhook_deadline(std::chrono::milliseconds(400));
  const Exchange silent = send_request(port, "");
  EXPECT_EQ(silent.reply, "");
  EXPECT_GE(silent.took, std::chrono::milliseconds(390));
  // A request that stops halfway is closed the same way.
  EXPECT_EQ(send_request(port, "POST /whatsapp HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc").reply, "");
}

TEST_F(Listener, AbortStopsAcceptingButTheStateKeepsItsConversations) {
  EXPECT_EQ(send_request(port, signed_post(gowa_body("a1", "5566@s.whatsapp.net"))).reply, kOk);
  EXPECT_TRUE(test::eventually([] { return stored("5566@s.whatsapp.net"); }));
  listener->abort();
  EXPECT_TRUE(test::eventually([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return refused;
  }));
}

// A connection that sends nothing is closed at the head's deadline; one whose head came has the
// whole deadline for its body.
TEST_F(Listener, TheHeadHasADeadlineOfItsOwn) {
  constexpr auto kHead = std::chrono::milliseconds(300);
  constexpr auto kWhole = std::chrono::milliseconds(1500);
  set_webhook_head_deadline(kHead);
  const Exchange silent = send_request(port, "");
  EXPECT_EQ(silent.reply, "");
  EXPECT_GE(silent.took, kHead - std::chrono::milliseconds(10));
  EXPECT_LT(silent.took, std::chrono::seconds(8)) << "closed only at the whole deadline";
  // A head cut off halfway is not a head.
  EXPECT_EQ(send_request(port, "POST /whatsapp HTTP/1.1\r\nContent-Len").reply, "");

  set_webhook_deadline(kWhole);
  const Exchange body = send_request(port, "POST /whatsapp HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(body.reply, "");
  EXPECT_GE(body.took, kWhole - std::chrono::milliseconds(10));
  set_webhook_head_deadline(kWebhookHeadDeadline);
}

// With every place taken, each newcomer takes the place of the connection that has gone longest
// without a byte: that one is closed unanswered, the newcomer answered at once.
TEST_F(Listener, ANewcomerTakesThePlaceOfTheConnectionStalledLongest) {
  constexpr size_t kCap = 3;
  set_webhook_connection_cap(kCap);
  set_webhook_deadline(std::chrono::seconds(60));
  start(kSecret, GatewayKind::gowa);
  set_webhook_connection_cap(kWebhookConnectionCap);
  const std::string part = "POST /whatsapp HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
  // Each holder's bytes read by the listener before the next one comes, so that they stall in turn.
  std::string seen;
  auto all_read = [&](size_t count) {
    return test::eventually([&] {
      const auto unread = unread_on_server(port);
      seen = test::capture("ss -Htan 'sport = :" + std::to_string(port) + "'");
      return unread.size() == count && std::ranges::count(unread, 0u) == static_cast<long>(count);
    });
  };
  std::vector<std::unique_ptr<Holder>> held;
  for (size_t i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<Holder>(port, part));
    ASSERT_TRUE(all_read(i + 1)) << seen;
  }
  // The first holder sends one more byte: now the second has stalled longest.
  ASSERT_EQ(::send(held[0]->fd, "d", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(all_read(kCap)) << seen;

  EXPECT_EQ(send_request(port, signed_post(gowa_body("c1", "5577@s.whatsapp.net"))).reply, kOk);
  EXPECT_TRUE(held[1]->dropped(std::chrono::seconds(20)));
  EXPECT_TRUE(test::eventually([] { return stored("5577@s.whatsapp.net"); }));
  // A new holder fills the place again; the next newcomer takes the third holder's.
  held.push_back(std::make_unique<Holder>(port, part));
  ASSERT_TRUE(all_read(kCap)) << seen;
  EXPECT_EQ(send_request(port, signed_post(gowa_body("c2", "5578@s.whatsapp.net"))).reply, kOk);
  EXPECT_TRUE(held[2]->dropped(std::chrono::seconds(20)));
  EXPECT_FALSE(held[0]->dropped(std::chrono::milliseconds(0)));
  EXPECT_FALSE(held[3]->dropped(std::chrono::milliseconds(0)));

  // With the most connections open, all of them silent, a newcomer takes the oldest one's place.
  set_webhook_head_deadline(std::chrono::seconds(60));
  set_webhook_connection_cap(kCap);
  set_webhook_connection_limit(kCap);
  start(kSecret, GatewayKind::gowa);
  set_webhook_connection_cap(kWebhookConnectionCap);
  set_webhook_connection_limit(kWebhookConnectionLimit);
  std::vector<std::unique_ptr<Holder>> silent;
  for (size_t i = 0; i < kCap; ++i) silent.push_back(std::make_unique<Holder>(port, ""));
  EXPECT_EQ(send_request(port, signed_post(gowa_body("c3", "5579@s.whatsapp.net"))).reply, kOk);
  EXPECT_TRUE(silent[0]->dropped(std::chrono::seconds(20)));
  silent.push_back(std::make_unique<Holder>(port, ""));
  EXPECT_EQ(send_request(port, signed_post(gowa_body("c4", "5580@s.whatsapp.net"))).reply, kOk);
  EXPECT_TRUE(silent[1]->dropped(std::chrono::seconds(20)));
  EXPECT_FALSE(silent[2]->dropped(std::chrono::milliseconds(0)));
  EXPECT_FALSE(silent[3]->dropped(std::chrono::milliseconds(0)));
}

// Local processes that take every place and more, again and again: a signed request is answered
// all the same, at once (within a generous bound here; the time itself is the flood benchmark's).
TEST_F(Listener, SignedRequestsAreAnsweredDuringFloods) {
  constexpr size_t kCap = 16;
  set_webhook_connection_cap(kCap);
  start(kSecret, GatewayKind::gowa);
  set_webhook_connection_cap(kWebhookConnectionCap);
  struct Case {
    const char* name;
    Flood::Kind kind;
  };
  int n = 0;
  for (const Case& c : {Case{"idle connections that come back when dropped", Flood::Kind::idle},
                        Case{"connections holding 990 KB bodies", Flood::Kind::bodies}}) {
    SCOPED_TRACE(c.name);
    const std::string chat = "55" + std::to_string(90 + ++n) + "@s.whatsapp.net";
    Flood flood(port, c.kind);
    // Every place taken, and the backlog holding the rest.
    ASSERT_TRUE(test::eventually([&] {
      return flood.connected() >= Flood::kAtOnce &&
             (c.kind == Flood::Kind::idle || flood.sent() >= kCap * Flood::kBodySent);
    }));
    const Exchange answer = send_request(port, signed_post(gowa_body("f" + std::to_string(n), chat)), false,
                                         std::chrono::seconds(5));
    EXPECT_EQ(answer.reply, kOk) << answer.took.count() << " ms";
    EXPECT_TRUE(test::eventually([&] { return stored(chat); }));
  }
}

TEST(WebhookBind, TheBacklogIs128) {
  auto acceptor = bind_webhook_port(async_runtime().io(), 0);
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error();
  const uint16_t port = acceptor->local_endpoint().port();
  // ss shows a listening socket's backlog in its Send-Q column.
  const std::string line = test::capture("ss -Hltn 'sport = :" + std::to_string(port) + "'");
  std::istringstream words(line);
  std::string state, recv_q, send_q;
  words >> state >> recv_q >> send_q;
  EXPECT_EQ(state, "LISTEN") << line;
  EXPECT_EQ(send_q, "128") << line;
}

TEST(WebhookBind, BusyPortIsAnError) {
  auto first = bind_webhook_port(async_runtime().io(), 0);
  ASSERT_TRUE(first.has_value());
  const uint16_t port = first->local_endpoint().port();
  auto second = bind_webhook_port(async_runtime().io(), port);
  EXPECT_FALSE(second.has_value());
}

}  // namespace
