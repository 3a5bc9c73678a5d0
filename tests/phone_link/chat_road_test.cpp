// Phone chat for real: the three settings commands through the dispatcher, TLS phones on loopback
// granted chat at their hello, and turns answered by loopback fakes of a local OpenAI-compatible
// server (setting "ollamaUrl") and of the Messages API, on the phone's own conversation.
#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/commands/phone_chat_backend.h"
#include "app/commands/phone_events.h"
#include "app/phone_link/phone_link.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/fake_phone.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/voice/chat_world.h"
#include "tests/voice/fake_local_server.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Runs phone chat from end to end: commands go in through the dispatcher, phones connect over TLS,
// and fake servers supply the answers. SetUp installs the settings and registers the commands
// around one started PhoneLink, which the fixture and the dispatcher's states share, so a test can
// change a setting and watch both the phones and the link. Questions from phones use the
// "phone_chat" conversation, kept apart from the island's "chat". `world` is a reference to an
// instance from outside the fixture, so what a test changes there has to be undone.
class PhoneChatRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.key("anthropic-api-key", "sk-ant");
    Settings settings = default_settings();
    settings.phoneChat = true;
    settings.phoneChatModels = {"anthropic/claude-x", "ollama/llama3"};
    settings.ollamaUrl = local.address();
    // The link and its phones depend on these settings, so they are in place before it starts.
    install_live_settings(settings);
    set_event_emitter(events);
    register_voice_commands(h.dispatcher);
    auto backend = make_phone_chat_backend(h.states->get<Chat>("phone_chat"));
    link = std::make_shared<PhoneLink>(link_secrets(), std::make_shared<PhoneHub>(make_phone_events()),
                                       std::make_shared<PhoneChat>(backend));
    h.states->manage("link", link);
    register_phone_commands(h.dispatcher);
    // A fatal failure here skips the test body, but TearDown still runs; `link` is already set by
    // then.
    ASSERT_TRUE(start_phone_link(*link));
  }
  void TearDown() override {
    // A test that stops early may leave the server holding an answer. Letting it go first keeps a
    // running turn from waiting on it while the link stops.
    world.server.release();
    stop_phone_link(*link);
    set_event_emitter(nullptr);
  }

  uint16_t port() {
    // The server is read under its mutex and used without a null check, so the link must be
    // running.
    std::lock_guard lock(link->server_mutex);
    return link->server->port;
  }
  // A phone past its welcome and first sessions line; the welcome's caps in `caps`.
  std::unique_ptr<test::TlsPhone> phone(const char* from, std::string* caps = nullptr) {
    auto p = std::make_unique<test::TlsPhone>(from, port());
    if (!p->ok() || !p->hello(*link_secret("phone-link-token"), R"(["chat"])")) return nullptr;
    const auto welcome = p->read_line();
    if (!welcome) return nullptr;
    if (caps) *caps = Json::parse(*welcome).value("caps", Json::array()).dump();
    // The sessions line has to be consumed here, or a test's first read_line would return it in
    // place of the reply it expects.
    if (!p->read_line()) return nullptr;  // sessions
    return p;
  }
  // The phone's lines up to and including the first that starts with `last`.
  static Lines read_until(test::TlsPhone& p, const std::string& last) {
    Lines lines;
    // The loop also ends when no more lines come, so the result may lack `last` or be empty;
    // callers check what they got.
    while (auto line = p.read_line()) {
      lines.push_back(*line);
      if (line->starts_with(last)) break;
    }
    return lines;
  }
  int log_count(const std::string& line) const {
    const std::string text = test::read_file(local_data_dir() / "nubix.log");
    int n = 0;
    // The space before and the line feed after the text make it match only at the end of a log
    // line, so a longer message that merely begins with it is not counted.
    for (std::size_t at = text.find(" " + line + "\n"); at != std::string::npos; at = text.find(" " + line + "\n", at + 1)) ++n;
    return n;
  }

  test::ChatWorld& world = test::chat_world();
  test::FakeLocalServer local;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  test::Harness h;
  std::shared_ptr<PhoneLink> link;
};

