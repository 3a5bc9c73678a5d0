// The WhatsApp link end to end: the gateway program's child slot (a shell script standing in for the
// gateway records how it was started), the device session against a fake gowa and openwa gateway
// (QR login, webhook registration, initial sync, failures), the link's start, stop, restart and
// supervisor ticks on a clock the test moves, whatsapp_test, and the exit steps.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/whatsapp/link.h"
#include "app/whatsapp/messages.h"
#include "app/whatsapp/process.h"
#include "app/whatsapp/session.h"
#include "app/whatsapp/state.h"
#include "app/whatsapp/views.h"
#include "app/whatsapp/webhook.h"
#include "platform/fake/secret_store.h"
#include "tests/support/free_port.h"
#include "tests/support/hmac.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"
#include "tests/whatsapp/fake_gateway.h"

namespace {

using namespace std::chrono_literals;

// The WhatsApp clock: fixed until a test moves it.
std::atomic<int64_t> g_clock_ms{0};
// The 1000 hour base keeps readings far above the clock's zero. The counter is not put back
// between tests in one process, so assertions work with differences from test_now() and not with
// absolute times.
SteadyTime test_now() { return SteadyTime(std::chrono::hours(1000)) + std::chrono::milliseconds(g_clock_ms.load()); }
// The counter is atomic because the link's background work can read the clock while a test moves
// it.
void advance(std::chrono::milliseconds by) { g_clock_ms += by.count(); }

// A tiny but valid 1x1 PNG.
std::string png_bytes() {
  // The element type is unsigned char because values above 0x7F in this list would be a narrowing
  // error for a signed char.
  static const unsigned char png[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D,
      0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the data contains zero bytes. Built as a C string it
  // would end after the first eight bytes.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

// Signal 0 delivers nothing and just checks that the process can be signalled. An ended child that
// has not been reaped still counts as alive, so a false result for a former child also shows that
// it was waited for. With pid -1 the call addresses a whole group of processes, so callers must
// not take that result as an answer about one child.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Sends the bytes to the loopback port and reads until the server closes.
std::string exchange(uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A failed connect or a partial send leaves the reply empty, which the caller's check of the
  // status line then reports. MSG_NOSIGNAL turns a connection closed early into an error return;
  // without it SIGPIPE would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[512];
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means the server closed the connection and a negative value is an error. Both end the
      // loop and keep what has arrived so far.
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// A file that does not exist yet gives an empty list, since getline fails on a stream that did not
// open. That lets callers poll for the record before the child has written it.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every "key value" line of the fake program's record, one block per start.
struct Start {
  // A field stays empty until its line has been read. The starts() helper uses an empty auth as
  // the sign that a block is still being written.
  std::string pid, args, cwd, ui, auth;
};
// A "start" line opens a new block with the pid as its value, and the lines after it fill the
// newest block. The file is appended to across starts, so the block at index n-1 belongs to the
// n-th start.
std::vector<Start> starts_in(const std::filesystem::path& record) {
  std::vector<Start> out;
  for (const std::string& line : lines_of(record)) {
    const auto space = line.find(' ');
    // The split is at the first space, so the value may hold spaces itself: "args rest --port=80"
    // gives the key "args" and the value "rest --port=80". A line without a space is a key with an
    // empty value.
    const std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "start") out.push_back({value});
    // Lines ahead of the first "start" are dropped, because back() on an empty vector is
    // undefined.
    if (out.empty()) continue;
    if (key == "args") out.back().args = value;
    if (key == "cwd") out.back().cwd = value;
    if (key == "ui") out.back().ui = value;
    if (key == "auth") out.back().auth = value;
  }
  return out;
}

// Runs the child slot against the fake script, with an in-memory credential store and the test
// clock in place of the real ones. What the child received is read from the record file, and what
// the slot believes comes from gateway_child_pid(), so the tests can compare the two.
class GatewayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(std::make_shared<platform::fake::MemoryCredentialStore>());
    set_whatsapp_clock(&test_now);
    program = env.root() / "bin" / "gowa";
    test::write_file(program, test::kFakeGowa);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    env.set("FAKE_GOWA_RECORD", record.string());
    // This puts a value in the test's own environment that a child would inherit by default. The
    // record then shows whether it got through.
    env.set("APP_BASIC_AUTH", "nubix:own");
  }
  void TearDown() override {
    // The child goes first, while the clock, the credential store and the temporary folder it was
    // started from still exist. The folder belongs to env, which is destroyed after TearDown.
    stop_gateway_process();
    set_whatsapp_clock(nullptr);
    set_credential_store(nullptr);
  }
  // Waits for the fake program's record of its n-th start.
  std::vector<Start> starts(size_t n) {
    // Waiting for auth, not just for the block, avoids reading a record that is half written. On a
    // timeout this expectation fails but the test goes on with a shorter list, so callers assert
    // the size before they index into it.
    EXPECT_TRUE(test::eventually([&] {
      auto s = starts_in(record);
      return s.size() >= n && !s[n - 1].auth.empty();
    }));
    return starts_in(record);
  }
  std::string log_text() const { return test::read_file(local_data_dir() / "nubix.log"); }

  // Must stay declared ahead of record, whose initializer calls env.root(); members are
  // initialized in the order of their declaration.
  test::TempEnv env;
  std::filesystem::path program;
  std::filesystem::path record = env.root() / "record.txt";
};

TEST_F(GatewayProcess, StartsKeepsAndReplacesTheChild) {
  // The address has a space at each end. The port must still come out as 3000, and the later call
  // without the spaces must count as the same input.
  start_gateway_process(true, program.string(), " http://127.0.0.1:3000 ", "user-only");
  const auto first = starts(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].args, "rest --host=127.0.0.1 --port=3000 --auto-download-media=false");
  EXPECT_EQ(first[0].cwd, (local_data_dir() / "GOWA").string());
  EXPECT_EQ(first[0].ui, "false");
  // A credential without ":" is no basic-auth pair: our own APP_BASIC_AUTH must not leak through.
  EXPECT_EQ(first[0].auth, "unset");
  // Without a child this becomes -1, which matches no recorded pid, so the next check fails
  // cleanly where reading an empty optional would be undefined.
  const pid_t pid = gateway_child_pid().value_or(-1);
  EXPECT_EQ(std::to_string(pid), first[0].pid);
  EXPECT_NE(log_text().find("whatsapp: GOWA started (pid " + first[0].pid + ")"), std::string::npos);

