// The websocket into the relay room against a fake relay in Node (npm ws): the request as the relay
// sees it, every answer's classification, frames, ping and close, the read limit, abandoning a
// hanging attempt, and wss with a private certification authority that only a test root list
// trusts. In a network namespace of its own the fake relay holds port 8080.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/phone_link/relay_socket.h"
#include "tests/phone_link/relay/node_peer.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

const RelayKey kKey(std::string(32, 'r'));
const std::string kAccess = std::string(42, 'A') + "E";  // 43 characters, 32 bytes

// Fills the prefix up to the 22 characters of a room name. The fake relay picks its behaviour by
// the prefix. It must not be longer than 22, or the unsigned subtraction wraps to a huge count.
std::string room(const std::string& prefix) { return prefix + std::string(22 - prefix.size(), 'A'); }

std::shared_ptr<const RelaySecrets> secrets_for(const std::string& room_text) {
  return std::make_shared<const RelaySecrets>(RelaySecrets{room_text, kAccess, kKey});
}

// Two threads running one io_context, so callbacks arrive on another thread than the test's and
// results have to cross over through promises.
class Runtime {
 public:
  Runtime() {
    // The body runs after all members are initialised, so the work guard already exists. Without
    // it run() could find nothing to do and return before the first connection attempt.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // Stopping makes run() return even with operations still pending; their handlers are then not
  // called. The threads must be joined before they are destroyed, since destroying a joinable
  // std::thread ends the program.
  ~Runtime() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  // Declared after io because it is built from its executor, and so it is also destroyed before
  // io.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io.get_executor()};
  std::vector<std::thread> threads_;
};

using Result = std::expected<RelaySocket, RelayConnectFailure>;

// A connection attempt in progress: the task to abort it with and the future its result will
// arrive in.
struct Attempt {
  std::shared_ptr<AbortableTask> task;
  // Shared with the callback, which may run late or not at all. Because the attempt keeps its own
  // reference, an abandoned callback leaves the future waiting instead of ready with a broken
  // promise. It must stay above the future, which is taken from it during initialisation.
  std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
  std::future<Result> future = promise->get_future();
};

// Returns at once without waiting for an answer, for tests that act while the attempt is still
// running.
Attempt start(Runtime& rt, const RelayAddress& address, const std::string& room_text,
              std::span<const std::string_view> roots = builtin_relay_roots()) {
  Attempt a;
  a.task = connect_relay_socket(
      rt.io.get_executor(), address, secrets_for(room_text), [p = a.promise](Result r) { p->set_value(std::move(r)); },
      roots);
  return a;
}

Result connect(Runtime& rt, const RelayAddress& address, const std::string& room_text,
               std::span<const std::string_view> roots = builtin_relay_roots()) {
  auto a = start(rt, address, room_text, roots);
  // A hanging attempt is aborted after 20 seconds so the test run can go on.
  if (a.future.wait_for(20s) != std::future_status::ready) {
    a.task->abort();
    // Needed because many callers expect the very failure returned below: without it a hang would
    // pass as the expected refusal.
    ADD_FAILURE() << "no result";
    return std::unexpected(RelayConnectFailure::failed);
  }
  return a.future.get();
}

// Runs one asynchronous socket operation and waits for it.
template <class Start>
beast::error_code await(Start&& op) {
  auto done = std::make_shared<std::promise<beast::error_code>>();
  // The default argument lets one handler serve both kinds of completion, those that pass a byte
  // count and those that pass only the error. The promise is shared, so the handler can still fill
  // it after the wait was given up.
  op([done](beast::error_code ec, std::size_t = 0) { done->set_value(ec); });
  auto f = done->get_future();
  if (f.wait_for(20s) != std::future_status::ready) return asio::error::timed_out;
  return f.get();
}

class RelaySocketTest : public ::testing::Test {
 protected:
  // 0 asks for any free port, and start_relay reads back the one in use from the relay's output.
  static uint16_t port_for_plain() { return std::getenv("NUBIX_PRIVATE_NETWORK") ? 8080 : 0; }

