// The relay client against a stand-in for the relay room in Node (npm ws) that the test drives,
// with the phone played by the Node phone of the relay encryption tests: the handshake, the phone
// protocol through sealed frames, the ends of a session, the relay's refusals and close reasons,
// the back-off, keep-alive and silence on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/foundation/runtime.h"
#include "app/phone_link/relay_session.h"
#include "tests/phone_link/fixed_switches.h"
#include "tests/phone_link/relay/node_peer.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

using namespace std::chrono_literals;

namespace {

// A clock that moves only when the test says so; its timers fire then, in the order they are due.
class ManualClock : public RelayClock {
 public:
  struct Timer : RelayTimer {
    std::mutex* mutex = nullptr;
    bool live = true;
    std::chrono::milliseconds delay{};
    time_point due;
    boost::asio::any_io_executor executor;
    std::function<void()> fire;
    // A cancelled timer lets go of its callback at once, as an Asio timer does: the callback holds
    // the loop, and the loop holds this clock.
    void cancel() override {
      std::function<void()> dropped;
      std::lock_guard lock(*mutex);
      live = false;
      dropped.swap(fire);
    }
  };

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::shared_ptr<RelayTimer> start(boost::asio::any_io_executor executor, std::chrono::milliseconds delay,
                                    std::function<void()> fire) override {
    auto timer = std::make_shared<Timer>();
    timer->mutex = &mutex_;
    timer->delay = delay;
    timer->executor = std::move(executor);
    timer->fire = std::move(fire);
    std::lock_guard lock(mutex_);
    timer->due = now_ + delay;
    timers_.push_back(timer);
    return timer;
  }

  // Moves the time on; every live timer that is due fires on its executor (where a cancel made
  // before it runs still stops it).
  void advance(std::chrono::milliseconds by) {
    std::vector<std::shared_ptr<Timer>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      std::erase_if(timers_, [&](const std::shared_ptr<Timer>& t) {
        if (!t->live) return true;
        if (t->due > now_) return false;
        due.push_back(t);
        return true;
      });
    }
    std::ranges::sort(due, {}, &Timer::due);
    for (auto& t : due) {
      boost::asio::post(t->executor, [t] {
        std::function<void()> run;
        {
          std::lock_guard lock(*t->mutex);
          if (!t->live) return;
          t->live = false;
          run.swap(t->fire);
        }
        run();
      });
    }
  }
  // The delays of the live timers, shortest first.
  std::vector<std::chrono::milliseconds> live() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& t : timers_)
      if (t->live) out.push_back(t->delay);
    std::ranges::sort(out);
    return out;
  }
  bool has_live(std::chrono::milliseconds delay) const { return std::ranges::count(live(), delay) > 0; }

 private:
  mutable std::mutex mutex_;
  time_point now_ = time_point(std::chrono::hours(1000));
  std::vector<std::shared_ptr<Timer>> timers_;
};

const std::string kToken = "relay-test-token-0123456789abcdef";
const RelayKey kKey(std::string("0123456789abcdef0123456789abcdef"));
const std::string kRoom = "roomroomroomroomroom0A";  // 22 characters, 16 bytes
const std::string kAccess = std::string(42, 'k') + "A";

std::string hex_of(const std::string& text) { return to_hex(text); }

class RelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<NodePeer>("room_relay.mjs", std::vector<std::string>{});
    const auto port = relay_->line_after("listening ");
    ASSERT_TRUE(port);
    port_ = static_cast<uint16_t>(std::stoi(*port));
  }
  void TearDown() override {
    if (client_.task) stop_relay_client(client_);
  }

  void start_client(RelayAddress address = {}) {
    if (address.host.empty()) address = {"127.0.0.1", port_, false};
    client_ = spawn_relay_client(async_runtime().io().get_executor(), address, context_,
                                 std::make_shared<const RelaySecrets>(RelaySecrets{kRoom, kAccess, kKey}), clock_);
  }
  RelayState state() const { return relay_state_of(*client_.state); }
  bool state_becomes(RelayState wanted) {
    return test::eventually([&] { return state() == wanted; }, 30s);
  }
  // The next line of the relay that starts with prefix (other lines are skipped).
  std::optional<std::string> relay_line(const std::string& prefix) { return relay_->line_after(prefix); }

  // After the computer left a connection a linked phone was on: unreachable, the phone gone, the
  // first back-off (2 s), then a new connection that waits for a phone.
  void expect_left_then_reconnected_after_the_first_back_off() {
    EXPECT_TRUE(state_becomes(RelayState::unreachable)) << relay_state_name(state());
    EXPECT_TRUE(test::eventually([&] { return hub_->phone_count() == 0; }, 30s));
    ASSERT_TRUE(test::eventually([&] { return clock_->has_live(2s); }, 30s));
    clock_->advance(2s);
    EXPECT_TRUE(relay_line("open"));
    EXPECT_TRUE(state_becomes(RelayState::waiting));
  }

  // A new phone that has done its handshake through the room; nullptr on failure.
  std::unique_ptr<NodePeer> join_phone() {
    auto phone = std::make_unique<NodePeer>("fake_phone.mjs", std::vector<std::string>{base64url_nopad(kKey.view()), kRoom});
    phone->send("start");
    const auto init = phone->line_after("init ");
    if (!init) return nullptr;
    relay_->send("binary " + *init);
    // Frames of an earlier session still on their way are passed over (a frame is never 58 bytes).
    auto accept = relay_line("binary ");
    while (accept && accept->size() != 2 * kRelayHandshakeSize) accept = relay_line("binary ");
    if (!accept) return nullptr;
    phone->send("accept " + *accept);
    if (phone->line() != "ok") return nullptr;
    return phone;
  }
  // Seals a line (with its line feed) as the phone and sends it into the room.
  void phone_says(NodePeer& phone, const std::string& line) {
    phone.send("seal " + hex_of(line + "\n"));
    relay_->send("binary " + *phone.line_after("frame "));
  }
  // The next frame the computer sent, opened by the phone; nothing when it does not open.
  std::optional<std::string> phone_hears(NodePeer& phone) {
    const auto frame = relay_line("binary ");
    if (!frame) return std::nullopt;
    phone.send("open " + *frame);
    const auto payload = phone.line_after("");
    if (!payload || !payload->starts_with("payload ")) return std::nullopt;
    return from_hex(payload->substr(8));
  }
  // Reads opened frames until one of the given type arrives.
  std::optional<Json> phone_hears_type(NodePeer& phone, const std::string& type) {
    for (int i = 0; i < 8; ++i) {
      const auto line = phone_hears(phone);
      if (!line) return std::nullopt;
      const Json message = Json::parse(*line);
      if (message["type"] == type) return message;
    }
    return std::nullopt;
  }
  std::string hello(const std::string& caps = R"(["relay"])") {
    return R"({"type":"hello","v":1,"token":")" + kToken + R"(","caps":)" + caps + "}";
  }
  // A linked phone: handshake, hello, welcome.
  std::unique_ptr<NodePeer> linked_phone() {
    auto phone = join_phone();
    if (!phone) return nullptr;
    phone_says(*phone, hello());
    if (!phone_hears_type(*phone, "welcome")) return nullptr;
    return phone;
  }

  std::shared_ptr<PhoneHub> hub_ = std::make_shared<PhoneHub>();
  std::shared_ptr<ServerContext> context_ = std::make_shared<ServerContext>(
      "Desk", hub_, [] { return uint64_t{1'700'000'000'000}; }, kToken,
      std::make_shared<test::FixedSwitches>(test::SwitchValues{.relay = true}));
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<NodePeer> relay_;
  uint16_t port_ = 0;
  RelayClient client_;
};