  // The same inputs keep the running child.
  start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "user-only");
  EXPECT_EQ(gateway_child_pid(), pid);

  // A new credential replaces it, and a pair reaches the gateway.
  start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "u:p");
  const auto second = starts(2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].auth, "u:p");
  // The old process must be gone and reaped by the time its replacement has recorded its start, so
  // two gateways do not compete for one port.
  EXPECT_FALSE(alive(pid));
  const pid_t replacement = gateway_child_pid().value_or(-1);
  EXPECT_NE(replacement, pid);

  // A gateway on another computer is never ours to run: the child goes.
  start_gateway_process(true, program.string(), "http://192.168.1.5:3000", "u:p");
  EXPECT_EQ(gateway_child_pid(), std::nullopt);
  EXPECT_FALSE(alive(replacement));
  // Still two starts: the call with the remote address stopped the child and launched nothing in
  // its place.
  EXPECT_EQ(starts_in(record).size(), 2u);
}

TEST_F(GatewayProcess, AddressesAndProgramPaths) {
  struct Case {
    std::string path;
    std::string url;
    std::optional<std::string> args;  // nullopt: nothing runs
  };
  // The file is written below env.home(), while the path handed over begins with "~". The case can
  // run only if the tilde is expanded to that home folder.
  const std::string home_program = "~/gowa-home";
  test::write_file(env.home() / "gowa-home", test::kFakeGowa);
  std::filesystem::permissions(env.home() / "gowa-home", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(env.root() / "folder");
  const std::vector<Case> cases = {
      {program.string(), "http://localhost", "rest --host=127.0.0.1 --port=80 --auto-download-media=false"},
      {program.string(), "http://[::1]:3001", "rest --host=127.0.0.1 --port=3001 --auto-download-media=false"},
      {home_program, "https://127.0.0.1:3002/gw", "rest --host=127.0.0.1 --port=3002 --auto-download-media=false"},
      {program.string(), "http://192.168.1.5:3000", std::nullopt},
      {program.string(), "not a url", std::nullopt},
      {(env.root() / "folder").string(), "http://127.0.0.1:3000", std::nullopt},
      {"~", "http://127.0.0.1:3000", std::nullopt},
      {"", "http://127.0.0.1:3000", std::nullopt},
  };
  // Counts the runnable cases so far. The record file is shared by the whole loop, so the third
  // runnable case expects three blocks, not one.
  size_t expected_starts = 0;
  for (const Case& c : cases) {
    // Each case begins without a child, so a pid seen afterwards cannot be left over from the case
    // before.
    stop_gateway_process();
    start_gateway_process(true, c.path, c.url, "");
    if (!c.args) {
      EXPECT_EQ(gateway_child_pid(), std::nullopt) << c.path << " " << c.url;
      continue;
    }
    const auto s = starts(++expected_starts);
    ASSERT_EQ(s.size(), expected_starts);
    EXPECT_EQ(s.back().args, *c.args) << c.url;
    EXPECT_TRUE(gateway_child_pid().has_value());
  }
  EXPECT_NE(log_text().find("whatsapp: GOWA binary missing or not runnable"), std::string::npos);
  // run false (autoStart off, or openwa) stops the child too.
  start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "");
  ASSERT_TRUE(gateway_child_pid().has_value());
  start_gateway_process(false, program.string(), "http://127.0.0.1:3000", "");
  EXPECT_EQ(gateway_child_pid(), std::nullopt);
}