  // Starts a fake relay; its port.
  uint16_t start_relay(std::vector<std::string> args) {
    relay_ = std::make_unique<NodePeer>("fake_relay.mjs", args);
    const auto port = relay_->line_after("listening ");
    // 0 means the relay never reported its port.
    if (!port) return 0;
    return static_cast<uint16_t>(std::stoi(*port));
  }
  // The next request the relay logged, as JSON.
  nlohmann::json next_request() {
    // Takes the next logged request from the relay's output, so calls must keep step with the
    // connections made. A missing line gives a null JSON value, which the caller can test for.
    const auto line = relay_->line_after("request ");
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }

  // Sockets held by a test body are destroyed before the fixture's members, so the io_context they
  // use outlives them.
  Runtime rt_;
  std::unique_ptr<NodePeer> relay_;
};

TEST_F(RelaySocketTest, RequestCarriesTargetHostAccessKeyAndJoinProof) {
  const uint16_t port = start_relay({std::to_string(port_for_plain())});
  ASSERT_NE(port, 0);
  auto socket = connect(rt_, {"127.0.0.1", port, false}, room("main"));
  ASSERT_TRUE(socket.has_value());
  EXPECT_FALSE(socket->secure());
  EXPECT_TRUE(socket->tcp().socket().is_open());
  {
    // Reads the option back from the system's socket, so it proves the setting took effect and not
    // merely that it was asked for.
    asio::ip::tcp::no_delay nodelay;
    socket->tcp().socket().get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
  }

  const auto request = next_request();
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["url"], "/v1/room/" + room("main") + "?role=pc");
  EXPECT_EQ(request["version"], "1.1");
  std::vector<std::pair<std::string, std::string>> headers;
  // The relay logs the headers as one flat list of names and values in turn: entry 0 is a name,
  // entry 1 its value, and so on.
  for (std::size_t i = 0; i + 1 < request["headers"].size(); i += 2)
    headers.emplace_back(request["headers"][i], request["headers"][i + 1]);
  // Must stop the test on a mismatch, because the lines below index the entries 0 to 6.
  ASSERT_EQ(headers.size(), 7u);
  const std::vector<std::string> names{"host", "connection", "upgrade", "sec-websocket-version", "sec-websocket-key",
                                       "authorization", "sec-websocket-protocol"};
  // The order of the headers is fixed here but not their letter case. The cast to unsigned char is
  // needed because tolower is undefined for negative values.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string lower = headers[i].first;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower, names[i]);
  }
  EXPECT_EQ(headers[0].second, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(headers[1].second, "Upgrade");
  EXPECT_EQ(headers[2].second, "websocket");
  EXPECT_EQ(headers[3].second, "13");
  EXPECT_EQ(headers[4].second.size(), 24u);  // base64 of 16 bytes
  // 16 bytes are five groups of three and one byte over, and a last group of one byte ends in two
  // padding signs.
  EXPECT_TRUE(headers[4].second.ends_with("=="));
  EXPECT_EQ(headers[5].second, "Bearer " + kAccess);
  // Worked out here from the key alone, so the test notices if the socket derives its proof with
  // another label or length. The 32 bytes become 43 characters.
  const std::string proof = base64url_nopad(hkdf_sha256(kKey.view(), "", "bravik-relay/v1 join", 32));
  EXPECT_EQ(headers[6].second, "bravik.v1, bravik.join." + proof);
  EXPECT_EQ(proof.size(), 43u);

  // Frames both ways, a ping, and the relay's close.
  const std::string payload(300, '\x5a');
  EXPECT_FALSE(await([&](auto h) { socket->write_binary(payload, h); }));
  beast::flat_buffer buffer;
  EXPECT_FALSE(await([&](auto h) { socket->read(buffer, h); }));
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), payload);
  EXPECT_EQ(relay_->line_after("message "), "300");
  // The ping handler receives only an error, so it is wrapped to call the common handler with a
  // count of 0.
  EXPECT_FALSE(await([&](auto h) { socket->ping([h](beast::error_code ec) { h(ec, 0); }); }));
  EXPECT_FALSE(await([&](auto h) {
    socket->visit([&](auto& ws) {
      // The stream has to be switched to text for this message, which the fake relay takes as the
      // order to close. The buffer refers to a string literal, so it stays valid until the write
      // ends.
      ws.text(true);
      ws.async_write(asio::buffer(std::string_view("close")), h);
    });
  }));
  buffer.clear();
  // A read ended by the peer's close frame reports closed, and the code and reason can then be
  // read from the stream.
  EXPECT_EQ(await([&](auto h) { socket->read(buffer, h); }), beast::websocket::error::closed);
  socket->visit([](auto& ws) {
    EXPECT_EQ(ws.reason().code, 1000);
    EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()), "bye");
  });
}

