// The line protocol against the real TLS server: a server of the test's own (its token, switches
// and name) on 127.0.0.1, and fake phones connecting from other loopback addresses.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/phone_link/protocol.h"
#include "app/phone_link/server.h"
#include "app/phone_link/tls_keys.h"
#include "tests/phone_link/fixed_switches.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/support/fake_phone.h"
#include "tests/support/program.h"

namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using test::SwitchValues;

// The token every good hello must carry. Refused variants are built from it, so its last character
// must not be y.
const std::string kToken = "Zq3-token-7Hx";
const std::string kSessions = R"({"type":"sessions","sessions":[]})";
const std::string kPong = R"({"type":"pong"})";

// A whole server for one test, with its own hub, admission counts and token, so tests cannot
// disturb each other's phones. Only the async runtime is shared.
class TestServer {
 public:
  explicit TestServer(SwitchValues switches = {}) {
    auto key = generate_p256_key();
    auto cert = self_signed_certificate(key->get());
    auto der = pkcs8_der(key->get());
    auto tls = make_tls_server_config(*cert, *der);
    // Port 0 lets the system choose. The acceptor is bound and listening once constructed, so a
    // phone can connect even before the accept task gets going.
    tcp::acceptor listener(async_runtime().io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Has to be read before the listener is moved into the accept task below.
    port = listener.local_endpoint().port();
    context = std::make_shared<ServerContext>("Test desk", hub, [] { return now_millis(); }, kToken,
                                              std::make_shared<test::FixedSwitches>(std::move(switches)));
    task = accept_phone_connections(std::move(listener), *tls, context);
  }
  ~TestServer() {
    // Accepting is told to stop before the phones are disconnected; in the other order a phone
    // could come in between and stay on.
    task->abort();
    hub->disconnect_all_phones("closed", "the phone link was turned off");
  }
  // Counts every admitted connection, including those that have not said hello, whereas the hub's
  // phone_count covers only welcomed phones. Tests wait for both to reach 0 when a session must be
  // completely gone.
  unsigned open() const { return context->admission->counts().open; }

  std::shared_ptr<PhoneHub> hub = std::make_shared<PhoneHub>();
  std::shared_ptr<ServerContext> context;
  std::shared_ptr<AbortableTask> task;
  uint16_t port = 0;
};

// A phone that has said a good hello and read the welcome and the sessions line.
std::unique_ptr<test::TlsPhone> welcomed_phone(TestServer& server, const char* from) {
  // The source address is a parameter because the server judges its load by address, and tests
  // with several phones give each its own.
  auto phone = std::make_unique<test::TlsPhone>(from, server.port);
  if (!phone->ok() || !phone->hello(kToken)) return nullptr;
  const auto welcome = phone->read_line();
  // Both lines are consumed here, so the next line a test reads is the answer to something it did
  // itself. Any failed step gives nullptr.
  if (!welcome || !welcome->starts_with(R"({"type":"welcome")") || phone->read_line() != kSessions) return nullptr;
  return phone;
}

// For example, a depth of 2 gives [[]]. Inside an object, the object itself counts as one more
// level.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PhoneSession, AGoodHelloGetsTheWelcomeWithGrantedCapsThenTheSessionsAndPings) {
  TestServer server({.answers = true});
  // Caps the server does not grant, unknown names and values that are not strings are dropped
  // without an error: of the first row's six only answers and prefs remain. When none remain, as
  // in the last row, the welcome has no caps key at all.
  const struct {
    const char* from;
    std::optional<std::string> caps;
    std::string welcome;
  } cases[] = {
      {"127.0.0.2", R"(["chat","details","answers","prefs","x",5])",
       R"({"type":"welcome","v":1,"desktop":"Test desk","os":"linux","caps":["answers","prefs"]})"},
      {"127.0.0.3", std::nullopt, R"({"type":"welcome","v":1,"desktop":"Test desk","os":"linux"})"},
      {"127.0.0.4", R"(["services","details","chat"])", R"({"type":"welcome","v":1,"desktop":"Test desk","os":"linux"})"},
  };
  for (const auto& c : cases) {
    test::TlsPhone phone(c.from, server.port);
    ASSERT_TRUE(phone.ok());
    ASSERT_TRUE(phone.hello(kToken, c.caps));
    EXPECT_EQ(phone.read_line(), c.welcome);
    EXPECT_EQ(phone.read_line(), kSessions) << "the hub's records follow the welcome";
    ASSERT_TRUE(phone.send(R"({"type":"ping"})"));
    EXPECT_EQ(phone.read_line(), kPong);
    EXPECT_EQ(server.hub->phone_count(), 1u);
    ASSERT_TRUE(phone.send(R"({"type":"bye"})"));
    bool clean = false;
    EXPECT_EQ(phone.read_to_end(&clean), "") << "bye ends the session without a word";
    EXPECT_TRUE(clean);
    // The session ends on the server's side a moment after the phone sees the close. The next row
    // expects exactly one phone in the hub, so this one must be gone first.
    EXPECT_TRUE(test::eventually([&] { return server.hub->phone_count() == 0 && server.open() == 0; }));
  }
}

