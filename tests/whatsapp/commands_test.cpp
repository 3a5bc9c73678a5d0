// The WhatsApp page commands through the dispatcher, called from a window, against a fake gowa or
// openwa gateway: sending with its limits, stored message and read mark; ignoring and unignoring
// chats into whatsapp.json; the options; saving the gateway into the credential store; and the
// window each command accepts.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "app/commands/commands.h"
#include "app/foundation/events.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/whatsapp/link.h"
#include "app/whatsapp/prefs.h"
#include "app/whatsapp/process.h"
#include "app/whatsapp/state.h"
#include "app/whatsapp/store.h"
#include "app/whatsapp/views.h"
#include "platform/fake/secret_store.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/failing_folder.h"
#include "tests/support/free_port.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"
#include "tests/whatsapp/fake_gateway.h"

namespace {

using namespace std::chrono_literals;

// Milliseconds the tests have added to the fake clock. SetUp does not set it back, so a test
// starts from whatever time earlier ones in the same process left, and only differences between
// times may be relied on.
std::atomic<int64_t> g_clock_ms{0};
// The base of 1000 hours keeps the time far from the clock's zero, so taking a minute off it still
// gives a positive time.
SteadyTime test_now() { return SteadyTime(std::chrono::hours(1000)) + std::chrono::milliseconds(g_clock_ms.load()); }
void advance(std::chrono::milliseconds by) { g_clock_ms += by.count(); }

constexpr char kBia[] = "5522@s.whatsapp.net";

// `n` counts pieces, not bytes: 4,096 pieces of a four-byte character give 16,384 bytes.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Each test drives the commands against process-wide state that SetUp points at the fixture's
// fakes. whatsapp_state() returns a handle that holds the state's lock, so a test lets go of it,
// by closing a scope or calling unlock(), before it runs the next command.
class WhatsappCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(store);
    set_event_emitter(emitter);
    set_whatsapp_clock(&test_now);
    // An hour between ticks keeps the periodic supervisor out of a test, so the requests and
    // events seen come from the commands and the setup session. TearDown puts the normal interval
    // back.
    set_whatsapp_tick_interval(1h);
    register_whatsapp_commands(h.dispatcher);
    // The state outlives the test, so what an earlier one may have left is overwritten field by
    // field. `sending` and `generation` are not among these fields: a test that raises the first
    // must lower it, and the second is only compared with a value read in the same test.
    auto state = whatsapp_state();
    state->prefs = default_whatsapp_prefs();
    state->prefs.enabled = true;
    state->prefs.port = test::free_port();
    state->integrationActive = true;
    state->url = gateway.base();
    state->hasCredential = false;
    state->sendTimes.clear();
    state->sendError.reset();
    state->openChat.reset();
    clear_conversations(state->store);
  }
  // The order matters: the link is disabled and stopped, then running work is waited for, and only
  // then are the clock, emitter and store taken away. Work still running after that would find
  // them gone.
  void TearDown() override {
    whatsapp_state()->prefs.enabled = false;
    stop_whatsapp(true);
    EXPECT_TRUE(test::eventually([] { return !whatsapp_state()->setupRunning; }));
    wait_gateway_tasks();
    set_whatsapp_tick_interval(kSupervisorTick);
    set_whatsapp_clock(nullptr);
    set_event_emitter(nullptr);
    set_credential_store(nullptr);
  }

  // The answers a logged-in gowa gives to the setup session, to be in place before start(). The
  // values come back later: "dev1" in the query of each send, the jid as the sender of stored
  // outgoing messages, and "in1" as the message seed() creates.
  void gowa_logged_in() {
    gateway.json("GET /devices", 200,
                 {{"results", Json::array({{{"id", "dev1"}, {"jid", "5511999@s.whatsapp.net"}, {"state", "logged_in"}}})}});
    gateway.json("PATCH /devices/dev1/webhook", 200, {{"code", "SUCCESS"}});
    gateway.json("GET /chats", 200, {{"results", {{"data", Json::array()}}}});
    gateway.json("POST /message/in1/read", 200, {{"code", "SUCCESS"}});
  }
  // The link running and its first setup session done.
  void start() {
    apply_whatsapp();
    // Both conditions are needed: `setupRunning` is also false when a session has failed, and
    // `connected` alone does not say the session is over. A failed ASSERT here leaves only this
    // helper, and the test body goes on.
    ASSERT_TRUE(test::eventually([] {
      auto state = whatsapp_state();
      return !state->setupRunning && state->link.kind == LinkState::Kind::connected;
    }));
  }
  // A conversation with one unread incoming message "in1".
  void seed(const std::string& chat) {
    WhatsappMessage m;
    m.id = "in1";
    // Chat and sender are the same id, as in a one-to-one conversation where the other person
    // wrote.
    m.chat = m.sender = chat;
    m.senderName = "Bia";
    m.text = "oi";
    m.date = 1'765'000'000'000;
    auto state = whatsapp_state();
    // Live mode makes the message count as unread: a conversation seeded once has an unread count
    // of 1, which the tests look for later.
    ingest_message(state->store, m, ingest_filter(*state), IngestMode::live);
  }
  // Picks the send requests of both gateways out of all those recorded, in order. The gowa path is
  // fixed, while openwa has the session id in the middle of its path, so only the ending is
  // compared.
  std::vector<test::RecordedRequest> sends() const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : gateway.requests())
      if (r.path() == "/send/message" || r.path().ends_with("/messages/send-text")) out.push_back(r);
    return out;
  }
  // A refused send is still a successful call that answers false, so h.ok fits both outcomes. The
  // reason for a refusal is read from the state or the island's event.
  Json send(const std::string& chat, const std::string& text) {
    return h.ok("island", "whatsapp_send", {{"chat", chat}, {"text", text}});
  }
  // The newest "whatsapp" payload since the last clear(), or null when there was none.
  Json last_island() const {
    auto events = emitter->named("whatsapp");
    return events.empty() ? Json() : events.back().payload;
  }
  // Returns a copy, so the lock is released before the caller looks at the messages. An unknown
  // chat gives an empty list.
  std::vector<WhatsappMessage> messages_of(const std::string& chat) {
    auto state = whatsapp_state();
    auto found = state->store.conversations.find(chat);
    return found == state->store.conversations.end() ? std::vector<WhatsappMessage>{} : found->second.messages;
  }
  // Parsing with exceptions off: a missing or broken file gives a discarded value, and the
  // comparison in the test fails instead of the test throwing.
  Json file() const { return Json::parse(test::read_file(whatsapp_json_path()), nullptr, false); }

  // Ownership is shared with the code under test. The fixture keeps its own handle to make writes
  // fail, as it keeps the emitter's to read the events.
  std::shared_ptr<platform::fake::MemoryCredentialStore> store =
      std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  // Members are destroyed in reverse order, so the environment outlives the gateway and the
  // dispatcher declared after it.
  test::TempEnv env;
  test::FakeGateway gateway;
  test::Harness h;
};