TEST_F(RelaySessionTest, APhoneJoinsSpeaksTheProtocolThroughSealedFramesAndIsToldTheAccessKey) {
  start_client();
  ASSERT_TRUE(relay_line("open"));
  ASSERT_TRUE(state_becomes(RelayState::waiting));

  auto phone = join_phone();
  ASSERT_TRUE(phone);
  EXPECT_EQ(state(), RelayState::waiting);  // until the phone's first frame
  phone_says(*phone, hello());
  const auto welcome = phone_hears(*phone);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(*welcome, R"({"type":"welcome","v":1,"desktop":"Desk","os":"linux","caps":["relay"]})");
  EXPECT_EQ(state(), RelayState::linked);
  ASSERT_TRUE(test::eventually([&] { return hub_->phone_count() == 1; }, 30s));

  // Two lines in one payload, and a line split over two payloads, reach the session unchanged.
  phone->send("seal " + hex_of("{\"type\":\"ping\"}\n{\"type\":\"pi"));
  relay_->send("binary " + *phone->line_after("frame "));
  phone->send("seal " + hex_of("ng\"}\n"));
  relay_->send("binary " + *phone->line_after("frame "));
  EXPECT_EQ(phone_hears_type(*phone, "pong")->dump(), R"({"type":"pong"})");
  EXPECT_EQ(phone_hears_type(*phone, "pong")->dump(), R"({"type":"pong"})");

  // The relay-capable phone gets the access key line.
  Json line = Json::object();
  line["type"] = "relayAccess";
  line["access"] = kAccess;
  EXPECT_EQ(hub_->hub_broadcast_relay(std::make_shared<const std::string>(line.dump())), 1u);
  EXPECT_EQ(phone_hears_type(*phone, "relayAccess")->dump(), R"({"type":"relayAccess","access":")" + kAccess + R"("})");

  // A replayed frame ends the session: the state waits for a phone again and the hub lets it go.
  phone->send("seal " + hex_of("{\"type\":\"ping\"}\n"));
  const auto frame = phone->line_after("frame ");
  relay_->send("binary " + *frame);
  ASSERT_TRUE(phone_hears_type(*phone, "pong"));
  relay_->send("binary " + *frame);
  EXPECT_TRUE(state_becomes(RelayState::waiting));
  EXPECT_TRUE(test::eventually([&] { return hub_->phone_count() == 0; }, 30s));
}

TEST_F(RelaySessionTest, TheOfflineNoticeANewInitAndTheSessionsOwnEndLeaveTheRoomWaiting) {
  start_client();
  ASSERT_TRUE(relay_line("open"));
  auto phone = linked_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(state_becomes(RelayState::linked));

  // "offline" without its quotes is only a notice.
  relay_->send("text the phone went offline");
  phone_says(*phone, R"({"type":"ping"})");
  EXPECT_TRUE(phone_hears_type(*phone, "pong"));
  EXPECT_EQ(state(), RelayState::linked);
  relay_->send(R"(text {"type":"offline"})");
  EXPECT_TRUE(state_becomes(RelayState::waiting));
  EXPECT_TRUE(test::eventually([&] { return hub_->phone_count() == 0; }, 30s));

  // A second phone's init replaces the linked one's session.
  auto first = linked_phone();
  ASSERT_TRUE(first);
  ASSERT_TRUE(state_becomes(RelayState::linked));
  auto second = join_phone();
  ASSERT_TRUE(second);
  EXPECT_EQ(state(), RelayState::waiting);
  phone_says(*second, hello());
  EXPECT_TRUE(phone_hears_type(*second, "welcome"));
  EXPECT_EQ(state(), RelayState::linked);
  EXPECT_TRUE(test::eventually([&] { return hub_->phone_count() == 1; }, 30s));

  // The phone's bye ends the session from its side: the output ends, the room waits.
  phone_says(*second, R"({"type":"bye"})");
  EXPECT_TRUE(state_becomes(RelayState::waiting));
}

TEST_F(RelaySessionTest, StoppingTheClientDropsTheConnectionAndTheLinkedSession) {
  start_client();
  ASSERT_TRUE(relay_line("open"));
  auto phone = linked_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(test::eventually([&] { return hub_->phone_count() == 1; }, 30s));
  stop_relay_client(client_);
  EXPECT_EQ(state(), RelayState::off);
  EXPECT_TRUE(relay_line("closed"));
  EXPECT_TRUE(test::eventually([&] { return hub_->phone_count() == 0; }, 30s));
}

