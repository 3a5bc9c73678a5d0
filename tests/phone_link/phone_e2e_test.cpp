// The phone link from a real start: the real nubix (its island page in WebKit) under Xvfb with the
// link switched on in its settings, its own session bus and keyring, and a test phone that pairs
// with what the program stored there. Over the local network the phone speaks TLS from loopback;
// over the relay it joins the room of a stand-in relay in Node and seals its lines with the Node
// phone of the relay encryption tests. Either way: the first sessions line, then the island's
// outfit, last week's recap, the card of a finished n8n workflow, the plan usage of a status line, a permission request of nubix-hook
// allowed from the phone and a question answered there. And a phone that never reads is let go once
// its queue is full, while the phone beside it goes on.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/foundation/json.h"
#include "app/foundation/secrets.h"
#include "app/phone_link/pairing.h"
#include "tests/phone_link/relay/node_peer.h"
#include "tests/support/fake_phone.h"
#include "tests/support/hook_run.h"
#include "tests/support/program.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::capture;

// A keyring of the test's own on the session bus of the test's wrapper, for nubix and for the
// phone's pairing alike; its files live in a folder that outlasts every test's base folders.
class Keyring : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/nubix-phone-keyring-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    const std::string d = dir_.string();
    if (std::system(("printf %s nubix-test | env HOME=" + d + " XDG_DATA_HOME=" + d + "/data XDG_RUNTIME_DIR=" + d +
                     "/run gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null")
                        .c_str()) != 0)
      return;
    // The daemon takes the Secret Service's name a moment after it has gone to the background. A
    // program that asks before would have the bus start another daemon, with no unlocked keyring:
    // that one asks for a password no one types.
    started_ = test::eventually_slowly(
        [] {
          return capture("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                         "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null")
                     .find("true") != std::string::npos;
        },
        30s);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static bool started() { return started_; }

 private:
  fs::path dir_;
  static inline bool started_ = false;
};
const auto* const kKeyring = ::testing::AddGlobalTestEnvironment(new Keyring);

using test::HookResult;
using test::run_hook;

// One phone's side of the line protocol, whatever carries it.
class Phone {
 public:
  virtual ~Phone() = default;
  virtual bool send(const std::string& line) = 0;
  // The next line from the computer, or nothing when none came within the limit (or the link ended).
  virtual std::optional<std::string> next(std::chrono::milliseconds limit) = 0;

  // The first line (read now or kept from before) that is a JSON object of that type and passes
  // `want`; the lines passed over are kept for later questions.
  std::optional<Json> wait_for(const std::string& type, const std::function<bool(const Json&)>& want = {},
                               std::chrono::milliseconds limit = 120s) {
    const auto fits = [&](const Json& line) { return line.value("type", "") == type && (!want || want(line)); };
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!fits(*it)) continue;
      Json found = *it;
      kept_.erase(it);
      return found;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const auto line = next(std::max(left, 1ms));
      if (!line) continue;
      Json parsed = Json::parse(*line, nullptr, false);
      if (parsed.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << *line;
        continue;
      }
      seen_.push_back(*line);
      if (fits(parsed)) return parsed;
      kept_.push_back(std::move(parsed));
    }
    return std::nullopt;
  }
  std::string seen() const {
    std::string out;
    for (const auto& line : seen_) out += line + "\n";
    return out;
  }

 private:
  std::deque<Json> kept_;
  std::vector<std::string> seen_;
};