TEST(PhoneSession, ARefusedHelloWaitsThenGetsTheAuthErrorAndIsClosed) {
  TestServer server;
  // Same length as the real token and different only in the last character, so a comparison that
  // stops early would let it in.
  const std::string wrong_last = kToken.substr(0, kToken.size() - 1) + "y";
  // The second row has the full token with one x more, so a matching beginning must not be enough.
  // The version must be the integer 1: 1.0, the text "1" and a missing version are all refused.
  const std::string cases[] = {
      R"({"type":"hello","v":1,"token":")" + wrong_last + R"("})",
      R"({"type":"hello","v":1,"token":")" + kToken + R"(x"})",
      R"({"type":"hello","v":1.0,"token":")" + kToken + R"("})",
      R"({"type":"hello","v":"1","token":")" + kToken + R"("})",
      R"({"type":"hello","token":")" + kToken + R"("})",
      R"({"type":"hello","v":1,"token":5})",
  };
  for (const auto& hello : cases) {
    test::TlsPhone phone("127.0.0.2", server.port);
    ASSERT_TRUE(phone.ok());
    // Started before the hello goes out, so the measured time includes the server's whole delay
    // and can only come out too long, never too short.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(phone.send(hello));
    EXPECT_EQ(phone.read_line(), R"({"type":"error","code":"auth","message":"bad token or version"})") << hello;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << hello;
    EXPECT_EQ(phone.read_to_end(), "");
  }
  EXPECT_TRUE(test::eventually([&] { return server.open() == 0; }));
}

TEST(PhoneSession, AFirstLineThatIsNoHelloOrNoLineAtAllClosesWithoutAByte) {
  TestServer server;
  // Unlike a hello with a bad token, these get no error line. The type is compared with its letter
  // case, so Hello is not a hello, and an array is valid JSON but not a message.
  for (const char* first : {R"({"type":"ping"})", "not json", R"(["hello"])", R"({"type":"Hello","v":1})"}) {
    test::TlsPhone phone("127.0.0.2", server.port);
    ASSERT_TRUE(phone.ok());
    ASSERT_TRUE(phone.send(first));
    EXPECT_EQ(phone.read_to_end(), "") << first;
  }
  // Two new addresses waiting at the TCP level put the server under load: 3 s for the hello.
  const int a = test::connect_from("127.0.0.20", server.port), b = test::connect_from("127.0.0.21", server.port);
  // Both raw connections must be counted before the third phone arrives, or it might be admitted
  // while the server is not yet under load and get a longer deadline.
  ASSERT_TRUE(test::eventually([&] { return server.open() == 2; }));
  test::TlsPhone silent("127.0.0.22", server.port);
  ASSERT_TRUE(silent.ok());
  ::close(a);
  ::close(b);
  // The clock starts only after the TLS handshake, when part of the 3 seconds may be gone. That is
  // why the check below asks for just 1 second.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "closed by the hello deadline, not at once";
}

