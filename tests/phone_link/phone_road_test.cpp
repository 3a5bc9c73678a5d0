// The road of a permission request and of a question from the agent to a phone and back: the real
// nubix-hook waits on the real pipe server, the test publishes as the island through the page
// commands, a TLS phone on loopback decides or answers, and the hook prints the agent's answer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/agents/pending.h"
#include "app/commands/commands.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/commands/phone_events.h"
#include "app/phone_link/phone_link.h"
#include "app/phone_link/text_limits.h"
#include "platform/fake/secret_store.h"
#include "tests/agents/hook_process.h"
#include "tests/agents/pipe_fixture.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/fake_phone.h"
#include "tests/support/program.h"

namespace {

// approval_args repeats the session id, tool and command by hand, and the allow test builds its
// fingerprint from the same values, so change them together.
const std::string kPermission =
    R"({"session_id":"e2e-1","hook_event_name":"PermissionRequest","cwd":"/home/me/shop","tool_name":"Bash","tool_input":{"command":"ls"}})";
// Compared byte for byte with everything the hook prints, so key order, spacing and the closing
// newline all count.
const std::string kAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})" "\n";
// Serves twice: spliced as text into the hook's tool_input, and parsed for the questions the
// island publishes, so both ends of the road hold the same question.
const std::string kQuestionInput =
    R"({"questions":[{"question":"Which db?","header":"DB","multiSelect":false,"options":[{"label":"Postgres","description":"p"},{"label":"SQLite","description":"s"}]}]})";

// Sets a phone link on top of the pipe server fixture. The page commands in `h` and the phones
// share the one `link`, so what a command publishes comes out at a connected phone. The link is
// off until a test calls start_phone_link.
class PhoneRoadTest : public test::PipeServerTest {
 protected:
  // GoogleTest runs TearDown even after a skip here, so TearDown must cope with a link that was
  // not started and a base fixture whose SetUp did not run.
  void SetUp() override {
    if (!std::filesystem::exists(test::hook_binary())) GTEST_SKIP() << "nubix-hook is not built";
    test::PipeServerTest::SetUp();
    set_credential_store(store);
    Settings settings = default_settings();
    // Both switches are set by hand so that the answer and diff tests do not depend on the default
    // settings.
    settings.phoneAnswers = true;
    settings.phoneDiffs = true;
    install_live_settings(settings);
    // The commands get the same shared pointer that the tests start, stop and read the port from;
    // a second PhoneLink here would publish to no phone.
    h.states->manage("link", link);
    register_phone_commands(h.dispatcher);
  }
  void TearDown() override {
    // The link stops first, while the credential store and the base fixture are still in place.
    // The diff test has already stopped it by then, so a second stop must do no harm.
    stop_phone_link(*link);
    set_credential_store(nullptr);
    test::PipeServerTest::TearDown();
  }

  uint16_t port() {
    // `server` is read under its mutex because the link owns it and can replace it; without a
    // server the port is 0, so start the link before making a phone.
    std::lock_guard lock(link->server_mutex);
    return link->server ? link->server->port : 0;
  }
  // A phone past its hello and welcome, its first sessions line read into `sessions`.
  std::unique_ptr<test::TlsPhone> phone(const char* from, std::string* sessions = nullptr,
                                        const char* caps = R"(["answers"])") {
    // Any failed step gives a null pointer, which callers assert on. Since the welcome and the
    // first sessions line are consumed here, a test's next read_line returns the first record sent
    // after joining. `from` is the loopback address the phone connects from, different for each
    // phone in a test.
    auto p = std::make_unique<test::TlsPhone>(from, port());
    if (!p->ok() || !p->hello(*link_secret("phone-link-token"), caps)) return nullptr;
    const auto welcome = p->read_line();
    if (!welcome || !welcome->starts_with(R"({"type":"welcome")")) return nullptr;
    const auto first = p->read_line();
    if (!first) return nullptr;
    if (sessions) *sessions = *first;
    return p;
  }
  // A hook request that waits after the island acknowledged it; its request id.
  std::string waiting_request(test::HookProcess& hook, std::size_t n) {
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function that returns
    // void. An empty id is handed back without an acknowledgement, and the callers stop on it and
    // print the log.
    EXPECT_TRUE(hook.started());
    const std::string id = request_id(n);
    if (!id.empty()) approval_ack(id);
    return id;
  }
  std::vector<std::string> decided_events() const {
    std::vector<std::string> out;
    // The payload is dumped as JSON, so a request id keeps its quotes: `island "<id>"`. Comparing
    // the whole list also proves that exactly one event went out, and to which window.
    for (const auto& e : emitter->named("phone-link-decided")) out.push_back(e.label + " " + e.payload.dump());
    return out;
  }

  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  // Built with the app's own events instead of a recorder, so a decision taken by the hub really
  // travels on to the waiting hook.
  std::shared_ptr<PhoneLink> link =
      std::make_shared<PhoneLink>(link_secrets(), std::make_shared<PhoneHub>(make_phone_events()));
  test::Harness h;
};