TEST_F(GatewayProcess, AnEndedGatewayStartsAgainAtMostOnceAMinute) {
  env.set("FAKE_GOWA_EXIT", "1");
  start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "");
  starts(1);
  // Waits until the slot has noticed that the child ended. Before that, the next call would find
  // the same inputs with a running child and keep it, which proves nothing about the waiting time.
  ASSERT_TRUE(test::eventually([] { return !gateway_child_pid().has_value(); }));
  // The tries come 10 s and 59 s after the start and both are refused. The third, at 60 s,
  // succeeds, so the minute counts from the last real start; refused tries do not push it back.
  advance(10s);
  start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "");
  advance(49s);
  start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "");
  EXPECT_EQ(starts_in(record).size(), 1u);
  advance(1s);  // 60 s after the start
  start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "");
  EXPECT_EQ(starts(2).size(), 2u);
  // Other inputs start at once.
  start_gateway_process(true, program.string(), "http://127.0.0.1:3001", "");
  // The clock has not moved since the second start, so the third shows that the one-minute wait
  // belongs to the inputs and not to the slot as a whole.
  EXPECT_EQ(starts(3).size(), 3u);
}

TEST_F(GatewayProcess, ExitStopsTheGatewayForGood) {
  // In this style the death test runs the program again from the start in a new process and does
  // not just fork. That matters in a process that may have other threads, since a fork carries
  // over the calling thread alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in its own process, so the exit steps do not affect the tests that follow. The
  // pid > 0 test is needed because alive(-1) could be true or false for unrelated reasons.
  // std::_Exit skips destructors and exit handlers, so code 0 means exactly that the child was
  // gone and stayed gone.
  EXPECT_EXIT(
      {
        start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "");
        const pid_t pid = gateway_child_pid().value_or(-1);
        whatsapp_exit_steps();
        const bool gone = pid > 0 && !alive(pid);
        // A start still queued when the program ends must not bring it back.
        start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "");
        std::_Exit(gone && !gateway_child_pid() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The link against a fake gateway, with the views recorded.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(store);
    set_event_emitter(emitter);
    set_whatsapp_clock(&test_now);
    // The supervisor's own timer stays out of the way; the tests tick it themselves.
    set_whatsapp_tick_interval(1h);
    auto state = whatsapp_state();
    // The state outlives a single test, so the preferences start from the defaults again.
    // Otherwise the "openwa" choice of one test would reach the next.
    state->prefs = default_whatsapp_prefs();
    state->prefs.enabled = true;
    state->prefs.port = port;
    state->integrationActive = true;
    state->url = gateway.base();
  }
  void TearDown() override {
    {
      // The inner block lets go of the state handle before stop_whatsapp, which works on the same
      // state.
      auto state = whatsapp_state();
      state->prefs.enabled = false;
    }
    stop_whatsapp(true);
    // A setup session of the stopped link may still be on its way out.
    wait_idle();
    // Both waits must come before the clock, the emitter and the credential store are taken away,
    // because a session or gateway task still running could use them.
    wait_gateway_tasks();
    set_whatsapp_tick_interval(kSupervisorTick);
    set_whatsapp_clock(nullptr);
    set_event_emitter(nullptr);
    set_credential_store(nullptr);
  }
  // This covers the setup session alone. Webhook registration and the first sync can finish later,
  // so the tests poll for their results separately.
  void wait_idle() {
    EXPECT_TRUE(test::eventually([] { return !whatsapp_state()->setupRunning; }));
  }
  // The link started, and its first setup session done.
  void start() {
    apply_whatsapp();
    wait_idle();
  }
  void gowa_logged_in() {
    gateway.json("GET /devices", 200,
                 {{"results", Json::array({{{"id", "dev1"}, {"jid", "5511999@s.whatsapp.net"}, {"state", "logged_in"}}})}});
    gateway.json("PATCH /devices/dev1/webhook", 200, {{"code", "SUCCESS"}});
    gateway.json("GET /chats", 200, {{"results", {{"data", Json::array()}}}});
  }
  void gowa_needs_qr(const Json& login) {
    // An empty device list leads the session through the whole login: it creates a device, asks
    // for its login and then fetches the image. The caller chooses the login answer, and the image
    // route stays the same.
    gateway.json("GET /devices", 200, {{"results", Json::array()}});
    gateway.json("POST /devices", 200, {{"code", "SUCCESS"}});
    gateway.json("GET /devices/bravik/login", 200, login);
    gateway.route("GET /statics/qr.png", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                             std::to_string(png_bytes().size()) + "\r\n\r\n" + png_bytes());
  }
  // Compares the path without its query, so "GET /chats" also finds
  // "/chats?limit=20&device_id=dev1". Tests that care about the query look at query() on the
  // result.
  std::vector<test::RecordedRequest> requests_for(const std::string& method_and_path) const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : gateway.requests())
      if (r.method + " " + r.path() == method_and_path) out.push_back(r);
    return out;
  }
  // With no event recorded this is an empty Json, so a comparison in the test fails without
  // reading past the end of the list.
  Json last_settings() const {
    auto events = emitter->named("whatsapp-settings");
    return events.empty() ? Json() : events.back().payload;
  }
  // An unset qrUntil counts as 0 s. Since the test clock stands still between advances, the result
  // is exact and needs no tolerance.
  std::chrono::seconds qr_fresh_for() {
    auto state = whatsapp_state();
    return std::chrono::duration_cast<std::chrono::seconds>(state->qrUntil.value_or(test_now()) - test_now());
  }
  // Runs one setup session now and waits for it.
  void setup_once() {
    run_gateway_setup();
    wait_idle();
  }

  // The fixture keeps its own reference to the store and the emitter that it hands to the link, so
  // both outlive the link's use of them and the tests can read what was recorded.
  std::shared_ptr<platform::fake::MemoryCredentialStore> store =
      std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  test::TempEnv env;
  test::FakeGateway gateway;
  // The port for the link's own webhook listener. The fake gateway listens on a different one,
  // which gateway.base() carries.
  uint16_t port = test::free_port();
};