TEST_F(WhatsappCommands, SendPostsStoresMarksReadAndLimitsTheRate) {
  gowa_logged_in();
  gateway.json("POST /send/message", 200, {{"code", "SUCCESS"}, {"results", {{"message_id", "gw-1"}}}});
  start();
  seed(kBia);
  // Drops the events of the setup and the seeding, so that the single "whatsapp-pill" event
  // counted below belongs to the send.
  emitter->clear();

  // Trimmed of Unicode white space; the chat id normalised (device suffix dropped).
  EXPECT_EQ(send("5522:7@s.whatsapp.net", " \u3000hello\n"), true);
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].method, "POST");
  // The device id was learned by the setup session from GET /devices.
  EXPECT_EQ(sends()[0].target, "/send/message?device_id=dev1");
  EXPECT_EQ(sends()[0].body, R"({"phone":"5522@s.whatsapp.net","message":"hello"})");
  const auto stored = messages_of(kBia);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, "gw-1");
  EXPECT_EQ(stored[1].text, "hello");
  EXPECT_EQ(stored[1].sender, "5511999@s.whatsapp.net");
  EXPECT_TRUE(stored[1].fromMe);
  EXPECT_EQ(whatsapp_state()->store.conversations.at(kBia).unread, 0u);
  EXPECT_FALSE(whatsapp_state()->sending);
  // Read up to the newest incoming message, and the pill told nothing is left unread.
  const auto calls = gateway.calls();
  // The read mark is the last request, so it follows the send. It names "in1", the newest message
  // from the other side, and not the "gw-1" just stored.
  EXPECT_EQ(calls.back(), "POST /message/in1/read?device_id=dev1");
  ASSERT_EQ(emitter->named("whatsapp-pill").size(), 1u);
  EXPECT_EQ(emitter->named("whatsapp-pill")[0].payload["kind"], "read");

  // No message id in the reply: "bravik-<ms>-<conversations>".
  gateway.json("POST /send/message", 200, {{"code", "SUCCESS"}, {"results", {{"message_id", ""}}}});
  // The first send was at 0 s and these five go out at 1 to 5 s, which makes the six allowed
  // within a minute.
  for (int i = 2; i <= 6; ++i) {
    advance(1s);
    EXPECT_EQ(send(kBia, "again " + std::to_string(i)), true) << i;
  }
  // The final 1 is the number of stored conversations, here only kBia's. Thirteen digits mean
  // wall-clock milliseconds: the fake clock, at about 3,600,000,000 ms, would give ten.
  EXPECT_TRUE(std::regex_match(messages_of(kBia).back().id, std::regex("bravik-[0-9]{13}-1"))) << messages_of(kBia).back().id;
  EXPECT_EQ(sends().size(), 6u);

  // A seventh within 60 s of the first (59 s, then exactly 60 s): refused before any request.
  for (const auto step : {54s, 1s}) {
    // The clock stands at 5 s after the loop, so the two steps reach 59 s and 60 s.
    advance(step);
    EXPECT_EQ(send(kBia, "seventh"), false);
    EXPECT_EQ(sends().size(), 6u);
    EXPECT_EQ(last_island()["sendError"], Json({{"code", "tooFast"}}));
  }
  // Once the first is more than 60 s old, one more goes out and the error is cleared.
  advance(1ms);
  // At 60.001 s the sends of 1 to 5 s still count, so exactly one place is free. Had the two
  // refusals been counted, this one would be refused as well.
  EXPECT_EQ(send(kBia, "seventh"), true);
  EXPECT_EQ(sends().size(), 7u);
  EXPECT_EQ(last_island()["sendError"], Json(nullptr));
}