Json approval_args(const std::string& id, const std::string& command = "ls") {
  // The empty sessions list equals what the hub already holds, so no sessions line goes out and
  // the approval is the next line a phone reads.
  return {{"sessions", Json::array()},
          {"approval", {{"requestId", id}, {"sessionId", "e2e-1"}, {"pillId", "P"}, {"tool", "Bash"}, {"command", command}}}};
}

TEST_F(PhoneRoadTest, APhonesAllowReachesTheWaitingHook) {
  // Published while the link is off: answered, and nothing of it is kept.
  EXPECT_EQ(h.ok("island", "phone_link_publish", approval_args("early")), Json(nullptr));
  // Started only after the "early" publish. Had that approval been kept, the phones would find it
  // waiting ahead of the one from the hook.
  ASSERT_TRUE(start_phone_link(*link));
  std::string first_sessions;
  auto deciding = phone("127.0.0.2", &first_sessions);
  auto watching = phone("127.0.0.3");
  ASSERT_TRUE(deciding && watching);
  EXPECT_EQ(first_sessions, R"({"type":"sessions","sessions":[]})");

  test::HookProcess hook(kPermission);
  const std::string id = waiting_request(hook, 0);
  ASSERT_FALSE(id.empty()) << log_text();
  // The published id must be the one the hook is waiting under, because the phone's decision is
  // led back to the hook by it.
  EXPECT_EQ(h.ok("island", "phone_link_publish", approval_args(id)), Json(nullptr));

  const auto line = deciding->read_line();
  ASSERT_TRUE(line);
  const Json approval = Json::parse(*line);
  // Worked out here from pill, session, tool, command and request id. The phone sees only this
  // value and sends it back in its decision.
  const std::string f = record_fingerprint("P", "e2e-1", "Bash", "ls", id);
  // createdAt comes from the real clock, so it is taken from the line itself and put back into the
  // expected text; the rest of the line is still compared exactly.
  ASSERT_TRUE(approval["createdAt"].is_number_unsigned());
  EXPECT_EQ(*line, R"({"type":"approval","pillId":"P","fingerprint":")" + f +
                       R"(","tool":"Bash","command":"ls","truncated":false,"createdAt":)" +
                       std::to_string(approval["createdAt"].get<uint64_t>()) + "}");
  EXPECT_EQ(line->find(id), std::string::npos) << "the request id never goes to a phone";
  EXPECT_EQ(watching->read_line(), *line);

  ASSERT_TRUE(deciding->send(R"({"type":"decision","fingerprint":")" + f + R"(","decision":"allow"})"));
  std::string out;
  // Collects the hook's output and its wait status, which is why WIFEXITED is checked before the
  // exit code is taken from it.
  const int status = hook.finish(out);
  EXPECT_EQ(out, kAllow);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(wait_log("phone link: decision id=" + id + " allow\n"));
  EXPECT_EQ(decided_events(), std::vector<std::string>{"island \"" + id + "\""});
  const std::string resolved = R"({"type":"approvalResolved","fingerprint":")" + f + "\"}";
  // The phone that decided is told of the resolution as well, not just the one that was watching.
  EXPECT_EQ(deciding->read_line(), resolved);
  EXPECT_EQ(watching->read_line(), resolved);
}