TEST_F(RelaySessionTest, ThreeBadInitsBlockHandshakesForTenSecondsAndAGoodOneResetsTheCount) {
  start_client();
  ASSERT_TRUE(relay_line("open"));
  auto phone = linked_phone();
  ASSERT_TRUE(phone);
  const std::string bad_init = "0101" + std::string(112, '0');  // a proof of zeros
  auto other = std::make_unique<NodePeer>("fake_phone.mjs", std::vector<std::string>{base64url_nopad(kKey.view()), kRoom});

  // Two bad inits, a good one (accepted: the count starts over), two bad ones: not blocked yet.
  relay_->send("binary " + bad_init);
  relay_->send("binary " + bad_init);
  auto joined = join_phone();
  ASSERT_TRUE(joined);
  phone_says(*joined, hello());
  ASSERT_TRUE(phone_hears_type(*joined, "welcome"));
  relay_->send("binary " + bad_init);
  relay_->send("binary " + bad_init);
  other->send("start");
  relay_->send("binary " + *other->line_after("init "));
  auto accept = relay_line("binary ");
  while (accept && accept->size() != 2 * kRelayHandshakeSize) accept = relay_line("binary ");
  ASSERT_TRUE(accept);
  other->send("accept " + *accept);
  EXPECT_EQ(other->line(), "ok");
  phone_says(*other, hello());
  ASSERT_TRUE(phone_hears_type(*other, "welcome"));

  // A frame without a session would count too; here: three bad inits in a row, then a good init
  // is ignored. The linked phone's ping is answered after it, so it was handled and changed nothing.
  for (int i = 0; i < 3; ++i) relay_->send("binary " + bad_init);
  auto blocked = std::make_unique<NodePeer>("fake_phone.mjs", std::vector<std::string>{base64url_nopad(kKey.view()), kRoom});
  blocked->send("start");
  relay_->send("binary " + *blocked->line_after("init "));
  phone_says(*other, R"({"type":"ping"})");
  EXPECT_TRUE(phone_hears_type(*other, "pong"));
  EXPECT_EQ(state(), RelayState::linked);

  // Ten seconds on, handshakes are answered again.
  clock_->advance(10s);
  auto after = join_phone();
  EXPECT_TRUE(after);
}

TEST_F(RelaySessionTest, RefusalsAndCloseReasonsGiveTheirStatesAndWaits) {
  struct Case {
    std::string command;  // to the relay, after the connection opened ("" for a status)
    int status;           // HTTP status of the upgrade instead
    RelayState state;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"", 401, RelayState::access_refused, 60s},
      {"", 403, RelayState::access_refused, 60s},
      {"", 429, RelayState::too_many, 60s},
      {"", 500, RelayState::unreachable, 2s},
      {"close 4000 replaced", 0, RelayState::room_taken, 60s},
      {"close 4000 join proof", 0, RelayState::room_taken, 60s},
      {"close 1008 not welcome", 0, RelayState::room_taken, 60s},
      {"close 1008 access key changed", 0, RelayState::access_refused, 60s},
      {"close 4001 access key changed", 0, RelayState::access_refused, 60s},
      {"close 1000 bye", 0, RelayState::unreachable, 2s},
      {"close -", 0, RelayState::unreachable, 2s},
      {"drop", 0, RelayState::unreachable, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.status));
    relay_->send("status " + std::to_string(c.status));
    clock_ = std::make_shared<ManualClock>();
    start_client();
    if (c.status) {
      ASSERT_TRUE(relay_line("refused "));
    } else {
      ASSERT_TRUE(relay_line("open"));
      ASSERT_TRUE(state_becomes(RelayState::waiting));
      relay_->send(c.command);
    }
    EXPECT_TRUE(state_becomes(c.state)) << relay_state_name(state());
    EXPECT_TRUE(test::eventually([&] { return clock_->has_live(c.wait); }, 30s));
    stop_relay_client(client_);
    EXPECT_EQ(state(), RelayState::off);
  }
}