TEST_F(WhatsappCommands, SendRefusalsBeforeTheRequest) {
  gowa_logged_in();
  gateway.json("POST /send/message", 200, {{"code", "SUCCESS"}, {"results", {{"message_id", "gw-1"}}}});
  // Before the link runs nothing goes out.
  seed(kBia);
  EXPECT_EQ(send(kBia, "hello"), false);
  start();
  seed(kBia);

  struct Case {
    std::string label, chat, text;
    bool sent;
    Json sendError;  // null: none set
  };
  const std::string smile = "\U0001F600";  // four bytes, one character
  // The limit is on characters: 4,096 of them pass although they take 16,384 bytes. The accepted
  // case comes last because the check after the loop reads the body of the last send.
  const std::vector<Case> cases = {
      {"blank", kBia, " \t\n\u00A0 ", false, nullptr},
      {"4,097 characters", kBia, repeat(smile, 4097), false, {{"code", "tooLong"}}},
      {"no stored conversation", "5599@s.whatsapp.net", "hello", false, nullptr},
      {"4,096 characters", kBia, repeat(smile, 4096), true, nullptr},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the "tooLong" of one case would still be there in the next, which expects no
    // error.
    whatsapp_state()->sendError.reset();
    EXPECT_EQ(send(c.chat, c.text), c.sent);
    requests += c.sent ? 1 : 0;
    EXPECT_EQ(sends().size(), requests);
    auto state = whatsapp_state();
    EXPECT_EQ(state->sendError ? send_error_json(*state->sendError) : Json(nullptr), c.sendError);
  }
  EXPECT_EQ(Json::parse(sends().back().body)["message"], repeat(smile, 4096));
  // Refused sends took no place in the limiter.
  EXPECT_EQ(whatsapp_state()->sendTimes.size(), 1u);

  // A send in flight: the next one answers false at once and leaves the error alone.
  {
    // The flag is raised by hand to stand for a send under way, and the error is set beforehand so
    // that any change to it would show. The scope ends before the next send to release the lock.
    auto state = whatsapp_state();
    state->sending = true;
    state->sendError = SendError{SendError::Code::unreachable, ""};
  }
  EXPECT_EQ(send(kBia, "hello"), false);
  EXPECT_EQ(sends().size(), requests);
  EXPECT_EQ(whatsapp_state()->sendError, (SendError{SendError::Code::unreachable, ""}));
  // SetUp does not lower this flag, so left raised it would make the sends of later tests in this
  // process answer false.
  whatsapp_state()->sending = false;
}