TEST_F(PhoneRoadTest, APhonesAnswerReachesTheWaitingQuestion) {
  ASSERT_TRUE(start_phone_link(*link));
  // The default capabilities include "answers"; without it a phone is not sent questions.
  auto answering = phone("127.0.0.2");
  ASSERT_TRUE(answering);

  // A question reaches the hook as a permission request for the AskUserQuestion tool, so it waits
  // in the same way as a Bash request.
  test::HookProcess hook(R"({"session_id":"e2e-2","hook_event_name":"PermissionRequest","cwd":"/c","tool_name":"AskUserQuestion","tool_input":)" +
                         kQuestionInput + "}");
  const std::string id = waiting_request(hook, 0);
  ASSERT_FALSE(id.empty()) << log_text();
  Json question = {{"requestId", id}, {"sessionId", "e2e-2"}, {"pillId", "P2"}};
  question["questions"] = Json::parse(kQuestionInput)["questions"];
  EXPECT_EQ(h.ok("island", "phone_link_publish_question", {{"question", question}}), Json(nullptr));

  const auto line = answering->read_line();
  ASSERT_TRUE(line);
  const Json shown = Json::parse(*line);
  // In a question's fingerprint the tool is AskUserQuestion, and the question's text stands where
  // an approval has its command.
  const std::string f = record_fingerprint("P2", "e2e-2", "AskUserQuestion", "Which db?", id);
  EXPECT_EQ(shown["type"], "question");
  EXPECT_EQ(shown["fingerprint"], f);
  EXPECT_EQ(shown["questions"][0]["options"][1], Json({{"label", "SQLite"}, {"description", "s"}}));

  // Picks hold one inner list per question, filled with option labels: [["SQLite"]] is one
  // question with one pick.
  ASSERT_TRUE(answering->send(R"({"type":"answer","fingerprint":")" + f + R"(","picks":[["SQLite"]]})"));
  std::string out;
  const int status = hook.finish(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Json printed = Json::parse(out);
  EXPECT_EQ(printed["hookSpecificOutput"]["decision"]["behavior"], "allow");
  // Answers are keyed by the question's text. A single-choice answer is a plain string; with
  // multiSelect it would be an array.
  EXPECT_EQ(printed["hookSpecificOutput"]["decision"]["updatedInput"]["answers"], Json({{"Which db?", "SQLite"}}));
  EXPECT_TRUE(wait_log("phone link: answered a question id=" + id + "\n"));
  EXPECT_EQ(decided_events(), std::vector<std::string>{"island \"" + id + "\""});
  EXPECT_EQ(answering->read_line(), R"({"type":"approvalResolved","fingerprint":")" + f + "\"}");
}

TEST_F(PhoneRoadTest, ADiffAskedForOnThePhoneComesBackFromTheIsland) {
  ASSERT_TRUE(start_phone_link(*link));
  auto asking = phone("127.0.0.2", nullptr, R"(["diffs"])");
  // This phone has the same capability as the first, so its silence later can only mean that it
  // did not ask.
  auto other = phone("127.0.0.3", nullptr, R"(["diffs"])");
  ASSERT_TRUE(asking && other);
  ASSERT_TRUE(asking->send(R"({"type":"getDiff","pillId":"P1","fileId":4})"));
  Json request;
  // The request crosses from the phone's connection to the island as an event, so the test polls
  // until it appears and keeps its payload.
  ASSERT_TRUE(test::eventually([&] {
    const auto events = emitter->named("phone-link-getdiff");
    if (events.empty()) return false;
    request = events[0].payload;
    return events[0].label == "island";
  }));
  EXPECT_EQ(request["pillId"], "P1");
  EXPECT_EQ(request["fileId"], 4);

  Json diff = {{"pillId", "P1"}, {"fileId", 4}, {"name", "src/cart.ts"}, {"added", 201}, {"lines", Json::array()}};
  for (int i = 0; i < 201; ++i) diff["lines"].push_back(Json::array({i == 0 ? "@" : "+", "line " + std::to_string(i)}));
  // `conn` from the request names the connection that asked, and handing it back sends the diff to
  // that phone alone.
  EXPECT_EQ(h.ok("island", "phone_link_send_diff", {{"conn", request["conn"]}, {"diff", diff}}), Json(nullptr));
  // 201 lines go in and two parts of 100 come out, so one line is cut and both parts say
  // truncated. Parts count from 0, and the name has lost its directory: src/cart.ts becomes
  // cart.ts.
  for (int part = 0; part < 2; ++part) {
    const auto line = asking->read_line();
    ASSERT_TRUE(line);
    const Json sent = Json::parse(*line);
    EXPECT_EQ(sent["type"], "diff");
    EXPECT_EQ(sent["name"], "cart.ts");
    EXPECT_EQ(sent["part"], part);
    EXPECT_EQ(sent["parts"], 2);
    EXPECT_EQ(sent["truncated"], true);
    EXPECT_EQ(sent["lines"].size(), 100u);
  }
  // The other phone got nothing: its next line is the pong to its own ping.
  ASSERT_TRUE(other->send(R"({"type":"ping"})"));
  EXPECT_EQ(other->read_line(), R"({"type":"pong"})");

  // "<answered>" also stands for no reply at all, so the EXPECT_NE checks below pass only on a
  // real error.
  const auto error = [&](const std::string& window, const Json& args) {
    const auto reply = h.call(window, "phone_link_send_diff", args);
    return reply && !reply->ok() ? reply->error : "<answered>";
  };
  const std::string prefix = "invalid args `diff` for command `phone_link_send_diff`: ";
  EXPECT_EQ(error("island", Json::parse(R"({"conn":0,"diff":{"lines":[["+"]]}})")), prefix + "invalid type: sequence, expected a tuple of size 2");
  EXPECT_EQ(error("settings", Json::parse(R"({"conn":0,"diff":{"lines":[["+",1]]}})")), prefix + "invalid type: integer `1`, expected a string");
  // 4294967296 is 2^32, one more than a u32 can hold.
  EXPECT_EQ(error("island", Json::parse(R"({"conn":0,"diff":{"added":4294967296}})")),
            prefix + "invalid value: integer `4294967296`, expected u32");
  EXPECT_NE(error("island", {{"conn", 0}, {"diff", nullptr}}), "<answered>");
  EXPECT_NE(error("island", {{"conn", -1}, {"diff", Json::object()}}), "<answered>");
  // With well-formed arguments the settings window gets as far as the window check; the malformed
  // line above it got the argument error instead.
  EXPECT_EQ(error("settings", {{"conn", 0}, {"diff", Json::object()}}), "only the island may publish to the phone");
  stop_phone_link(*link);
  // A diff that arrives after the link has stopped is answered with null, not with an error.
  EXPECT_EQ(h.ok("island", "phone_link_send_diff", {{"conn", request["conn"]}, {"diff", Json::object()}}), Json(nullptr));
}