TEST_F(RelaySessionTest, FailuresInARowBackOffToAMinuteAndASteadyConnectionStartsOver) {
  start_client();
  // Each connection ends at once: 2, 4, 8, 16, 32, 60, 60 seconds.
  for (const auto wait : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(relay_line("open"));
    relay_->send("close 1000 bye");
    ASSERT_TRUE(test::eventually([&] { return clock_->has_live(wait); }, 30s));
    EXPECT_EQ(state(), RelayState::unreachable);
    EXPECT_EQ(clock_->live(), std::vector<std::chrono::milliseconds>{wait});
    clock_->advance(wait);
  }
  // Up 31 s (a keep-alive on the way), then dropped: 2 s. The clock moves only once the keep-alive
  // timer is set (the state can change first; a later timer would never see those 31 s).
  ASSERT_TRUE(relay_line("open"));
  ASSERT_TRUE(state_becomes(RelayState::waiting));
  ASSERT_TRUE(test::eventually([&] { return clock_->has_live(25s); }, 30s));
  clock_->advance(31s);
  ASSERT_EQ(relay_line("text "), "ping");
  relay_->send("drop");
  ASSERT_TRUE(test::eventually([&] { return clock_->has_live(2s); }, 30s));
  clock_->advance(2s);
  // Up 20 s, then dropped: the back-off as it stands (4 s after the wait of 2).
  ASSERT_TRUE(relay_line("open"));
  ASSERT_TRUE(state_becomes(RelayState::waiting));
  ASSERT_TRUE(test::eventually([&] { return clock_->has_live(25s); }, 30s));
  clock_->advance(20s);
  relay_->send("drop");
  ASSERT_TRUE(test::eventually([&] { return clock_->has_live(4s); }, 30s));

  // No relay at all: the attempt fails and waits the back-off too.
  stop_relay_client(client_);
  relay_.reset();
  clock_ = std::make_shared<ManualClock>();
  start_client({"127.0.0.1", port_, false});
  EXPECT_TRUE(state_becomes(RelayState::unreachable));
  EXPECT_TRUE(test::eventually([&] { return clock_->has_live(2s); }, 30s));
}

TEST_F(RelaySessionTest, KeepAliveEvery25SecondsAndEightySecondsOfSilenceDropAtTheNextTick) {
  start_client();
  ASSERT_TRUE(relay_line("open"));
  ASSERT_TRUE(state_becomes(RelayState::waiting));
  // The clock moves only once no send waits (its 15 s limit would pass too).
  auto tick = [&] {
    ASSERT_TRUE(test::eventually([&] { return clock_->has_live(25s) && !clock_->has_live(15s); }, 30s));
    clock_->advance(25s);
  };
  // Pings at 25, 50 and 75 s; at 75 s a phone joins, which counts as hearing from the relay.
  for (int i = 0; i < 3; ++i) {
    tick();
    ASSERT_EQ(relay_line("text "), "ping");
  }
  ASSERT_TRUE(join_phone());
  // 100, 125 and 150 s: at most 75 s of silence, so the pings go on.
  for (int i = 0; i < 3; ++i) {
    tick();
    ASSERT_EQ(relay_line("text "), "ping");
  }
  // 175 s: 100 s without a word; the tick drops the connection without a close message.
  tick();
  EXPECT_EQ(relay_line("closed"), "");
  EXPECT_TRUE(state_becomes(RelayState::unreachable));
  // Up for more than 30 s: the back-off starts over.
  EXPECT_TRUE(test::eventually([&] { return clock_->has_live(2s); }, 30s));
}

}  // namespace

namespace {

// Walks the masked frames a client wrote and says whether one of them is a close frame.
bool has_close_frame(std::string_view bytes) {
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    if ((b0 & 0x0f) == 0x8) return true;
    std::uint64_t length = b1 & 0x7f;
    std::size_t header = 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (at + header + extra > bytes.size()) return false;
    if (extra) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
      header += extra;
    }
    if (b1 & 0x80) header += 4;
    at += header + length;
  }
  return false;
}