// Over the local network: TLS from a loopback address, the certificate pinned by its fingerprint.
class LanPhone : public Phone {
 public:
  LanPhone(const char* from, uint16_t port) : tls_(from, port) {}
  bool ok() const { return tls_.ok(); }
  // Room for what arrives while the test does something else than read (it runs the hook).
  bool take_in(int bytes) { return setsockopt(tls_.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0; }
  // The computer ended the connection (seen by a read).
  bool ended() const { return ended_; }
  // SHA-256 of the certificate the computer presented, in lower-case hex.
  std::string peer_fingerprint() const {
    X509* cert = SSL_get1_peer_certificate(tls_.ssl());
    if (!cert) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    X509_digest(cert, EVP_sha256(), digest, &size);
    X509_free(cert);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
  }
  bool send(const std::string& line) override { return tls_.send(line); }
  std::optional<std::string> next(std::chrono::milliseconds limit) override {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      if (SSL_pending(tls_.ssl()) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{tls_.fd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      }
      char buf[16384];
      const int n = SSL_read(tls_.ssl(), buf, sizeof buf);
      if (n <= 0) {
        const int error = SSL_get_error(tls_.ssl(), n);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) continue;
        ended_ = true;
        return std::nullopt;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  test::TlsPhone tls_;
  std::string pending_;
  bool ended_ = false;
};

// Through the relay's room: the stand-in relay carries the frames, the Node phone seals and opens them.
class RelayPhone : public Phone {
 public:
  RelayPhone(NodePeer& relay, const std::string& key, const std::string& room)
      : relay_(relay), crypto_("fake_phone.mjs", {key, room}) {}
  // The handshake through the room: init out, the computer's accept checked.
  bool join() {
    crypto_.send("start");
    const auto init = crypto_.line_after("init ");
    if (!init) return false;
    relay_.send("binary " + *init);
    auto accept = relay_.line_after("binary ");
    if (!accept || accept->size() != 2 * 58) return false;
    crypto_.send("accept " + *accept);
    return crypto_.line() == "ok";
  }
  bool send(const std::string& line) override {
    crypto_.send("seal " + to_hex(line + "\n"));
    const auto frame = crypto_.line_after("frame ");
    if (!frame) return false;
    relay_.send("binary " + *frame);
    return true;
  }
  std::optional<std::string> next(std::chrono::milliseconds limit) override {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const auto line = relay_.line(std::max(left, 1ms));
      if (!line) return std::nullopt;
      if (!line->starts_with("binary ")) continue;  // the keep-alive, the room's own notices
      crypto_.send("open " + line->substr(7));
      const auto opened = crypto_.line();
      if (!opened || !opened->starts_with("payload ")) {
        ADD_FAILURE() << "a frame the phone cannot open: " << opened.value_or("(nothing)");
        return std::nullopt;
      }
      return from_hex(opened->substr(8));
    }
    return std::nullopt;
  }

 private:
  NodePeer& relay_;
  NodePeer crypto_;
};

constexpr const char* kCaps = R"(["details","answers","prefs","usage","recap","services"])";
const std::string kAccess = std::string(42, 'k') + "A";  // a relay access key: 32 bytes in base64url
const std::string kQuestionInput =
    R"({"questions":[{"question":"Which db?","header":"DB","multiSelect":false,"options":[{"label":"Postgres","description":"p"},{"label":"SQLite","description":"s"}]}]})";

// Monday 00:00 local time of last week, in Unix seconds, and its id "YYYY-MM-DD".
std::pair<int64_t, std::string> last_monday() {
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  day.tm_mday -= (day.tm_wday + 6) % 7 + 7;
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  const std::time_t monday = std::mktime(&day);
  char id[11];
  std::strftime(id, sizeof id, "%Y-%m-%d", &day);
  return {static_cast<int64_t>(monday), id};
}

class PhoneEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Keyring::started()) << "the test's keyring did not start";
    work_ = env_.root() / "work" / "shop";
    fs::create_directories(work_);
  }

  fs::path log_file() const { return env_.local() / "Nubix" / "nubix.log"; }
  std::string log_text() const { return test::read_file(log_file()); }

  // Settings with the phone link on (and the relay when given its address), one turn of last week
  // in the recap, and nubix started as at login, so that the hub does not open over the island.
  void start_nubix(const std::string& relay_url = "") {
    Json settings = Json::object();
    settings["phoneLink"] = true;
    settings["phoneDetails"] = true;
    settings["phoneAnswers"] = true;
    settings["phoneUsage"] = true;
    settings["phoneRecap"] = true;
    settings["mochiOutfit"] = "crown";
    settings["phoneServices"] = Json::array({"integration_n8n"});
    ASSERT_TRUE(set_api_secret("n8n-url", n8n_.url("")));
    ASSERT_TRUE(set_api_secret("n8n-api-key", "n8n-test-key"));
    if (!relay_url.empty()) {
      settings["phoneRelay"] = true;
      settings["phoneRelayUrl"] = relay_url;
      ASSERT_TRUE(set_link_secret("phone-relay-access", kAccess));
    }
    test::write_file(env_.roaming() / "Nubix" / "settings.json", settings.dump(2));
    const auto [monday, week] = last_monday();
    week_ = week;
    const int64_t start = monday + 86'400 + 10 * 3600;
    Json turn = {{"agent", "integration_claude"}, {"project", "shop"}, {"start", start}, {"end", start + 1800},
                 {"filesChanged", 3}, {"linesAdded", 40}, {"linesRemoved", 5}, {"commandsRun", 7}, {"questions", 0}};
    Json recap = Json::object();
    recap["turns"] = Json::array({turn});
    recap["decisions"] = Json::array();
    recap["prefs"] = {{"enabled", true}, {"hideProjects", false}, {"lastShownWeek", week}};
    test::write_file(env_.local() / "Nubix" / "recap.json", recap.dump());

    nubix_.pid = test::spawn({test::nubix_program(), "--autostart"});
    ASSERT_GT(nubix_.pid, 0);
  }

  // The port the link listens on, once the log says so.
  uint16_t listening_port() {
    static const std::regex line(R"(phone link: listening on port (\d+))");
    std::smatch m;
    std::string text;
    const bool found = test::eventually_slowly(
        [&] {
          text = log_text();
          return std::regex_search(text, m, line);
        },
        120s);
    return found ? static_cast<uint16_t>(std::stoi(m[1].str())) : 0;
  }

  // The hello with the pairing code the program keeps, and the welcome.
  void say_hello(Phone& phone) {
    const auto token = link_secret("phone-link-token");
    ASSERT_TRUE(token);
    ASSERT_TRUE(phone.send(R"({"type":"hello","v":1,"token":")" + *token + R"(","caps":)" + kCaps + "}"));
    const auto welcome = phone.wait_for("welcome", {}, 60s);
    ASSERT_TRUE(welcome) << phone.seen();
    EXPECT_EQ((*welcome)["caps"], Json::parse(kCaps));
  }

  // The island's own records, then an approval and a question decided on the phone.
  void island_reaches(Phone& phone) {
    const auto sessions = phone.wait_for("sessions", {}, 60s);
    ASSERT_TRUE(sessions) << phone.seen();

    // The page publishes once it learns that the link runs.
    const auto prefs = phone.wait_for("prefs");
    ASSERT_TRUE(prefs) << "the island never published to the phone\n" << phone.seen() << log_text();
    EXPECT_EQ((*prefs)["outfit"], "crown");
    const auto recap = phone.wait_for("recap");
    ASSERT_TRUE(recap) << phone.seen();
    EXPECT_EQ((*recap)["week"], week_);
    EXPECT_EQ((*recap)["sessions"], 1);
    EXPECT_EQ((*recap)["minutes"], 30);
    EXPECT_EQ((*recap)["files"], 3);
    EXPECT_EQ((*recap)["added"], 40);
    EXPECT_EQ((*recap)["commands"], 7);
    EXPECT_EQ((*recap)["topAgent"], "Claude Code");
    EXPECT_EQ((*recap)["project"], "shop") << recap->dump();

    // The card of a workflow that finished on the self-hosted n8n.
    const auto cards = phone.wait_for("services", [](const Json& line) { return !line["services"].empty(); });
    ASSERT_TRUE(cards) << phone.seen() << log_text();
    const Json& card = (*cards)["services"][0];
    EXPECT_EQ(card["id"], "integration_n8n") << cards->dump();
    EXPECT_EQ(card["headline"], "Success") << cards->dump();
    EXPECT_EQ(card["items"][0]["label"], "Nightly build") << cards->dump();

    // A status line's plan usage.
    const int64_t resets = std::time(nullptr) + 3600;
    const std::string status_line = R"({"session_id":"e2e-phone","rate_limits":{"five_hour":{"used_percentage":42,"resets_at":)" +
                                    std::to_string(resets) + "}}}";
    const auto usage = [&] {
      // The status line goes out again until the page has it (it may still be starting its agents' side).
      for (int attempt = 0; attempt < 10; ++attempt) {
        run_hook(env_.root(), "--statusline", status_line);
        if (auto line = phone.wait_for("usage", {}, 10s)) return line;
      }
      return std::optional<Json>{};
    }();
    ASSERT_TRUE(usage) << phone.seen();
    EXPECT_EQ((*usage)["claude"]["fiveHour"]["pct"], 42);
    EXPECT_EQ((*usage)["claude"]["fiveHour"]["resetsAt"], resets * 1000);

    // A permission request of the agent: an approval on the phone, the phone's allow to the agent.
    const std::string permission = R"({"hook_event_name":"PermissionRequest","session_id":"e2e-phone","cwd":")" +
                                   work_.string() + R"(","tool_name":"Bash","tool_input":{"command":"rm -rf build"}})";
    std::string id;
    const HookResult allowed = decided_on_phone(phone, permission, "approval", [&](const Json& approval) {
      EXPECT_EQ(approval["tool"], "Bash");
      EXPECT_EQ(approval["command"], "rm -rf build");
      return R"({"type":"decision","fingerprint":")" + approval["fingerprint"].get<std::string>() +
             R"(","decision":"allow"})";
    });
    EXPECT_EQ(allowed.exit_code, 0);
    EXPECT_NE(allowed.out.find(R"("behavior":"allow")"), std::string::npos) << allowed.out;
    EXPECT_TRUE(test::eventually([&] { return log_text().find(" allow\n") != std::string::npos &&
                                              log_text().find("phone link: decision id=") != std::string::npos; }))
        << log_text();
    EXPECT_TRUE(phone.wait_for("approvalResolved")) << phone.seen();
    const auto listed = phone.wait_for("sessions", [](const Json& line) {
      for (const auto& s : line["sessions"])
        if (s.value("project", "") == "shop") return true;
      return false;
    });
    EXPECT_TRUE(listed) << "the agent's session never reached the phone\n" << phone.seen();

    // A question of the agent, answered on the phone.
    const std::string question = R"({"hook_event_name":"PermissionRequest","session_id":"e2e-phone","cwd":")" +
                                 work_.string() + R"(","tool_name":"AskUserQuestion","tool_input":)" + kQuestionInput + "}";
    const HookResult answered = decided_on_phone(phone, question, "question", [&](const Json& shown) {
      EXPECT_EQ(shown["questions"][0]["question"], "Which db?");
      EXPECT_EQ(shown["questions"][0]["options"][1], Json({{"label", "SQLite"}, {"description", "s"}}));
      return R"({"type":"answer","fingerprint":")" + shown["fingerprint"].get<std::string>() +
             R"(","picks":[["SQLite"]]})";
    });
    EXPECT_EQ(answered.exit_code, 0);
    const Json printed = Json::parse(answered.out, nullptr, false);
    ASSERT_FALSE(printed.is_discarded()) << answered.out;
    EXPECT_EQ(printed["hookSpecificOutput"]["decision"]["behavior"], "allow") << answered.out;
    EXPECT_EQ(printed["hookSpecificOutput"]["decision"]["updatedInput"]["answers"], Json({{"Which db?", "SQLite"}}));
  }

  // Runs the hook until its request waited for the island (one sent while the page is still busy
  // with its start may go back to the terminal unanswered); the phone answers the record of type
  // `type` with what `reply` makes of it. The hook's result.
  HookResult decided_on_phone(Phone& phone, const std::string& payload, const std::string& type,
                              const std::function<std::string(const Json&)>& reply) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto waiting = std::async(std::launch::async, [&] { return run_hook(env_.root(), "PermissionRequest", payload); });
      std::optional<Json> record;
      while (!record && waiting.wait_for(0s) != std::future_status::ready) record = phone.wait_for(type, {}, 1s);
      if (!record) {
        const HookResult early = waiting.get();
        EXPECT_EQ(early.out, "") << "answered without the phone";
        continue;
      }
      EXPECT_TRUE(phone.send(reply(*record)));
      if (waiting.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "the hook never got the phone's answer\n" << log_text();
        return waiting.get();
      }
      return waiting.get();
    }
    ADD_FAILURE() << "no " << type << " reached the phone\n" << phone.seen() << log_text();
    return {};
  }

  // A self-hosted n8n: its newest execution is a new finished run at every look, so the second
  // look (the first only notes what is there) announces a finished workflow.
  test::RawHttpServer n8n_{[this](const std::string& request) {
    std::string body;
    if (request.starts_with("GET /api/v1/executions?"))
      body = R"({"data":[{"id":")" + std::to_string(++n8n_runs_) + R"(","status":"success"}]})";
    else if (request.starts_with("GET /api/v1/executions/"))
      body = R"({"workflowData":{"name":"Nightly build"}})";
    else
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }};
  std::atomic<int> n8n_runs_ = 0;
  test::TempEnv env_;
  fs::path work_;
  std::string week_;
  test::Running nubix_;
};