TEST_F(PhoneRoadTest, PublishArgumentsAreReadBeforeTheWindowIsChecked) {
  ASSERT_TRUE(start_phone_link(*link));
  const auto error = [&](const std::string& window, const std::string& command, const Json& args) {
    const auto reply = h.call(window, command, args);
    return reply && !reply->ok() ? reply->error : "<answered>";
  };
  // Each bad input is a good one with a single field spoiled, so the error can come only from that
  // field.
  Json missing_key = approval_args("r");
  missing_key["approval"].erase("sessionId");
  Json fraction = approval_args("r");
  fraction["sessions"] = Json::parse(R"([{"pillId":"p","stepIndex":1.5}])");
  Json negative = approval_args("r");
  negative["sessions"] = Json::parse(R"([{"pillId":"p","files":[{"added":-1}]}])");
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"phone_link_publish", missing_key, "invalid args `approval` for command `phone_link_publish`: missing field `sessionId`"},
      {"phone_link_publish", fraction,
       "invalid args `sessions` for command `phone_link_publish`: invalid type: floating point `1.5`, expected u32"},
      {"phone_link_publish", negative,
       "invalid args `sessions` for command `phone_link_publish`: invalid value: integer `-1`, expected u32"},
      {"phone_link_publish", Json::object(),
       "invalid args `sessions` for command `phone_link_publish`: command phone_link_publish missing required key sessions"},
      {"phone_link_publish_question", Json::parse(R"({"question":{"requestId":"r","sessionId":"s","pillId":"p","questions":[{"question":"q","options":[{"label":"a","description":null}]}]}})"),
       "invalid args `question` for command `phone_link_publish_question`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    // The same text for both windows proves the order: were the window checked first, "settings"
    // would get the refusal expected below.
    EXPECT_EQ(error("settings", c.command, c.args), c.error);
    EXPECT_EQ(error("island", c.command, c.args), c.error);
  }
  EXPECT_EQ(error("settings", "phone_link_publish", approval_args("r")), "only the island may publish to the phone");
  EXPECT_EQ(error("settings", "phone_link_publish_question", {{"question", nullptr}}), "only the island may publish to the phone");
  // A missing question or a null approval means there is none, while a missing `sessions` key is
  // an error, as the cases above show.
  EXPECT_EQ(h.ok("island", "phone_link_publish_question", Json::object()), Json(nullptr));
  EXPECT_EQ(h.ok("island", "phone_link_publish", {{"sessions", Json::array()}, {"approval", nullptr}}), Json(nullptr));
}

}  // namespace
