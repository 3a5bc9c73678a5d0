// The phone's chat turn: the model id parser, the error kinds, the key check before any request,
// the local stream on the channel, the log line, and a conversation kept apart from the island's.
#include <gtest/gtest.h>

#include <thread>

#include "app/foundation/paths.h"
#include "app/voice/local_chat.h"
#include "app/voice/phone_chat.h"
#include "tests/voice/chat_world.h"
#include "tests/voice/fake_local_server.h"

using namespace std::chrono_literals;

namespace {

using test::chat_world;
using test::completion_answer;
using test::delta_line;
using test::plain_answer;
using test::sse_answer;

// The id splits at its first slash: the provider must match a known lower-case name, and the rest,
// later slashes included, is the model. The model loses its outer spaces and must then hold 1 to
// 200 characters with no control character, so 201 letters fail and so do three spaces, which trim
// to nothing.
TEST(PhoneChatModelId, Parse) {
  const std::string two_hundred(200, 'x');
  const std::pair<std::string, std::optional<std::pair<std::string, std::string>>> cases[] = {
      {"ollama/", std::nullopt},
      {"/llama3", std::nullopt},
      {"ollama/ llama3 ", std::pair{"ollama", "llama3"}},
      {"openrouter/meta-llama/llama-3", std::pair{"openrouter", "meta-llama/llama-3"}},
      {"azure/gpt-4o", std::nullopt},
      {"Ollama/llama3", std::nullopt},
      {"llama3", std::nullopt},
      {"custom/" + two_hundred, std::pair{"custom", two_hundred}},
      {"custom/" + two_hundred + "x", std::nullopt},
      {"custom/" + std::string(100, 'x') + "\xC3\xA9", std::pair{"custom", std::string(100, 'x') + "\xC3\xA9"}},
      {"openai/gpt\x01", std::nullopt},
      {"openai/gpt\xC2\x85x", std::nullopt},  // U+0085, a C1 control
      {"openai/   ", std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(parse_chat_model_id(id), expected) << id;
  // 200 characters of two bytes each are still 200 characters.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(parse_chat_model_id("google/" + wide));
  EXPECT_FALSE(parse_chat_model_id("google/" + wide + "\xC3\xA9"));
}

// The kind is worked out from the provider and the error text. A 401 or 403 gives Auth for cloud
// and local providers alike, but 4013 does not count as a 401. A text without a status from ollama
// or custom gives Unreachable, while one from openai stays Provider. For anthropic the phrase must
// be whole: one letter cut from Network error gives Provider.
TEST(PhoneChatModelId, ClassifyChatError) {
  const std::tuple<std::string, std::string, ChatErrorKind> cases[] = {
      {"openai", "OpenAI rejected the API key (401). Check it in Settings.", ChatErrorKind::Auth},
      {"ollama", "x 403 y", ChatErrorKind::Auth},
      {"ollama", "Cannot reach http://127.0.0.1:11434. Is the server running?", ChatErrorKind::Unreachable},
      {"ollama", "m isn't installed. Pick another model above the chat box.", ChatErrorKind::Unreachable},
      {"ollama", "Cannot reach http://127.0.0.1:443. Is the server running?", ChatErrorKind::Provider},
      {"lmstudio", "HTTP 500", ChatErrorKind::Provider},
      {"custom", "model failed to load", ChatErrorKind::Unreachable},
      {"custom", "error 4013", ChatErrorKind::Unreachable},
      {"anthropic", "Network error: timeout", ChatErrorKind::Unreachable},
      {"anthropic", "Network error", ChatErrorKind::Unreachable},
      {"anthropic", "Network erro", ChatErrorKind::Provider},
      {"google", "Google AI 503: ", ChatErrorKind::Provider},
      {"openai", "No response text.", ChatErrorKind::Provider},
  };
  for (const auto& [provider, error, kind] : cases)
    EXPECT_EQ(chat_error_kind_name(classify_chat_error(provider, error)), chat_error_kind_name(kind)) << error;
}

// GoogleTest builds a new fixture for each test, so the local server, the settings, the
// conversation and deltas start fresh. The chat world is only a reference that the fixture neither
// makes nor destroys, so SetUp writes both keys again after a test has emptied one.
class PhoneChat : public ::testing::Test {
 protected:
  void SetUp() override {
    world.key("anthropic-api-key", "sk-ant");
    world.key("openai-api-key", "sk-oa");
    settings.ollamaUrl = local.address();
  }

  // Runs one turn, reading the channel as the phone link does while the turn runs.
  std::expected<std::string, ChatErrorKind> turn(const std::string& model_id, Chat& chat, const std::string& q = "Hi") {
    auto [sender, receiver] = DeltaChannel::open();
    deltas.clear();
    // The thread keeps its own copy of the receiver handle. Nothing else touches deltas until the
    // join, so the vector needs no lock.
    std::thread reader([&, receiver = receiver] {
      while (auto text = receiver->receive()) deltas.push_back(*text);
    });
    // The sender is given away, so closing the channel is left to the request, on failures too; if
    // it stayed open the join would hang.
    auto answer = local_chat_request(model_id, settings, q, chat, std::move(sender));
    reader.join();  // ends only once the channel is closed
    return answer;
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }

  test::ChatWorld& world = chat_world();
  test::FakeLocalServer local;
  Settings settings;
  Chat phone;
  std::vector<std::string> deltas;
};

TEST_F(PhoneChat, LocalStreamOnTheChannel) {
  local.on("POST /v1/chat/completions",
           sse_answer({{delta_line("<think>hm</think>"), 0ms}, {delta_line("Hello"), 80ms}, {delta_line(" phone"), 80ms}}));
  auto answer = turn("ollama/ llama3 ", phone);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Hello phone");
  EXPECT_EQ(local.last_body()["model"], "llama3");
  ASSERT_GE(deltas.size(), 2u);
  // A delta carries the whole visible answer so far, not the new piece: the last one is the full
  // "Hello phone". The think part is cut before sending, from partial texts as well.
  EXPECT_EQ(deltas.back(), "Hello phone");
  for (const auto& d : deltas) EXPECT_EQ(d.find("hm"), std::string::npos) << d;

  // Cloud turns send nothing on the channel; the model is the id's, whatever the settings say.
  settings.model = "claude-from-settings";
  world.server.answer(test::claude_text_answer("From Claude."));
  EXPECT_EQ(turn("anthropic/claude-in-id", phone).value_or(""), "From Claude.");
  EXPECT_EQ(world.server.last_body()["model"], "claude-in-id");
  world.server.answer(completion_answer("From OpenAI."));
  EXPECT_EQ(turn("openai/gpt-x", phone).value_or(""), "From OpenAI.");
  EXPECT_TRUE(deltas.empty());
}

TEST_F(PhoneChat, FailuresAsKinds) {
  const size_t before = world.server.count();
  world.key("openai-api-key", "");
  // An empty key counts as none. This turn and the azure one end before any request, so the
  // request count stays put and no log line is written.
  EXPECT_EQ(turn("openai/gpt-4o", phone).error(), ChatErrorKind::NoKey);
  EXPECT_EQ(turn("azure/gpt-4o", phone).error(), ChatErrorKind::Internal);
  EXPECT_EQ(world.server.count(), before);
  EXPECT_EQ(log().find("chat via azure"), std::string::npos);
  EXPECT_EQ(log().find("chat via openai"), std::string::npos);

  // The server is destroyed when the lambda returns, which leaves a port with no listener behind
  // it.
  const std::string down = "127.0.0.1:" + std::to_string([] {
    test::FakeLocalServer gone;
    return gone.port();
  }());
  settings.ollamaUrl = down;
  EXPECT_EQ(turn("ollama/m", phone).error(), ChatErrorKind::Unreachable);
  EXPECT_NE(log().find("phone link: chat via ollama failed (Unreachable)\n"), std::string::npos) << log();
  EXPECT_EQ(log().find(down), std::string::npos);  // the error text itself is not logged

  settings.ollamaUrl = local.address();
  local.on("POST /v1/chat/completions", plain_answer(500, ""));
  EXPECT_EQ(turn("ollama/m", phone).error(), ChatErrorKind::Provider);
  // The status is the same 500, but now the server gives a message of its own. That text holds no
  // status number, so the kind moves from Provider to Unreachable.
  local.on("POST /v1/chat/completions", plain_answer(500, R"({"error":{"message":"no GPU left"}})"));
  EXPECT_EQ(turn("ollama/m", phone).error(), ChatErrorKind::Unreachable);
  world.server.answer(test::http_answer(401, ""));
  EXPECT_EQ(turn("anthropic/claude-x", phone).error(), ChatErrorKind::Auth);
  EXPECT_NE(log().find("phone link: chat via anthropic failed (Auth)\n"), std::string::npos);
  // Three failed Ollama turns have left the conversation as it was, so the next question still
  // counts as the first.
  EXPECT_TRUE(chat_snapshot(phone, "ollama").first_question);
}

TEST_F(PhoneChat, ConversationsApart) {
  Chat island;
  local.on("POST /v1/chat/completions", sse_answer({{delta_line("Phone answer"), 0ms}}));
  ASSERT_TRUE(turn("ollama/m", phone, "From the phone"));
  world.server.answer(test::claude_text_answer("Island answer"));
  ASSERT_TRUE(turn("anthropic/c", island, "From the island"));

  reset_chat(island);
  EXPECT_EQ(chat_snapshot(phone, "ollama").history.size(), 2u);
  ASSERT_TRUE(turn("anthropic/c", island, "Again"));
  reset_chat(phone);
  EXPECT_EQ(chat_snapshot(island, "anthropic").history.size(), 2u);
  EXPECT_TRUE(chat_snapshot(phone, "ollama").first_question);
}

}  // namespace