TEST_F(Link, GowaQrLogin) {
  ASSERT_TRUE(set_link_secret("whatsapp-api-key", "u:p").has_value());
  // The link in the answer names another port, and later ones name the host "x". The image can
  // arrive only if the session takes the path and asks the configured gateway for it.
  gowa_needs_qr({{"code", "SUCCESS"}, {"results", {{"qr_link", "http://127.0.0.1:1/statics/qr.png?x=1"}, {"qr_duration", 30}}}});
  start();

  const auto created = requests_for("POST /devices");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].has_header("Accept: application/json"));
  EXPECT_EQ(created[0].body, R"({"device_id":"bravik"})");
  ASSERT_EQ(requests_for("GET /devices/bravik/login").size(), 1u);
  ASSERT_EQ(requests_for("GET /statics/qr.png").size(), 1u);
  // "dTpw" is "u:p" in base64. The loop covers the image request too, so the credential must go
  // along with the download as well as with the API calls.
  for (const auto& r : gateway.requests()) EXPECT_TRUE(r.has_header("Authorization: Basic dTpw")) << r.target;

  EXPECT_EQ(last_settings()["qr"], png_data_url(png_bytes()));
  EXPECT_TRUE(last_settings()["qr"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(whatsapp_state()->link.kind, LinkState::Kind::needsQr);
  // The lifetime is not simply the announced duration: 30 s announced gives 55 s here, and 5 s
  // announced gives 20 s further down.
  EXPECT_EQ(qr_fresh_for(), 55s);

  // While the QR is fresh no new one is fetched.
  advance(54s);
  // One second of the 55 is left, so the session runs but must not ask for a login again.
  setup_once();
  EXPECT_EQ(requests_for("GET /devices/bravik/login").size(), 1u);

  // Stale: fetched again, now with a short duration.
  advance(2s);
  gateway.json("GET /devices/bravik/login", 200,
               {{"code", "SUCCESS"}, {"results", {{"qr_link", "http://x/statics/qr.png"}, {"qr_duration", 5}}}});
  setup_once();
  EXPECT_EQ(requests_for("GET /devices/bravik/login").size(), 2u);
  EXPECT_EQ(qr_fresh_for(), 20s);

  // Already logged in, or an image that is no PNG: no QR, no error; the next try after 15 s.
  for (const auto& [login, image] : std::vector<std::pair<Json, std::string>>{
           {{{"code", "ALREADY_LOGGED_IN"}, {"results", Json::object()}}, png_bytes()},
           {{{"code", "SUCCESS"}, {"results", {{"qr_link", "http://x/statics/qr.png"}}}}, "\xFF\xD8\xFF\xE0 jpeg"},
       }) {
    {
      auto state = whatsapp_state();
      // Removes the QR of the step before, so an empty value after the run shows that this answer
      // produced none.
      state->qr.reset();
    }
    gateway.json("GET /devices/bravik/login", 200, login);
    gateway.route("GET /statics/qr.png", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(image.size()) +
                                             "\r\n\r\n" + image);
    // 25 s is past the 20 s lifetime from the step above and, in the second round, past the 15 s
    // retry time of the first. Each round therefore asks the gateway again.
    advance(25s);
    setup_once();
    auto state = whatsapp_state();
    EXPECT_FALSE(state->qr.has_value());
    EXPECT_EQ(state->link.kind, LinkState::Kind::needsQr);
    EXPECT_EQ(state->failures, 0u);
    // qrUntil is set although there is no QR: here it holds the time of the next try.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*state->qrUntil - test_now()), 15s);
  }
}

TEST_F(Link, ConnectedRegistersTheWebhookSyncsAndADeliveryReachesTheIsland) {
  gowa_logged_in();
  // Built from the real time of day and not from the test clock, which has no relation to dates.
  // The result lies one minute in the past.
  const std::string recent = format_gateway_time(static_cast<int64_t>(now_millis()) - 60'000);
  // Replaces the empty chat list that gowa_logged_in() has just set, so it has to come after that
  // call.
  gateway.json("GET /chats", 200,
               {{"results", {{"data", Json::array({{{"jid", "5522@s.whatsapp.net"}, {"name", "Bia"},
                                                     {"last_message_time", recent}}})}}}});
  gateway.json("GET /chat/5522@s.whatsapp.net/messages", 200,
               {{"results", {{"data", Json::array({{{"id", "old1"}, {"chat_jid", "5522@s.whatsapp.net"},
                                                     {"content", "earlier"}, {"timestamp", recent}}})}}}});
  start();
  ASSERT_TRUE(test::eventually([] { return whatsapp_state()->webhook.kind == WebhookState::Kind::registered; }));

  const std::string secret = link_secret("whatsapp-webhook-secret").value_or("");
  // 64 lowercase hex digits, that is 32 bytes. The test reads the secret from the store and then
  // finds the same one in the PATCH body.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  const auto patch = requests_for("PATCH /devices/dev1/webhook");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].body, R"({"webhook_url":"http://127.0.0.1:)" + std::to_string(port) +
                               R"(/whatsapp","webhook_secret":")" + secret + R"(","webhook_events":"message"})");
  const auto chats = requests_for("GET /chats");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].query(), "limit=20&device_id=dev1");
  // Registration and sync finish independently, so a registered webhook does not mean that the
  // chats are in the store yet.
  ASSERT_TRUE(test::eventually([] { return whatsapp_state()->store.conversations.contains("5522@s.whatsapp.net"); }));
  {
    auto state = whatsapp_state();
    EXPECT_EQ(state->link.kind, LinkState::Kind::connected);
    EXPECT_EQ(state->me, "5511999@s.whatsapp.net");
    EXPECT_EQ(state->store.conversations.at("5522@s.whatsapp.net").unread, 0u);  // history: no unread
  }

  // The gateway delivers a new message, signed with the registered secret.
  const std::string body = Json{{"event", "message"},
                                {"device_id", "dev1"},
                                {"payload", {{"id", "m1"}, {"chat_id", "5533@s.whatsapp.net"},
                                             {"from", "5533@s.whatsapp.net"}, {"body", "hello there"}}}}
                               .dump();
  const std::string request = "POST /whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Hub-Signature-256: sha256=" +
                              test::hmac_hex(secret, body) + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const std::string reply = exchange(port, request);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  // The delivery is answered before its effect need be visible, so the recorded events are polled.
  // An unread count of 1 marks the message as live, in contrast to the 0 of the synced chat above.
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& e : emitter->named("whatsapp")) {
      if (e.label != "island") continue;
      for (const Json& c : e.payload["conversations"])
        if (c["id"] == "5533@s.whatsapp.net" && c["unread"] == 1) return true;
    }
    return false;
  }));
}