// The clock never moves here, so all sends fall in the same minute: four failures, then "a" and
// "b", make six, and "c" is the seventh.
TEST_F(WhatsappCommands, GatewayErrorsBecomeTheSendError) {
  gowa_logged_in();
  start();
  seed(kBia);
  struct Case {
    std::string reply;  // the raw HTTP answer; "" closes the connection
    Json sendError;
  };
  // The first two answers have the same status 401 and differ only in the code in the body, which
  // decides between a wrong credential and a login that needs the QR code.
  const std::vector<Case> cases = {
      {test::http_answer(401, R"({"code":"UNAUTHORIZED"})"), {{"code", "unauthorized"}}},
      {test::http_answer(401, R"({"code":"AUTHENTICATION_ERROR"})"), {{"code", "needsQr"}}},
      {test::http_answer(500, R"({"code":"INTERNAL_SERVER_ERROR"})"),
       {{"code", "refused"}, {"detail", "INTERNAL_SERVER_ERROR"}}},
      {"", {{"code", "unreachable"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sendError.dump());
    gateway.route("POST /send/message", c.reply);
    emitter->clear();
    EXPECT_EQ(send(kBia, "hello"), false);
    EXPECT_EQ(last_island()["sendError"], c.sendError);
    EXPECT_EQ(last_island()["sending"], false);
    // Only the seeded message: a failed send is not stored.
    EXPECT_EQ(messages_of(kBia).size(), 1u);
  }
  // Sends that failed at the gateway count against the rate: two more, then "tooFast".
  gateway.json("POST /send/message", 200, {{"code", "SUCCESS"}, {"results", {{"message_id", "ok"}}}});
  EXPECT_EQ(send(kBia, "a"), true);
  EXPECT_EQ(send(kBia, "b"), true);
  EXPECT_EQ(send(kBia, "c"), false);
  EXPECT_EQ(last_island()["sendError"], Json({{"code", "tooFast"}}));
}

TEST_F(WhatsappCommands, ALinkStoppedDuringTheSendKeepsItsResultOut) {
  gowa_logged_in();
  gateway.json("POST /send/message", 200, {{"code", "SUCCESS"}, {"results", {{"message_id", "gw-1"}}}});
  start();
  seed(kBia);
  // Stops the link from inside the gateway's handling of the request, so the command gets its
  // answer when the link it started on is already gone.
  gateway.on_request([](const test::RecordedRequest& r) {
    if (r.path() == "/send/message") stop_whatsapp(false);
  });
  const uint64_t generation = whatsapp_state()->generation;
  EXPECT_EQ(send(kBia, "hello"), true);  // the gateway accepted it
  auto state = whatsapp_state();
  // The changed generation marks the state as belonging to another run of the link, and the result
  // of the old run must not be written into it.
  EXPECT_NE(state->generation, generation);
  EXPECT_EQ(state->store.conversations.at(kBia).messages.size(), 1u);  // not stored
  EXPECT_EQ(state->store.conversations.at(kBia).unread, 1u);           // not marked read
  EXPECT_FALSE(state->sending);
  state.unlock();
  // Read marks go to /message/<id>/read. The send itself, to /send/message, does not have this
  // prefix, so no such call may appear at all.
  for (const auto& call : gateway.calls()) EXPECT_FALSE(call.starts_with("POST /message/")) << call;
}

TEST_F(WhatsappCommands, OpenwaSendKeepsAnEmptyMessageId) {
  gateway.json("GET /api/sessions", 200,
               Json::array({{{"id", "s1"}, {"name", "bravik"}, {"status", "ready"}, {"phone", "5511"}}}));
  gateway.json("GET /api/sessions/s1/webhooks", 200, Json::array());
  gateway.json("POST /api/sessions/s1/webhooks", 201, Json::object());
  gateway.json("GET /api/sessions/s1/messages", 200, Json::array());
  // For gowa an empty id is replaced by a generated "bravik-…" one; for openwa it is stored as it
  // came.
  gateway.json("POST /api/sessions/s1/messages/send-text", 200, {{"messageId", ""}});
  gateway.json("POST /api/sessions/s1/chats/read", 200, Json::object());
  // Must be set before start(), since the setup session talks to the gateway chosen here.
  whatsapp_state()->prefs.gateway = "openwa";
  start();
  seed(kBia);
  EXPECT_EQ(send(kBia, "olá"), true);
  ASSERT_EQ(sends().size(), 1u);
  // The request carries the chat in openwa's "@c.us" form, while the conversation stays stored
  // under "@s.whatsapp.net".
  EXPECT_EQ(sends()[0].body, R"({"chatId":"5522@c.us","text":"olá"})");
  ASSERT_EQ(messages_of(kBia).size(), 2u);
  EXPECT_EQ(messages_of(kBia).back().id, "");
  EXPECT_EQ(gateway.calls().back(), "POST /api/sessions/s1/chats/read");
}

TEST_F(WhatsappCommands, IgnoreFromTheIslandOrTheHub) {
  struct Case {
    std::string window, chat;
    std::string expected;  // the id ignored, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"island", "+1 (555) 010-9999", "15550109999@s.whatsapp.net", true},
      {"settings", "+1 (555) 010-9999", "15550109999@s.whatsapp.net", true},
      {"settings", " 5522:3@c.us\n", kBia, true},
      {"island", "a@bc", "a@bc", true},
      {"settings", "a@b", "not a chat", false},
      {"settings", "a @bc", "not a chat", false},
      {"settings", "a\u00A0@bc", "not a chat", false},
      {"island", "no digits", "not a chat", false},
      {"pill", "5533", "not from this window", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + " " + c.chat);
    {
      auto state = whatsapp_state();
      state->prefs.ignored.clear();
      clear_conversations(state->store);
      // Opens the very chat about to be ignored, so a successful call has to close it as well.
      state->openChat = c.expected;
    }
    // Each round starts without the file, so finding none after a refusal proves that nothing was
    // saved.
    std::filesystem::remove(whatsapp_json_path());
    // On success the seeded conversation is the one that must vanish; on a refusal kBia's must
    // still be there.
    seed(c.ok ? c.expected : kBia);
    emitter->clear();
    auto reply = h.call(c.window, "whatsapp_ignore", Json{{"chat", c.chat}});
    ASSERT_TRUE(reply.has_value());
    auto state = whatsapp_state();
    if (!c.ok) {
      EXPECT_EQ(reply->error, c.expected);
      EXPECT_TRUE(state->prefs.ignored.empty());
      EXPECT_FALSE(std::filesystem::exists(whatsapp_json_path()));
      EXPECT_EQ(state->store.conversations.size(), 1u);
      continue;
    }
    EXPECT_EQ(reply->json, "null");
    EXPECT_EQ(state->prefs.ignored, std::vector<std::string>{c.expected});
    EXPECT_EQ(file()["ignored"], Json::array({c.expected}));
    EXPECT_TRUE(state->store.conversations.empty());
    EXPECT_FALSE(state->openChat.has_value());
    state.unlock();
    EXPECT_EQ(emitter->named("whatsapp-settings").size(), 1u);
  }
}

TEST_F(WhatsappCommands, AFullIgnoreListTakesNoNewcomer) {
  std::vector<std::string> full;
  // The ids run from 1000 to 1499, all four digits long, so their order as text is also their
  // order as numbers.
  for (int i = 0; i < 500; ++i) full.push_back(std::to_string(1000 + i) + "@s.whatsapp.net");
  whatsapp_state()->prefs.ignored = full;
  // The conversation is there to show that a refused ignore does not delete it.
  seed("9999@s.whatsapp.net");
  // Sorts after all 500: the cleaning would have dropped it while answering success.
  EXPECT_EQ(h.call("settings", "whatsapp_ignore", Json{{"chat", "9999"}})->error, "the ignore list is full");
  EXPECT_EQ(whatsapp_state()->prefs.ignored, full);
  EXPECT_TRUE(whatsapp_state()->store.conversations.contains("9999@s.whatsapp.net"));
  EXPECT_FALSE(std::filesystem::exists(whatsapp_json_path()));
  // One already in the list is no newcomer.
  EXPECT_EQ(h.ok("settings", "whatsapp_ignore", {{"chat", "1000"}}), Json(nullptr));
  EXPECT_EQ(file()["ignored"].size(), 500u);
  // Removing one makes room again.
  EXPECT_EQ(h.ok("settings", "whatsapp_unignore", {{"chat", "1000@s.whatsapp.net"}}), Json(nullptr));
  EXPECT_EQ(h.ok("island", "whatsapp_ignore", {{"chat", "9999"}}), Json(nullptr));
  // The list is kept sorted, so 9999 comes after 1499 and stands last.
  EXPECT_EQ(file()["ignored"].back(), "9999@s.whatsapp.net");
  EXPECT_FALSE(whatsapp_state()->store.conversations.contains("9999@s.whatsapp.net"));
}

TEST_F(WhatsappCommands, UnignoreRemovesExactEntriesAndAlwaysSaves) {
  whatsapp_state()->prefs.ignored = {"5511@s.whatsapp.net", "a@bc"};
  // Exactly as written: no trimming, no normalising.
  EXPECT_EQ(h.ok("settings", "whatsapp_unignore", {{"chat", " a@bc"}}), Json(nullptr));
  // No file existed before this test, so being able to read the list from it shows that a call
  // that removed nothing still saved.
  EXPECT_EQ(file()["ignored"], Json::array({"5511@s.whatsapp.net", "a@bc"}));
  EXPECT_EQ(h.ok("settings", "whatsapp_unignore", {{"chat", "5511@c.us"}}), Json(nullptr));
  EXPECT_EQ(file()["ignored"].size(), 2u);
  emitter->clear();
  EXPECT_EQ(h.ok("settings", "whatsapp_unignore", {{"chat", "a@bc"}}), Json(nullptr));
  EXPECT_EQ(file()["ignored"], Json::array({"5511@s.whatsapp.net"}));
  EXPECT_EQ(emitter->named("whatsapp-settings").back().payload["prefs"]["ignored"], file()["ignored"]);
}

TEST_F(WhatsappCommands, SetOptionsRestartsOnlyWhenEnabledChanged) {
  gowa_logged_in();
  start();
  const uint64_t generation = whatsapp_state()->generation;
  emitter->clear();
  // `enabled` keeps its value and only the other two options change, so the generation must stay
  // the same while the new values are in force, saved and announced.
  EXPECT_EQ(h.ok("settings", "whatsapp_set_options", {{"enabled", true}, {"muteGroups", false}, {"markReadOnOpen", false}}),
            Json(nullptr));
  {
    auto state = whatsapp_state();
    EXPECT_EQ(state->generation, generation);
    EXPECT_FALSE(state->prefs.muteGroups);
    EXPECT_FALSE(state->prefs.markReadOnOpen);
  }
  EXPECT_EQ(file()["muteGroups"], false);
  EXPECT_EQ(emitter->named("whatsapp-settings").back().payload["prefs"]["markReadOnOpen"], false);

  // Now `enabled` alone changes: the link stops, which gives a new generation and leaves no
  // provider.
  EXPECT_EQ(h.ok("settings", "whatsapp_set_options", {{"enabled", false}, {"muteGroups", false}, {"markReadOnOpen", false}}),
            Json(nullptr));
  auto state = whatsapp_state();
  EXPECT_NE(state->generation, generation);
  EXPECT_FALSE(state->provider);
  EXPECT_EQ(file()["enabled"], false);
}

// A save that fails (a folder no file can enter, a full disk) is the answer, and neither
// whatsapp.json nor the preferences in force change.
TEST_F(WhatsappCommands, EveryCommandWhoseSaveFailsAnswersItAndChangesNothing) {
  whatsapp_state()->prefs.enabled = false;
  whatsapp_state()->prefs.ignored = {"5511@s.whatsapp.net"};
  // One save that works comes first, so there is a file whose exact bytes can be compared after
  // the failures.
  ASSERT_TRUE(save_whatsapp_prefs(whatsapp_state()->prefs));
  const std::string before = test::read_file(whatsapp_json_path());
  const WhatsappPrefs prefs_before = whatsapp_state()->prefs;
  struct Case {
    std::string command;
    Json args;
  } cases[] = {
      {"whatsapp_set_options", {{"enabled", false}, {"muteGroups", false}, {"markReadOnOpen", false}}},
      {"whatsapp_ignore", {{"chat", "5533@s.whatsapp.net"}}},
      {"whatsapp_unignore", {{"chat", "5511@s.whatsapp.net"}}},
      {"whatsapp_save_gateway",
       {{"gateway", "gowa"}, {"url", ""}, {"port", 4100}, {"autoStart", true}, {"gowaPath", "/opt/gowa"}}},
  };
  // Runs every case under the failure in force. As each must leave the preferences equal to the
  // first copy, no case depends on those before it.
  auto check_all = [&](const std::string& how) {
    for (const auto& c : cases) {
      auto reply = h.call("settings", c.command, c.args);
      ASSERT_TRUE(reply) << c.command;
      EXPECT_TRUE(reply->error.starts_with("could not save whatsapp.json: ")) << how << " " << c.command << ": "
                                                                               << reply->error << reply->json;
      EXPECT_EQ(whatsapp_state()->prefs, prefs_before) << how << " " << c.command;
    }
  };
  {
    test::ImmutableFolder frozen(data_dir());
    // GTEST_SKIP returns from the whole test body, so the full-disk part does not run either;
    // TearDown still does.
    if (!frozen.ready()) GTEST_SKIP() << "chattr +i is not possible here";
    check_all("immutable folder");
  }
  EXPECT_EQ(test::read_file(whatsapp_json_path()), before);
  {
    // The file's folder on a full disk: a copy of the file was put there first.
    test::FullDisk full(data_dir());
    if (!full.ready()) GTEST_SKIP() << "no tmpfs can be mounted here";
    check_all("full disk");
  }
  EXPECT_EQ(test::read_file(whatsapp_json_path()), before);
}

TEST_F(WhatsappCommands, SaveGateway) {
  gowa_logged_in();
  ASSERT_TRUE(set_link_secret("whatsapp-api-key", "old:pw").has_value());
  // Set by hand to agree with the secret just stored, since SetUp put it to false.
  whatsapp_state()->hasCredential = true;
  const uint16_t port = whatsapp_state()->prefs.port;
  // The gateway name is deliberately an unknown one, which is saved as "gowa", and the path has
  // spaces around it that must be trimmed.
  auto save = [&](const Json& credential, uint16_t p, const std::string& url) {
    Json args = {{"gateway", "something"}, {"url", url}, {"port", p}, {"autoStart", false}, {"gowaPath", "  /opt/gowa "}};
    // A discarded value stands for leaving the key out of the arguments, which differs from
    // sending it as null.
    if (!credential.is_discarded()) args["credential"] = credential;
    return h.call("settings", "whatsapp_save_gateway", args);
  };

  // Credential null (or missing) keeps it; port 80 keeps the port; the link restarts on the new address.
  const uint64_t generation = whatsapp_state()->generation;
  EXPECT_EQ(save(nullptr, 80, "  " + gateway.base() + "\t")->json, "null");
  EXPECT_EQ(save(Json(Json::value_t::discarded), 80, gateway.base())->json, "null");
  EXPECT_EQ(link_secret("whatsapp-api-key"), "old:pw");
  EXPECT_EQ(link_secret("whatsapp-url"), gateway.base());
  {
    auto state = whatsapp_state();
    EXPECT_TRUE(state->hasCredential);
    EXPECT_EQ(state->url, gateway.base());
    EXPECT_EQ(state->prefs.port, port);
    EXPECT_EQ(state->prefs.gateway, "gowa");
    EXPECT_EQ(state->prefs.gowaPath, "/opt/gowa");
    // start() is not called in this test: the save itself brings the link up, hence the newer
    // generation and the provider.
    EXPECT_GT(state->generation, generation);
    EXPECT_TRUE(state->provider);
  }
  EXPECT_EQ(file()["gowaPath"], "/opt/gowa");

  // A credential is stored trimmed; "" deletes it; a port of 1024 or more is taken.
  EXPECT_EQ(save(" new:pw ", 2048, gateway.base())->json, "null");
  EXPECT_EQ(link_secret("whatsapp-api-key"), "new:pw");
  EXPECT_EQ(whatsapp_state()->prefs.port, 2048);
  // The empty string deletes the credential, unlike null, which keeps it.
  EXPECT_EQ(save("", 2048, gateway.base())->json, "null");
  EXPECT_EQ(link_secret("whatsapp-api-key"), std::nullopt);
  EXPECT_FALSE(whatsapp_state()->hasCredential);
  EXPECT_EQ(h.ok("settings", "whatsapp_settings")["hasCredential"], false);

  // Too long: nothing stored.
  const std::string long_url = "http://127.0.0.1:1/" + std::string(513 - 19, 'a');
  // The fixed part has 19 characters and 494 are added: 513, one over the limit.
  ASSERT_EQ(long_url.size(), 513u);
  EXPECT_EQ(save("x:y", 4000, long_url)->error, "too long");
  // Here the address is acceptable and only the credential is too long. That the old address stays
  // shows that both lengths are checked before either is written.
  EXPECT_EQ(save(std::string(1025, 'c'), 4000, gateway.base() + "/other")->error, "too long");
  EXPECT_EQ(link_secret("whatsapp-url"), gateway.base());
  EXPECT_EQ(link_secret("whatsapp-api-key"), std::nullopt);
  EXPECT_EQ(whatsapp_state()->prefs.port, 2048);
  // A gateway path of a megabyte is refused; one of 4,096 bytes is taken.
  auto save_path = [&](const std::string& path) {
    return h.call("settings", "whatsapp_save_gateway",
                  Json{{"gateway", "gowa"}, {"url", gateway.base()}, {"port", 2048}, {"autoStart", false}, {"gowaPath", path}});
  };
  EXPECT_EQ(save_path(std::string(1 << 20, 'p'))->error, "the gateway program's path is too long (at most 4096 bytes)");
  EXPECT_EQ(whatsapp_state()->prefs.gowaPath, "/opt/gowa");
  EXPECT_EQ(save_path("/" + std::string(4095, 'p'))->json, "null");
  EXPECT_EQ(file()["gowaPath"], "/" + std::string(4095, 'p'));
  // 512 bytes and 1,024 are within the limits.
  EXPECT_EQ(save(std::string(1024, 'c'), 2048, long_url.substr(0, 512))->json, "null");
  EXPECT_EQ(link_secret("whatsapp-url"), long_url.substr(0, 512));

  // A store failure is the answer; the address written before it stays.
  store->set_fault([](auto op, std::string_view, std::string_view name) -> std::optional<platform::SecretError> {
    // Only writing the credential fails, so the address still gets through.
    if (op == platform::fake::MemoryCredentialStore::Op::Write && name == "whatsapp-api-key")
      return platform::SecretError{platform::SecretError::Kind::Failure, "the keyring is locked"};
    return std::nullopt;
  });
  EXPECT_EQ(save("z:z", 2048, gateway.base())->error, "the keyring is locked");
  // The save before had left the 512-byte address, so finding this one proves it was written
  // before the credential failed.
  EXPECT_EQ(link_secret("whatsapp-url"), gateway.base());
  store->set_fault(nullptr);
}

TEST_F(WhatsappCommands, OpenAndCloseWhileTheLinkIsStopped) {
  seed(kBia);
  whatsapp_state()->sendError = SendError{SendError::Code::tooFast, ""};
  emitter->clear();
  EXPECT_EQ(h.ok("island", "whatsapp_open", {{"chat", "5522@c.us"}}), Json(nullptr));
  {
    auto state = whatsapp_state();
    EXPECT_EQ(state->openChat, kBia);
    EXPECT_FALSE(state->sendError.has_value());
    // With the link stopped, opening a chat clears the send error but leaves its message unread,
    // and no event goes out.
    EXPECT_EQ(state->store.conversations.at(kBia).unread, 1u);
  }
  EXPECT_TRUE(emitter->events().empty());
  // A close names its chat, and one for a chat that is not open changes nothing.
  EXPECT_EQ(h.ok("island", "whatsapp_close", {{"chat", "5599@s.whatsapp.net"}}), Json(nullptr));
  EXPECT_EQ(whatsapp_state()->openChat, kBia);
  EXPECT_EQ(h.ok("island", "whatsapp_close", {{"chat", "5522:1@s.whatsapp.net"}}), Json(nullptr));
  EXPECT_FALSE(whatsapp_state()->openChat.has_value());
  EXPECT_EQ(h.ok("island", "whatsapp_island")["conversations"][0]["id"], kBia);
}

TEST_F(WhatsappCommands, EachCommandRefusesOtherWindows) {
  gowa_logged_in();
  // A working send route, so a send let through from a wrong window would reach the gateway and be
  // seen below.
  gateway.json("POST /send/message", 200, {{"code", "SUCCESS"}, {"results", {{"message_id", "gw-1"}}}});
  start();
  seed(kBia);
  // The arguments are complete and valid, so the window is the only reason left for a refusal.
  const Json gateway_form = {{"gateway", "gowa"}, {"url", "http://127.0.0.1:9/"}, {"credential", "a:b"},
                             {"port", 2000},      {"autoStart", true},           {"gowaPath", ""}};
  struct Case {
    std::string command;
    Json args;
    std::vector<std::string> refused_from;
  };
  const std::vector<Case> cases = {
      {"whatsapp_island", Json::object(), {"settings", "pill", "mochi"}},
      {"whatsapp_open", {{"chat", kBia}}, {"settings", "pill"}},
      {"whatsapp_close", {{"chat", kBia}}, {"settings", "mochi"}},
      {"whatsapp_send", {{"chat", kBia}, {"text", "hi"}}, {"settings", "pill", "mochi"}},
      {"whatsapp_ignore", {{"chat", kBia}}, {"pill", "mochi", ""}},
      {"whatsapp_unignore", {{"chat", kBia}}, {"island", "pill"}},
      {"whatsapp_settings", Json::object(), {"island", "pill"}},
      {"whatsapp_set_options", {{"enabled", false}, {"muteGroups", false}, {"markReadOnOpen", false}}, {"island", "pill"}},
      {"whatsapp_save_gateway", gateway_form, {"island", "pill", "mochi"}},
  };
  const uint64_t generation = whatsapp_state()->generation;
  for (const Case& c : cases)
    for (const std::string& window : c.refused_from)
      EXPECT_EQ(h.call(window, c.command, c.args)->error, "not from this window") << c.command << " from " << window;
  // Each check covers a command that might have acted before refusing: the generation for the
  // options and the gateway, the conversation for ignoring, the open chat for opening, and the
  // missing file for whatever saves.
  auto state = whatsapp_state();
  EXPECT_EQ(state->generation, generation);
  EXPECT_TRUE(state->store.conversations.contains(kBia));
  EXPECT_FALSE(state->openChat.has_value());
  EXPECT_TRUE(state->prefs.enabled);
  EXPECT_TRUE(sends().empty());
  EXPECT_EQ(link_secret("whatsapp-url"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(whatsapp_json_path()));
}

}  // namespace