TEST(PhoneSession, AfterTheWelcomeOddLinesAreIgnoredAndBadJsonEndsTheSession) {
  TestServer server;
  auto phone = welcomed_phone(server, "127.0.0.2");
  ASSERT_TRUE(phone);
  // The longest line the server takes: 65,536 bytes before CR LF.
  const std::string head = R"({"type":"ping","pad":")", tail = R"("})";
  // The head is 22 bytes and the tail 2, so 65,512 letters of padding make exactly 65,536. The CR
  // LF is not counted.
  ASSERT_TRUE(phone->write(head + std::string(65536 - head.size() - tail.size(), 'p') + tail + "\r\n"));
  EXPECT_EQ(phone->read_line(), kPong);
  // None of these gets an answer; the ping after them proves it.
  for (const std::string& ignored :
       {std::string("[1,2]"), std::string(R"({"no":"type"})"), std::string(R"({"type":5})"),
        std::string(R"({"type":"hello","v":1,"token":")") + kToken + "\"}", std::string(R"({"type":"getDiff","pillId":"p","fileId":1})"),
        std::string(R"({"type":"answer","fingerprint":"f","picks":[["a"]]})"), std::string(R"({"type":"chatSend","text":"hi"})"),
        std::string(R"({"type":"decision","fingerprint":"f","decision":"allow"})"), std::string(R"({"type":"whatever"})"),
        std::string("\r\n"), std::string(R"({"type":"ping","deep":)") + nested(127) + "}"}) {
    ASSERT_TRUE(phone->send(ignored));
  }
  ASSERT_TRUE(phone->send(R"({"type":"ping"})"));
  // Two pongs are due: one for the ping sent just above and one for the deep ping that ends the
  // list. Its 127 arrays inside the object make 128 levels, which is still accepted.
  EXPECT_EQ(phone->read_line(), kPong);
  EXPECT_EQ(phone->read_line(), kPong) << "only the pings were answered";
  // One level deeper than allowed is not valid JSON: the session ends silently.
  ASSERT_TRUE(phone->send(R"({"type":"ping","deep":)" + nested(128) + "}"));
  EXPECT_EQ(phone->read_to_end(), "");
  EXPECT_TRUE(test::eventually([&] { return server.hub->phone_count() == 0; }));

  auto garbled = welcomed_phone(server, "127.0.0.3");
  ASSERT_TRUE(garbled);
  // The closing brace is missing. Broken JSON ends a welcomed session without an error line,
  // unlike a line that is too long.
  ASSERT_TRUE(garbled->send("{\"type\":\"ping\""));
  EXPECT_EQ(garbled->read_to_end(), "");
}

TEST(PhoneSession, ALineTooLongDuringOrAfterTheHelloGetsTheProtocolError) {
  TestServer server;
  const std::string error = R"({"type":"error","code":"protocol","message":"line too long"})";
  test::TlsPhone first("127.0.0.2", server.port);
  ASSERT_TRUE(first.ok());
  // One byte over the limit, sent before any hello, so the length is enforced from the very first
  // line.
  ASSERT_TRUE(first.write(std::string(65537, 'a') + "\n"));
  // read_to_end returns the raw text with its line ends, hence the newline. Comparing everything
  // also shows that nothing follows the error.
  EXPECT_EQ(first.read_to_end(), error + "\n");

  auto phone = welcomed_phone(server, "127.0.0.3");
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->write(std::string(65537, 'b') + "\r\n"));
  EXPECT_EQ(phone->read_to_end(), error + "\n");
  EXPECT_TRUE(test::eventually([&] { return server.hub->phone_count() == 0 && server.open() == 0; }));
}