TEST_F(Link, OpenwaRegistration) {
  // Pairs the webhook list the gateway returns with the single write that must follow from it.
  struct Case {
    Json listed;
    std::string expected;  // the one write
  };
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/whatsapp";
  // An entry with our own address and a text id is updated in place, and the foreign entry "h0" is
  // left alone. The numeric id 7 is not used for an update, so a new webhook is created, as it is
  // when the answer is an object and not a list.
  for (const Case& c : std::vector<Case>{
           {Json::array({{{"url", "http://other/"}, {"id", "h0"}}, {{"url", address}, {"id", "h1"}}}),
            "PUT /api/sessions/s1/webhooks/h1"},
           {Json::array({{{"url", address}, {"id", 7}}}), "POST /api/sessions/s1/webhooks"},
           {Json::object(), "POST /api/sessions/s1/webhooks"},
       }) {
    // A new server for each case keeps its request list free of earlier writes, so the exact
    // comparison below holds for this case alone.
    test::FakeGateway openwa;
    openwa.json("GET /api/sessions", 200, Json::array({{{"id", "s1"}, {"name", "bravik"}, {"status", "ready"}, {"phone", "5511"}}}));
    openwa.json("GET /api/sessions/s1/webhooks", 200, c.listed);
    openwa.json("PUT /api/sessions/s1/webhooks/h1", 200, Json::object());
    openwa.json("POST /api/sessions/s1/webhooks", 201, Json::object());
    openwa.json("GET /api/sessions/s1/messages", 200, Json::array());
    {
      auto state = whatsapp_state();
      state->prefs.gateway = "openwa";
      state->url = openwa.base();
    }
    start();
    ASSERT_TRUE(test::eventually([] { return whatsapp_state()->webhook.kind == WebhookState::Kind::registered; }));
    std::vector<std::string> writes;
    std::string body;
    for (const auto& r : openwa.requests()) {
      if (r.method != "PUT" && r.method != "POST") continue;
      writes.push_back(r.method + " " + r.path());
      body = r.body;
    }
    EXPECT_EQ(writes, std::vector<std::string>{c.expected});
    EXPECT_EQ(body, R"({"url":")" + address + R"(","events":["message.received","message.sent"],"secret":")" +
                        whatsapp_state()->webhookSecret + R"("})");
    // The link is stopped and idle before openwa goes out of scope at the end of the round, and
    // the next start() begins a new link with the next address.
    stop_whatsapp(false);
    wait_idle();
  }
}