TEST_F(RelaySocketTest, AnswersAreClassified) {
  const uint16_t port = start_relay({"0"});
  ASSERT_NE(port, 0);
  struct Case {
    std::string prefix;
    std::optional<RelayConnectFailure> failure;  // none: connected
  };
  // 401 and 403 count as refused and 429 as throttled. The other error statuses, 409 among them,
  // are plain failures.
  const Case cases[] = {
      {"s401", RelayConnectFailure::refused}, {"s403", RelayConnectFailure::refused},
      {"s429", RelayConnectFailure::throttled}, {"s404", RelayConnectFailure::failed},
      {"s409", RelayConnectFailure::failed},  {"s500", RelayConnectFailure::failed},
      {"noproto", RelayConnectFailure::failed}, {"other", RelayConnectFailure::failed},
      {"join", std::nullopt},                 {"plain", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = connect(rt_, {"127.0.0.1", port, false}, room(c.prefix));
    if (c.failure) {
      ASSERT_FALSE(result.has_value()) << c.prefix;
      EXPECT_EQ(result.error(), *c.failure) << c.prefix;
    } else {
      EXPECT_TRUE(result.has_value()) << c.prefix;
    }
  }
  // A name through the resolver, and a port where nothing listens.
  EXPECT_TRUE(connect(rt_, {"localhost", port, false}, room("plain")).has_value());
  asio::io_context probe;
  // Binding to port 0 yields a free port, and closing the acceptor leaves it with nobody
  // listening. The io_context never runs because only synchronous calls are made on it.
  asio::ip::tcp::acceptor closed(probe, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t unused = closed.local_endpoint().port();
  closed.close();
  EXPECT_EQ(connect(rt_, {"127.0.0.1", unused, false}, room("plain")).error(), RelayConnectFailure::failed);
  // Secrets that would break the request line or a header never go out.
  auto bad = std::make_shared<const RelaySecrets>(RelaySecrets{room("plain") + "\r\n", kAccess, kKey});
  std::promise<Result> p;
  auto task = connect_relay_socket(rt_.io.get_executor(), {"127.0.0.1", port, false}, bad,
                                   [&](Result r) { p.set_value(std::move(r)); });
  EXPECT_EQ(p.get_future().get().error(), RelayConnectFailure::failed);
}

TEST_F(RelaySocketTest, IncomingMessagesAreLimited) {
  const uint16_t port = start_relay({"0"});
  auto socket = connect(rt_, {"127.0.0.1", port, false}, room("plain"));
  ASSERT_TRUE(socket.has_value());
  // The order matters: Beast fails the connection on a message over the limit, so the size that is
  // still allowed has to come first on this one socket.
  for (const std::size_t size : {kRelayReadLimit, kRelayReadLimit + 1}) {
    const std::string ask = "big " + std::to_string(size);
    EXPECT_FALSE(await([&](auto h) {
      socket->visit([&](auto& ws) {
        ws.text(true);
        ws.async_write(asio::buffer(ask), h);
      });
    }));
    beast::flat_buffer buffer;
    const auto ec = await([&](auto h) { socket->read(buffer, h); });
    if (size == kRelayReadLimit) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(buffer.size(), size);
    } else {
      EXPECT_EQ(ec, beast::websocket::error::message_too_big);
    }
  }
}

TEST_F(RelaySocketTest, AbandonedAttemptClosesTheSocket) {
  const uint16_t port = start_relay({"0"});
  auto attempt = start(rt_, {"127.0.0.1", port, false}, room("silent"));
  // Waiting for the logged request makes sure the abort hits an attempt that is already waiting
  // for its answer, not one still connecting.
  ASSERT_FALSE(next_request().is_null());  // the relay holds the request and never answers
  attempt.task->abort();
  EXPECT_TRUE(relay_->line_after("closed").has_value());
  // The callback never comes for an abandoned attempt.
  EXPECT_EQ(attempt.future.wait_for(200ms), std::future_status::timeout);
  attempt.task->abort();  // twice does nothing
}

// A private certification authority and a relay certificate for localhost, 127.0.0.1 and ::1.
struct PrivateCa {
  explicit PrivateCa(const std::filesystem::path& dir) : dir(dir) {
    const std::string d = dir.string();
    // Makes a root certificate, a request for the relay's own and the signed result with its
    // alternative names. The steps are joined by &&, so the closing word is printed only if all of
    // them worked. The directory stands in single quotes and so must not contain one.
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=Test-Relay-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        "2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr "
        "-subj /CN=localhost 2>/dev/null && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > ext.txt && "
        "openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.txt "
        "-out relay.pem 2>/dev/null && "
        "openssl x509 -in ca.pem -outform der -out ca.der && echo made";
    ok = test::capture(script).find("made") != std::string::npos;
    std::ifstream in(dir / "ca.der", std::ios::binary);
    // If the file was not made this stays empty, and ok tells the test to stop.
    root_der.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir;
  bool ok = false;
  std::string root_der;
};

TEST_F(RelaySocketTest, WssTrustsOnlyTheGivenRoots) {
  test::TempEnv temp;
  PrivateCa ca(temp.root());
  ASSERT_TRUE(ca.ok);
  const uint16_t port =
      start_relay({"0", (ca.dir / "relay.pem").string(), (ca.dir / "relay.key").string()});
  ASSERT_NE(port, 0);
  // Views the bytes inside ca, which must therefore live as long as the attempts that use this
  // list.
  const std::string_view test_root[] = {ca.root_der};

  // The built-in roots do not know the private authority.
  EXPECT_EQ(connect(rt_, {"localhost", port, true}, room("plain")).error(), RelayConnectFailure::failed);
  // With it as the only root: a DNS name (with SNI), the IPv4 literal, and [::1] as the address ::1.
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    auto socket = connect(rt_, {host, port, true}, room("plain"), test_root);
    ASSERT_TRUE(socket.has_value()) << host;
    EXPECT_TRUE(socket->secure());
    const auto request = next_request();
    // Entry 1 is the value of the first header, Host. For IPv6 it keeps the brackets, although the
    // certificate is matched against the bare address.
    EXPECT_EQ(request["headers"][1], std::string(host) + ":" + std::to_string(port));
    const std::string payload = "through TLS";
    EXPECT_FALSE(await([&](auto h) { socket->write_binary(payload, h); }));
    beast::flat_buffer buffer;
    EXPECT_FALSE(await([&](auto h) { socket->read(buffer, h); }));
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), payload);
  }
  // A name the certificate does not carry.
  EXPECT_EQ(connect(rt_, {"127.0.0.2", port, true}, room("plain"), test_root).error(), RelayConnectFailure::failed);
  // The system store is never consulted: an empty list trusts nothing.
  EXPECT_EQ(connect(rt_, {"localhost", port, true}, room("plain"), {}).error(), RelayConnectFailure::failed);
}

TEST(RelayRoots, BuiltInRootsAreParseableCertificates) {
  const auto roots = builtin_relay_roots();
  ASSERT_FALSE(roots.empty());
  for (const auto der : roots) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it works on a local copy.
    // With nullptr as its first argument it allocates the certificate, which the test must free.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_NE(X509_check_ca(cert), 0);
    X509_free(cert);
  }
  EXPECT_TRUE(make_relay_tls_config(roots).has_value());
}

}  // namespace