TEST_F(PhoneChatRoadTest, TheSettingsCommandsKeepOnlyAllowedModelsAndSwitchThePhones) {
  // The duplicate and the name without a provider are dropped, and the rest keep the order given.
  const Json reply = h.ok("settings", "phone_chat_set_models",
                          {{"models", {"openai/gpt-4o", "openai/gpt-4o", "nope", "ollama/llama3"}}});
  EXPECT_EQ(reply.dump(), R"({"enabled":true,"models":["openai/gpt-4o","ollama/llama3"]})");
  EXPECT_EQ(Json::parse(test::read_file(settings_path()))["phoneChatModels"], reply["models"]);
  EXPECT_EQ(events->named("settings-changed").size(), 1u);
  EXPECT_EQ(h.ok("island", "phone_chat_status"), reply);

  std::string caps;
  auto chatting = phone("127.0.0.2", &caps);
  ASSERT_TRUE(chatting);
  EXPECT_EQ(caps, R"(["chat"])");
  ASSERT_TRUE(chatting->send(R"({"type":"chatModels"})"));
  EXPECT_EQ(chatting->read_line(),
            R"({"type":"chatModels","models":[{"id":"openai/gpt-4o","provider":"openai","label":"OpenAI · gpt-4o"},{"id":"ollama/llama3","provider":"ollama","label":"Ollama · llama3"}]})");

  EXPECT_EQ(h.ok("settings", "phone_chat_set_enabled", {{"enabled", false}}).dump(),
            R"({"enabled":false,"models":["openai/gpt-4o","ollama/llama3"]})");
  // A phone that is already connected is told and closed, rather than left with a capability that
  // no longer holds.
  EXPECT_EQ(chatting->read_line(), R"({"type":"error","code":"closed","message":"chat setting changed"})");
  EXPECT_EQ(log_count("phone link: chat off"), 1);
  EXPECT_EQ(Json::parse(test::read_file(settings_path()))["phoneChat"], false);
  auto refused = phone("127.0.0.3", &caps);
  ASSERT_TRUE(refused);
  EXPECT_EQ(caps, "[]") << "chat is not granted while off";
  ASSERT_TRUE(refused->send(R"({"type":"chatModels"})"));
  // The ping marks a point in the stream: had chatModels been answered, that line would come
  // before the pong. This shows the silence without waiting for a timeout.
  ASSERT_TRUE(refused->send(R"({"type":"ping"})"));
  EXPECT_EQ(refused->read_line(), R"({"type":"pong"})") << "chat messages without the capability are ignored";
  EXPECT_EQ(h.ok("island", "phone_chat_status").dump(), R"({"enabled":false,"models":["openai/gpt-4o","ollama/llama3"]})");

  Json sixty = Json::array();
  for (int i = 0; i < 60; ++i) sixty.push_back("custom/m" + std::to_string(i));
  // The first 50 of the 60 are kept, custom/m0 to custom/m49.
  const Json kept = h.ok("settings", "phone_chat_set_models", {{"models", sixty}})["models"];
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.back(), "custom/m49");

  EXPECT_EQ(h.call("island", "phone_chat_set_enabled", Json{{"enabled", true}})->error,
            "only the settings window may change what the phone can use");
  EXPECT_EQ(h.call("island", "phone_chat_set_models", Json{{"models", Json::array()}})->error,
            "only the settings window may change what the phone can use");
  // The refused call asked for true, so the value in memory shows that it changed nothing.
  EXPECT_FALSE(settings_snapshot().phoneChat);

  // A settings file that cannot be written: both set commands answer the error; memory has the value.
  std::filesystem::remove(settings_path());
  // A folder in the file's place makes the save fail.
  std::filesystem::create_directories(settings_path());
  const auto models = h.call("settings", "phone_chat_set_models", Json{{"models", Json::array({"ollama/x"})}});
  ASSERT_EQ(models->kind, CommandReply::Kind::error);
  EXPECT_EQ(log_count("could not save settings: " + models->error), 1);
  EXPECT_EQ(settings_snapshot().phoneChatModels, Lines{"ollama/x"});
  const auto on = h.call("settings", "phone_chat_set_enabled", Json{{"enabled", true}});
  ASSERT_EQ(on->kind, CommandReply::Kind::error);
  // The switch takes effect and is logged even though the save failed.
  EXPECT_EQ(log_count("phone link: chat on"), 1);
  EXPECT_TRUE(settings_snapshot().phoneChat);
  // The path is a folder now and has to go, so that settings can be saved there again.
  std::filesystem::remove_all(settings_path());
}