TEST_F(RelaySessionTest, AFrameTheWebsocketCannotReadEndsTheConnectionAndTheBackOffReconnects) {
  struct Case {
    const char* name;
    std::string frame;  // hex, as the relay writes it
  };
  const Case cases[] = {
      // A length of 5 written in the 16-bit form, which is only for lengths from 126 on.
      {"bad length", "827e0005" "0102030405"},
      // Frames from a server are never masked.
      {"masked", "8281" "01020304" "41"},
      // "\xc3(" is not UTF-8.
      {"invalid UTF-8 text", "8102" "c328"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_shared<ManualClock>();
    start_client();
    ASSERT_TRUE(relay_line("open"));
    auto phone = linked_phone();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(test::eventually([&] { return hub_->phone_count() == 1; }, 30s));
    // The relay then answers nothing, not even the computer's close; the clock of the loop stands
    // still, so no keep-alive or silence limit can end the connection instead.
    relay_->send("raw " + c.frame);
    // What the computer writes from then on, until the TCP end: a message already on its way to
    // the phone may come first, the close frame must come before the end.
    std::string written;
    bool ended = false;
    while (auto l = relay_->line()) {
      if (*l == "closed") {
        ended = true;
        break;
      }
      if (l->starts_with("deaf ")) written += from_hex(l->substr(5));
    }
    EXPECT_TRUE(ended) << "the dead connection was kept";
    EXPECT_TRUE(has_close_frame(written)) << to_hex(written) << ": no close frame";
    ASSERT_NO_FATAL_FAILURE(expect_left_then_reconnected_after_the_first_back_off());
    stop_relay_client(client_);
    ASSERT_TRUE(relay_line("closed"));
  }
}

}  // namespace

namespace {

// The TCP buffers of the test's own network namespace, for sockets made from now on; put back after.
class NamespaceTcpBuffers {
 public:
  explicit NamespaceTcpBuffers(const std::string& sizes) {
    for (const char* name : {"tcp_rmem", "tcp_wmem"}) {
      const std::filesystem::path file = std::filesystem::path("/proc/sys/net/ipv4") / name;
      saved_.emplace_back(file, test::read_file(file));
      ok_ = ok_ && std::system(("echo '" + sizes + "' > " + file.string()).c_str()) == 0;
    }
  }
  ~NamespaceTcpBuffers() {
    for (const auto& [file, text] : saved_)
      std::system(("echo '" + text.substr(0, text.find('\n')) + "' > " + file.string()).c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::pair<std::filesystem::path, std::string>> saved_;
  bool ok_ = true;
};

TEST_F(RelaySessionTest, ARelayThatStopsReadingIsLeftOnceASendWaitsFifteenSecondsAndTheBackOffReconnects) {
  if (!std::getenv("NUBIX_PRIVATE_NETWORK")) GTEST_SKIP() << "needs a network namespace of its own";
  // A few KB each way, so that one large message fills what the relay does not read.
  NamespaceTcpBuffers buffers("4096 4096 4096");
  ASSERT_TRUE(buffers.ok());
  relay_ = std::make_unique<NodePeer>("room_relay.mjs", std::vector<std::string>{});
  const auto port = relay_->line_after("listening ");
  ASSERT_TRUE(port);
  port_ = static_cast<uint16_t>(std::stoi(*port));
  start_client();
  ASSERT_TRUE(relay_line("open"));
  auto phone = linked_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(test::eventually([&] { return hub_->phone_count() == 1; }, 30s));

  relay_->send("stall");
  ASSERT_TRUE(relay_line("stalled"));
  Json line = Json::object();
  line["type"] = "relayAccess";
  line["access"] = std::string(40'000, 'a');
  const auto big = std::make_shared<const std::string>(line.dump());
  EXPECT_EQ(hub_->hub_broadcast_relay(big), 1u);
  EXPECT_EQ(hub_->hub_broadcast_relay(big), 1u);
  // The send waits on the full window; its limit is the only thing that can end it (the loop's
  // clock stands still until the test moves it).
  ASSERT_TRUE(test::eventually([&] { return clock_->has_live(15s); }, 30s)) << "no limit on the send";
  clock_->advance(15s);
  // The back-off as after any other failure, then a new connection.
  expect_left_then_reconnected_after_the_first_back_off();
}

}  // namespace
