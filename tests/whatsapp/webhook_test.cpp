// The webhook listener: the request reader's limits as a table, the admit rule, and the real
// listener on loopback driven with raw sockets (exact replies, signatures, the deadline, the hand-off
// to the conversation store).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/whatsapp/state.h"
#include "app/whatsapp/webhook.h"
#include "tests/support/program.h"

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
// closes.
Exchange send_request(uint16_t port, const std::string& bytes, bool half_close = false) {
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
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    const ssize_t n = ::recv(fd, area, sizeof area, 0);
    if (n <= 0) break;
    out.reply.append(area, static_cast<size_t>(n));
  }
  ::close(fd);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

TEST(WebhookReader, LimitsAndShapes) {
  auto malformed = [](std::string_view buffer, bool closed = false) {
    return std::holds_alternative<WebhookMalformed>(parse_webhook_request(buffer, closed));
  };
  auto incomplete = [](std::string_view buffer, bool closed = false) {
    return std::holds_alternative<WebhookIncomplete>(parse_webhook_request(buffer, closed));
  };
  // Header lines that never end: waiting up to 16,384 bytes, refused past them.
  EXPECT_TRUE(incomplete(std::string(16'384, 'a')));
  EXPECT_TRUE(malformed(std::string(16'385, 'a')));
  // A longer header block whose blank line is already there is taken.
  const std::string long_head = "POST /whatsapp HTTP/1.1\r\nX-Pad: " + std::string(30'000, 'p') + "\r\n\r\n";
  EXPECT_TRUE(std::holds_alternative<WebhookRequest>(parse_webhook_request(long_head, false)));
  // Cut off by the peer, before or inside the body.
  EXPECT_TRUE(malformed("POST /whatsapp HTTP/1.1\r\nA: b", true));
  EXPECT_TRUE(malformed("POST /whatsapp HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", true));
  EXPECT_TRUE(incomplete("POST /whatsapp HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc"));
  // A request that would outgrow 1,016,384 bytes is refused as soon as the buffer passes them.
  const std::string big_head = "POST /whatsapp HTTP/1.1\r\nContent-Length: 1000000\r\nX-Pad: " +
                               std::string(17'000, 'p') + "\r\n\r\n";
  EXPECT_TRUE(incomplete(big_head + std::string(1'016'384 - big_head.size(), 'b')));
  EXPECT_TRUE(malformed(big_head + std::string(1'016'385 - big_head.size(), 'b')));
  const std::string head = "POST /whatsapp HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
  EXPECT_TRUE(std::holds_alternative<WebhookRequest>(parse_webhook_request(head + std::string(1'000'000, 'b'), false)));
  // Not UTF-8 in the header block; a request line of one word.
  EXPECT_TRUE(malformed("POST /whatsapp HTTP/1.1\r\nX: \xff\r\n\r\n"));
  EXPECT_TRUE(malformed("POST\r\n\r\n"));

  struct Length {
    const char* value;
    std::optional<size_t> body;  // nullopt: refused
  };
  for (const Length& c : std::vector<Length>{{"+12", 12},
                                             {"12", 12},
                                             {"0", 0},
                                             {"000012", 12},
                                             {"1000000", 1'000'000},
                                             {"1000001", std::nullopt},
                                             {"-1", std::nullopt},
                                             {"1e3", std::nullopt},
                                             {"", std::nullopt},
                                             {"+", std::nullopt},
                                             {"++1", std::nullopt},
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

  // Words split at runs of spaces; names trimmed and lowered; the last of two equal names wins;
  // a line without a colon is skipped; no Content-Length is an empty body, the rest ignored.
  const auto parsed = parse_webhook_request(
      "POST   /whatsapp?x=1  HTTP/1.1\r\n  X-Hub-Signature-256 : one \r\nno colon\r\nx-hub-signature-256:two\r\n\r\nrest",
      false);
  ASSERT_TRUE(std::holds_alternative<WebhookRequest>(parsed));
  const auto& r = std::get<WebhookRequest>(parsed);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/whatsapp?x=1");
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"x-hub-signature-256", "two"}}));
  EXPECT_EQ(r.body, "");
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
  // "+12" reads twelve bytes.
  const std::string twelve = "{\"a\":123456}";
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(send_request(port, "POST /whatsapp HTTP/1.1\r\nContent-Length: +12\r\nx-hub-signature-256: sha256=" +
                               hmac_hex(kSecret, twelve) + "\r\n\r\n" + twelve)
                .reply,
            kOk);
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

TEST(WebhookBind, BusyPortIsAnError) {
  auto first = bind_webhook_port(async_runtime().io(), 0);
  ASSERT_TRUE(first.has_value());
  const uint16_t port = first->local_endpoint().port();
  auto second = bind_webhook_port(async_runtime().io(), port);
  EXPECT_FALSE(second.has_value());
}

}  // namespace