TEST(PhoneSession, EightPhonesFillTheServerAndANinthIsClosedAtOnce) {
  TestServer server;
  std::vector<std::unique_ptr<test::TlsPhone>> phones;
  for (int i = 0; i < 8; ++i) {
    const std::string from = "127.0.0." + std::to_string(30 + i);
    phones.push_back(welcomed_phone(server, from.c_str()));
    ASSERT_TRUE(phones.back()) << from;
  }
  EXPECT_EQ(server.hub->phone_count(), 8u);
  // A bare TCP connection is enough here: the server closes it without waiting for a TLS
  // handshake.
  const int ninth = test::connect_from("127.0.0.40", server.port);
  ASSERT_GE(ninth, 0);
  EXPECT_TRUE(test::closed_by_server(ninth));
  ::close(ninth);
  // The phones that are in stay connected.
  ASSERT_TRUE(phones.front()->send(R"({"type":"ping"})"));
  EXPECT_EQ(phones.front()->read_line(), kPong);
}

TEST(PhoneSession, SilenceAfterTheWelcomeEndsTheSessionAtTheIdleLimit) {
  TestServer server;
  // Set before the phone connects, so that its session runs with the short limit from the start.
  server.context->idle_limit = 300ms;
  auto phone = welcomed_phone(server, "127.0.0.2");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->read_to_end(), "");
  EXPECT_TRUE(test::eventually([&] { return server.hub->phone_count() == 0 && server.open() == 0; }));
}

TEST(PhoneSession, APhoneTooSlowForTheHubIsDroppedAndEndsAtItsNextLine) {
  TestServer server;
  auto slow = welcomed_phone(server, "127.0.0.2");
  auto other = welcomed_phone(server, "127.0.0.3");
  ASSERT_TRUE(slow && other);
  // Neither phone reads: once the socket buffers are full, each queue fills up and the hub drops it.
  const auto big = std::make_shared<const std::string>(R"({"type":"bulk","pad":")" + std::string(60000, 'x') + "\"}");
  int sent = 0;
  // The bound on the rounds keeps the test from looping for ever if the hub never drops a phone;
  // the assertion below then reports it.
  while (server.hub->phone_count() > 0 && sent < 5000) {
    server.hub->hub_broadcast(big);
    ++sent;
  }
  ASSERT_EQ(server.hub->phone_count(), 0u);
  ASSERT_TRUE(slow->send(R"({"type":"ping"})"));
  // What was queued is still written; the ping ends the session instead of being answered.
  const std::string rest = slow->read_to_end();
  EXPECT_EQ(rest.find("pong"), std::string::npos);
  // The last line arrives whole: being dropped does not cut a queued line short.
  EXPECT_TRUE(rest.ends_with("\"}\n"));
  // Fewer lines arrive than were broadcast, because those sent after the phone's queue was full
  // never reached it.
  EXPECT_LT(static_cast<int>(std::ranges::count(rest, '\n')), sent);
}

TEST(PhoneSession, DisconnectingAllPhonesSendsEachTheErrorAndEndsTheSessions) {
  TestServer server;
  auto a = welcomed_phone(server, "127.0.0.2");
  auto b = welcomed_phone(server, "127.0.0.3");
  ASSERT_TRUE(a && b);
  server.hub->disconnect_all_phones("closed", "answers setting changed");
  // Each phone must receive its own copy of the error, carrying the code and message given to the
  // hub, and then the end of the stream.
  for (auto* phone : {a.get(), b.get()}) {
    EXPECT_EQ(phone->read_line(), R"({"type":"error","code":"closed","message":"answers setting changed"})");
    EXPECT_EQ(phone->read_to_end(), "");
  }
  EXPECT_TRUE(test::eventually([&] { return server.open() == 0; }));
}

}  // namespace