TEST_F(PhoneEndToEnd, OverTheLocalNetwork) {
  ASSERT_NO_FATAL_FAILURE(start_nubix());
  const uint16_t port = listening_port();
  ASSERT_NE(port, 0) << log_text();
  // Pairing: the phone keeps the fingerprint of the stored certificate and the code.
  const auto cert = link_secret("phone-link-cert");
  ASSERT_TRUE(cert);
  const auto der = hex_decode(*cert);
  ASSERT_TRUE(der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der->data()), der->size(), digest);

  LanPhone phone("127.0.0.2", port);
  ASSERT_TRUE(phone.ok());
  EXPECT_EQ(phone.peer_fingerprint(), to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
  ASSERT_NO_FATAL_FAILURE(say_hello(phone));
  island_reaches(phone);
}

TEST_F(PhoneEndToEnd, OverTheRelay) {
  NodePeer relay("room_relay.mjs", {});
  const auto relay_port = relay.line_after("listening ");
  ASSERT_TRUE(relay_port);
  ASSERT_NO_FATAL_FAILURE(start_nubix("ws://127.0.0.1:" + *relay_port));
  const auto opened = relay.line_after("open ");
  ASSERT_TRUE(opened) << log_text();
  // Pairing: the room and the relay key the program made, as the pairing link carries them.
  const auto room = link_secret("phone-relay-room");
  const auto key = link_secret("phone-relay-key");
  ASSERT_TRUE(room && key);
  EXPECT_EQ(*opened, "/v1/room/" + *room + "?role=pc");

  RelayPhone phone(relay, *key, *room);
  ASSERT_TRUE(phone.join());
  ASSERT_NO_FATAL_FAILURE(say_hello(phone));
  island_reaches(phone);
}

