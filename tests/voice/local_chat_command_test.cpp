// The local servers through the dispatcher: chat_send streaming "chat-delta" to the island,
// chat_models, local_connect and local_set_key, and the phone's conversation kept apart.
#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/foundation/events.h"
#include "app/foundation/settings_live.h"
#include "app/voice/chat.h"
#include "app/voice/local_chat.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/recording_emitter.h"
#include "tests/voice/chat_world.h"
#include "tests/voice/fake_local_server.h"

using namespace std::chrono_literals;

namespace {

using test::delta_line;
using test::models_answer;
using test::sse_answer;

// Runs the chat commands end to end: a test scripts the fake HTTP server, calls a command through
// the harness as the island or the settings window, then checks the reply, the request the server
// received and the events emitted. SetUp points the live settings at the fake server's port and
// routes events into the recorder, so it has to run before a command is called. Settings, emitter
// and chat world outlive a single test, which is why TearDown resets the first two and SetUp
// clears the stored key.
class LocalChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_voice_commands(h.dispatcher);
    set_event_emitter(events);
    world.key(std::string(kBoundKeySecret), "");
    Settings s;
    s.chatProvider = "ollama";
    s.ollamaUrl = "localhost:" + std::to_string(local.port());
    // Sending needs both halves: the address above says where to ask, and this entry pairs the
    // provider with the model to ask for.
    s.chatModels = {{"ollama", "m"}};
    install_live_settings(s);
  }
  void TearDown() override {
    install_live_settings(Settings{});
    set_event_emitter(nullptr);
  }

  test::ChatWorld& world = test::chat_world();
  test::FakeLocalServer local;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  test::Harness h;
};

TEST_F(LocalChatCommands, ChatSendStreamsToTheIsland) {
  std::vector<test::Piece> pieces = {{delta_line("<think>let me see</think>"), 0ms}};
  for (const char* w : {"The", " answer", " is", " here", "."}) pieces.push_back({delta_line(w), 40ms});
  pieces.push_back({"data: [DONE]\r\n", 0ms});
  local.on("POST /v1/chat/completions", sse_answer(pieces));

  const CommandReply reply = *h.call("island", "chat_send", Json{{"query", "Where?"}, {"context", nullptr}});
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.json, R"({"text":"The answer is here."})");
  EXPECT_EQ(local.last_body()["model"], "m");
  EXPECT_NE(local.last_head().find("\r\nAuthorization: Bearer ollama\r\n"), std::string::npos);

  const auto deltas = events->named("chat-delta");
  // The five words come 40 ms apart, about 200 ms in all, so more than one update has to reach the
  // island before the answer is complete.
  ASSERT_GE(deltas.size(), 2u);
  for (const auto& e : deltas) {
    EXPECT_EQ(e.label, "island");
    ASSERT_TRUE(e.payload.is_string());
    EXPECT_EQ(e.payload.get<std::string>().find("let me see"), std::string::npos);
  }
  EXPECT_EQ(deltas.back().payload, "The answer is here.");

  // The island's reset leaves the phone's conversation, and the other way round.
  auto island = h.states->get<Chat>("chat");
  auto phone = h.states->get<Chat>("phone_chat");
  ASSERT_TRUE(island && phone && island != phone);
  // The turn is written straight into the phone's chat without a request, which gives it two
  // messages, question and answer, that the island's reset must leave alone.
  record_chat_turn(*phone, chat_snapshot(*phone, "ollama"), Json{{"role", "user"}, {"content", "p"}},
                   Json{{"role", "assistant"}, {"content", "a"}}, "p", "a");
  ASSERT_TRUE(h.ok("island", "chat_reset").is_null());
  EXPECT_TRUE(chat_snapshot(*island, "ollama").first_question);
  EXPECT_EQ(chat_snapshot(*phone, "ollama").history.size(), 2u);

  // No model chosen for the provider, and a server that is not there.
  Settings s = settings_snapshot();
  // Only the model choice is removed. The address stays valid, so the error can come from nothing
  // but the missing model.
  s.chatModels.clear();
  install_live_settings(s);
  EXPECT_EQ(h.call("island", "chat_send", Json{{"query", "Q"}, {"context", nullptr}})->error,
            "Pick a model above the chat box first.");
}

TEST_F(LocalChatCommands, ModelListsConnectAndKey) {
  local.on("GET /v1/models", models_answer({"llama3", "nomic-embed-text"}));
  EXPECT_EQ(h.ok("settings", "chat_models", Json{{"provider", "ollama"}}).dump(),
            R"([{"id":"llama3","label":"llama3"}])");
  EXPECT_EQ(h.call("settings", "chat_models", Json{{"provider", "x"}})->error, "Unknown chat provider: x");

  const std::string address = "http://127.0.0.1:" + std::to_string(local.port());
  // The trailing /v1/ is dropped from the url handed back, and the embedding model is filtered out
  // of the list.
  EXPECT_EQ(h.ok("settings", "local_connect", Json{{"provider", "custom"}, {"url", address + "/v1/"}}).dump(),
            R"({"url":")" + address + R"(","models":["llama3"],"loopback":true})");
  EXPECT_EQ(h.call("settings", "local_connect", Json{{"provider", "custom"}, {"url", ""}})->error,
            "Enter the server address first.");

  EXPECT_EQ(h.call("settings", "local_set_key", Json{{"url", "http://192.168.1.5:8080"}, {"key", "k"}})->error,
            "A key is only sent over https, or to a server on this computer.");
  EXPECT_TRUE(h.ok("settings", "local_set_key", Json{{"url", address}, {"key", "k"}}).is_null());
  ASSERT_TRUE(h.ok("settings", "local_connect", Json{{"provider", "custom"}, {"url", address}}).is_object());
  // The pattern has no closing CR LF because this header may be the last one in the captured head.
  EXPECT_NE(local.last_head().find("\r\nAuthorization: Bearer k"), std::string::npos);
}

}  // namespace