TEST_F(Link, SecretPortApplyTwiceRestartAndTurningOff) {
  gowa_logged_in();
  // A short stored secret is replaced; one of 16 bytes is kept as it is.
  ASSERT_TRUE(set_link_secret("whatsapp-webhook-secret", "0123456789").has_value());
  start();
  const std::string made = whatsapp_state()->webhookSecret;
  EXPECT_EQ(made.size(), 64u);
  // The replacement is also written back to the store, so the gateway's registration stays valid
  // over the next start.
  EXPECT_EQ(link_secret("whatsapp-webhook-secret"), made);
  stop_whatsapp(false);
  ASSERT_TRUE(set_link_secret("whatsapp-webhook-secret", "sixteen-bytes-ok").has_value());
  start();
  EXPECT_EQ(whatsapp_state()->webhookSecret, "sixteen-bytes-ok");

  // A second apply while running starts nothing new.
  const uint64_t generation = whatsapp_state()->generation;
  apply_whatsapp();
  EXPECT_EQ(whatsapp_state()->generation, generation);

  // A restart keeps the conversations and the open chat.
  {
    auto state = whatsapp_state();
    // This chat is put into the store directly, and the fake gateway's chat list is empty. If it
    // is still there after the restart, it was kept and not fetched again.
    WhatsappMessage m;
    m.id = "k1";
    m.chat = m.sender = "5544@s.whatsapp.net";
    m.date = 1'765'000'000'000;
    ingest_message(state->store, m, {}, IngestMode::live);
    state->openChat = "5544@s.whatsapp.net";
  }
  restart_whatsapp();
  wait_idle();
  {
    auto state = whatsapp_state();
    // One restart raises the number by two, so work that holds the number from before can tell
    // that its run is over.
    EXPECT_EQ(state->generation, generation + 2);
    EXPECT_TRUE(state->store.conversations.contains("5544@s.whatsapp.net"));
    EXPECT_EQ(state->openChat, "5544@s.whatsapp.net");
    EXPECT_TRUE(state->provider);
  }

  // Turned off: the link stops and forgets, and the pill is reset.
  emitter->clear();
  whatsapp_state()->prefs.enabled = false;
  apply_whatsapp();
  {
    auto state = whatsapp_state();
    EXPECT_FALSE(state->provider);
    EXPECT_TRUE(state->store.conversations.empty());
    EXPECT_FALSE(state->openChat.has_value());
    EXPECT_EQ(state->link.kind, LinkState::Kind::off);
  }
  const auto pills = emitter->named("whatsapp-pill");
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0].payload["kind"], "reset");
  whatsapp_state()->prefs.enabled = true;

  // The port is taken by another program: portBusy, and the link goes on.
  // (Taken as soon as the stopped listener has let it go.)
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> taken;
  ASSERT_TRUE(test::eventually([&] {
    if (auto acceptor = bind_webhook_port(io, port)) taken.emplace(std::move(*acceptor));
    return taken.has_value();
  }));
  start();
  {
    auto state = whatsapp_state();
    // The whole state is compared, including the port that could not be bound. The next check
    // shows that the gateway side still connects without a listener.
    EXPECT_EQ(state->webhook, (WebhookState{WebhookState::Kind::portBusy, "", port}));
    EXPECT_EQ(state->link.kind, LinkState::Kind::connected);
  }
}