// The TCP buffers of the test's own network namespace, set for one test and put back after it.
class NamespaceTcpBuffers {
 public:
  explicit NamespaceTcpBuffers(const std::string& sizes) {
    for (const char* name : {"tcp_rmem", "tcp_wmem"}) {
      const fs::path file = fs::path("/proc/sys/net/ipv4") / name;
      saved_.emplace_back(file, test::read_file(file));
      ok_ = ok_ && std::system(("echo '" + sizes + "' > " + file.string()).c_str()) == 0;
    }
  }
  ~NamespaceTcpBuffers() {
    for (const auto& [file, text] : saved_) std::system(("echo '" + text.substr(0, text.find('\n')) + "' > " + file.string()).c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::pair<fs::path, std::string>> saved_;
  bool ok_ = true;
};

TEST_F(PhoneEndToEnd, APhoneThatNeverReadsIsDroppedOnceItsQueueIsFullAndTheOthersGoOn) {
  // Loopback would otherwise take in megabytes for the phone that never reads before its queue
  // holds a single line: here the connection carries what a slow phone link would.
  if (!std::getenv("NUBIX_PRIVATE_NETWORK")) GTEST_SKIP() << "needs a network namespace of its own";
  NamespaceTcpBuffers buffers("4096 4096 4096");
  ASSERT_TRUE(buffers.ok());
  ASSERT_NO_FATAL_FAILURE(start_nubix());
  const uint16_t port = listening_port();
  ASSERT_NE(port, 0) << log_text();
  LanPhone reading("127.0.0.2", port);
  LanPhone stuck("127.0.0.3", port);
  ASSERT_TRUE(reading.ok() && stuck.ok());
  // The reading phone lags by the hook's run at every step, longer on a busy machine: it gets the
  // room a phone that keeps up has, so that only the stuck phone can fill its queue.
  ASSERT_TRUE(reading.take_in(1 << 20));
  ASSERT_NO_FATAL_FAILURE(say_hello(reading));
  ASSERT_NO_FATAL_FAILURE(say_hello(stuck));
  ASSERT_TRUE(reading.wait_for("prefs")) << "the island never published to the phone\n" << reading.seen() << log_text();

  // Every tool the agent starts is a new step of its session, and so a new sessions line for each
  // phone; the reading phone sees each of them, far more than the stuck phone's queue holds.
  const std::string padding(400, 'x');
  for (int step = 0; step < 120; ++step) {
    const std::string marker = "step-" + std::to_string(step) + " ";
    const std::string event = R"({"hook_event_name":"PreToolUse","session_id":"e2e-flood","cwd":")" + work_.string() +
                              R"(","tool_name":"Bash","tool_input":{"command":"echo )" + marker + padding + R"("}})";
    const HookResult sent = run_hook(env_.root(), "PreToolUse", event);
    ASSERT_EQ(sent.exit_code, 0) << sent.out;
    ASSERT_TRUE(reading.wait_for("sessions", [&](const Json& line) { return line.dump().find(marker) != std::string::npos; }))
        << "the reading phone stopped getting the sessions at " << marker << "\n"
        << reading.seen().substr(reading.seen().size() > 4000 ? reading.seen().size() - 4000 : 0) << log_text();
  }

  // The stuck phone was let go: its ping finds no session any more; what was on its way still
  // arrives, then the end.
  ASSERT_TRUE(stuck.send(R"({"type":"ping"})"));
  std::vector<std::string> rest;
  while (auto line = stuck.next(60s)) rest.push_back(*line);
  EXPECT_TRUE(stuck.ended()) << "the stuck phone's connection did not end";
  for (const auto& line : rest) EXPECT_EQ(line.find(R"("type":"pong")"), std::string::npos) << "the stuck phone was kept";

  // The reading phone goes on.
  ASSERT_TRUE(reading.send(R"({"type":"ping"})"));
  EXPECT_TRUE(reading.wait_for("pong", {}, 60s)) << reading.seen();
}

}  // namespace