TEST_F(PhoneChatRoadTest, AnswersOfALocalServerAndOfClaudeStreamToThePhone) {
  auto chatting = phone("127.0.0.2");
  ASSERT_TRUE(chatting);
  local.on("POST /v1/chat/completions",
           test::sse_answer({{test::delta_line("Hello"), 0ms}, {test::delta_line(" from"), 80ms}, {test::delta_line(" llama"), 80ms}}));
  ASSERT_TRUE(chatting->send(R"({"type":"chatSend","id":"l1","text":"Hi","model":"ollama/llama3"})"));
  const Lines local_lines = read_until(*chatting, R"({"type":"chatDone")");
  // Pieces may be merged on the way, so the number of deltas is not fixed; only the joined text is
  // compared.
  ASSERT_GE(local_lines.size(), 2u);
  std::string streamed;
  // Writing i + 1 < size leaves out the final chatDone and cannot wrap around as size - 1 would on
  // an empty list.
  for (std::size_t i = 0; i + 1 < local_lines.size(); ++i) {
    const Json delta = Json::parse(local_lines[i]);
    EXPECT_EQ(delta["type"], "chatDelta");
    streamed += delta["text"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hello from llama");
  EXPECT_EQ(local_lines.back(), R"({"type":"chatDone","id":"l1"})");
  // The provider before the slash only chooses the server; the model is sent without it.
  EXPECT_EQ(local.last_body()["model"], "llama3");

  // 20,000 bytes from Claude, sent when the answer is complete.
  world.server.answer(test::claude_text_answer(std::string(20'000, 'c')));
  ASSERT_TRUE(chatting->send(R"({"type":"chatSend","id":"a1","text":"Tell me more","model":"anthropic/claude-x"})"));
  const Lines cloud = read_until(*chatting, R"({"type":"chatDone")");
  // The answer is split into pieces of at most 8,192 bytes: 20,000 = 8,192 + 8,192 + 3,616, and
  // then chatDone.
  ASSERT_EQ(cloud.size(), 4u) << (cloud.empty() ? "" : cloud[0]);
  EXPECT_EQ(Json::parse(cloud[0])["text"].get<std::string>().size(), 8192u);
  EXPECT_EQ(Json::parse(cloud[1])["text"].get<std::string>().size(), 8192u);
  EXPECT_EQ(Json::parse(cloud[2])["text"].get<std::string>().size(), 3616u);
  EXPECT_EQ(cloud[3], R"({"type":"chatDone","id":"a1"})");
  EXPECT_EQ(world.server.last_body()["model"], "claude-x");
  // The phone's conversation went with the question; the island's stays empty.
  EXPECT_EQ(world.server.last_body()["messages"].size(), 3u);
  EXPECT_TRUE(h.states->get<Chat>("chat")->turns.empty());

  // The phone's reset empties only its own conversation.
  ASSERT_TRUE(chatting->send(R"({"type":"chatReset"})"));
  // The test reads no reply to the reset, so it polls until the turns are gone.
  ASSERT_TRUE(test::eventually([&] { return h.states->get<Chat>("phone_chat")->turns.empty(); }));
}

TEST_F(PhoneChatRoadTest, SwitchingChatOffDuringATurnClosesEveryPhoneWithoutAChatLine) {
  auto chatting = phone("127.0.0.2");
  auto watching = phone("127.0.0.3");
  ASSERT_TRUE(chatting && watching);
  // The log may already hold such lines, so the test compares with the count from before the
  // switch.
  const int offs = log_count("phone link: chat off");
  // Held before the question is sent, the answer cannot finish the turn before chat is switched
  // off.
  world.server.hold();
  world.server.answer(test::claude_text_answer("too late"));
  ASSERT_TRUE(chatting->send(R"({"type":"chatSend","id":"a1","text":"Hi","model":"anthropic/claude-x"})"));
  // Without this wait, the second question or the switch could arrive before the turn has begun.
  ASSERT_TRUE(test::eventually([&] { return link->chat->running_turn().has_value(); }));

  ASSERT_TRUE(watching->send(R"({"type":"chatSend","id":"b1","text":"Me too","model":"ollama/llama3"})"));
  // One turn runs at a time across all phones, even when the second asks for another provider.
  EXPECT_EQ(watching->read_line(), R"({"type":"chatError","id":"b1","reason":"busy","message":"Another answer is still being written."})");

  EXPECT_EQ(h.ok("settings", "phone_chat_set_enabled", {{"enabled", false}})["enabled"], false);
  // Checked without polling: the turn must be over by the time the command replies.
  EXPECT_FALSE(link->chat->running_turn());
  const std::string closed = R"({"type":"error","code":"closed","message":"chat setting changed"})";
  EXPECT_EQ(chatting->read_line(), closed) << "no chatError or chatDone before it";
  EXPECT_EQ(watching->read_line(), closed);
  // Two phones were closed, but the switch is logged once.
  EXPECT_EQ(log_count("phone link: chat off"), offs + 1);
  world.server.release();
}

}  // namespace