TEST_F(Link, SupervisorTicks) {
  gowa_logged_in();
  start();
  ASSERT_TRUE(test::eventually([] { return whatsapp_state()->webhook.kind == WebhookState::Kind::registered; }));
  const uint64_t generation = whatsapp_state()->generation;
  // The time of the tick before. The supervisor compares it with the clock, so advancing by 60 s
  // before the next tick looks like a computer that was asleep.
  SteadyTime previous = test_now();

  // After a minute asleep the registration is made again at the next connected setup run.
  advance(60s);
  {
    auto state = whatsapp_state();
    // A delivery time that the tick must clear: after a sleep, an old delivery says nothing about
    // whether the registration still holds.
    state->lastDelivery = test_now();
    // The next tick is the 12th. The second PATCH request below shows that a setup run follows it.
    state->ticks = 11;
  }
  ASSERT_TRUE(whatsapp_supervisor_tick(generation, previous));
  {
    auto state = whatsapp_state();
    EXPECT_FALSE(state->lastDelivery.has_value());
  }
  wait_idle();
  EXPECT_TRUE(test::eventually([&] { return requests_for("PATCH /devices/dev1/webhook").size() == 2; }));
  EXPECT_EQ(whatsapp_state()->webhook.kind, WebhookState::Kind::registered);

  // Failing checks: "down" from the second; from 13 failures a check every 6th tick only.
  gateway.route("GET /devices", "HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n");
  setup_once();
  EXPECT_EQ(whatsapp_state()->failures, 1u);
  EXPECT_FALSE(whatsapp_state()->down);
  setup_once();
  EXPECT_TRUE(whatsapp_state()->down);
  {
    auto state = whatsapp_state();
    // Sets the count directly and skips the 13 failing runs. With ticks at 0, the loop variable t
    // equals the tick number.
    state->failures = 13;
    state->ticks = 0;
  }
  const size_t before = requests_for("GET /devices").size();
  std::vector<int> checked;
  for (int t = 1; t <= 12; ++t) {
    advance(5s);
    ASSERT_TRUE(whatsapp_supervisor_tick(generation, previous));
    wait_idle();
    // The expected total grows with each check already found. At t = 6 the total is before + 1
    // against before + 0, so 6 is noted; at t = 7 both sides are before + 1 and nothing is added.
    if (requests_for("GET /devices").size() != before + checked.size()) checked.push_back(t);
  }
  EXPECT_EQ(checked, (std::vector<int>{6, 12}));
  // One answer resets the count: checks every tick again.
  gowa_logged_in();
  // Overrides the device list from the line above with a device that is still connecting. An
  // answer is enough to reset the count; the device need not be logged in.
  gateway.json("GET /devices", 200,
               {{"results", Json::array({{{"id", "dev1"}, {"jid", "5511999@s.whatsapp.net"}, {"state", "connecting"}}})}});
  advance(5s);
  // The failure count is still above 12, so a check is due on a 6th tick only. This makes the next
  // tick number 18.
  whatsapp_state()->ticks = 17;
  ASSERT_TRUE(whatsapp_supervisor_tick(generation, previous));
  wait_idle();
  EXPECT_EQ(whatsapp_state()->failures, 0u);
  EXPECT_FALSE(whatsapp_state()->down);

  // A stop ends the supervisor at its next tick.
  stop_whatsapp(false);
  EXPECT_FALSE(whatsapp_supervisor_tick(generation, previous));
}

TEST_F(Link, SupervisorRunsOnItsOwnTimer) {
  gowa_logged_in();
  // Replaces the one-hour interval from SetUp and must come before start(). The test clock does
  // not move here, so the ticks that are counted come from a timer on real time.
  set_whatsapp_tick_interval(5ms);
  start();
  EXPECT_TRUE(test::eventually([] { return whatsapp_state()->ticks >= 3; }));
}

TEST_F(Link, WhatsappTest) {
  whatsapp_state()->prefs.enabled = false;  // no link: the test builds its own client
  whatsapp_state()->url = "ftp://x";
  // The scheme is rejected as an address, with a result of its own and not "unreachable".
  EXPECT_EQ(test_gateway().dump(), R"({"result":"badUrl"})");

  whatsapp_state()->url = gateway.base();
  gateway.route("GET /devices", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  EXPECT_EQ(test_gateway().dump(), R"({"result":"refused","detail":"HTTP 404"})");

  gowa_logged_in();
  // The name shown is the part of the jid before the "@", with a plus sign in front.
  EXPECT_EQ(test_gateway().dump(), R"({"result":"connected","who":"+5511999"})");
  EXPECT_EQ(whatsapp_state()->link.kind, LinkState::Kind::off);

  // Our own gateway just started and not answering yet: asked again, 8 more times.
  test::TempEnv process_env;
  const auto program = process_env.root() / "gowa";
  test::write_file(program, test::kFakeGowa);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  process_env.set("FAKE_GOWA_RECORD", (process_env.root() / "record.txt").string());
  // The child serves as a running gateway of our own, while the address tested below belongs to a
  // different server that gives no answer. The number of tries depends on the child being there.
  start_gateway_process(true, program.string(), "http://127.0.0.1:3000", "");
  ASSERT_TRUE(gateway_child_pid().has_value());
  test::RawHttpServer silent([](const std::string&) { return std::string(); });
  whatsapp_state()->url = silent.url("");
  // The argument shortens the pause between tries to 1 ms, so the repeats take almost no time.
  EXPECT_EQ(test_gateway(1ms).dump(), R"({"result":"unreachable"})");
  // One first try and 8 repeats make 9.
  EXPECT_EQ(silent.requests().size(), 9u);
  stop_gateway_process();
  EXPECT_EQ(test_gateway(1ms).dump(), R"({"result":"unreachable"})");
  // With the child stopped there is nothing to wait for: a single try raises the total from 9 to
  // 10.
  EXPECT_EQ(silent.requests().size(), 10u);
}

}  // namespace
