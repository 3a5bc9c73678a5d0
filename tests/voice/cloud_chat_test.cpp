// The OpenAI-compatible cloud providers' turn against a loopback fake: the request per provider,
// dropped files, the answer and the error texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/foundation/util.h"
#include "app/voice/openai_compat.h"
#include "tests/voice/chat_world.h"

namespace fs = std::filesystem;

namespace {

using test::chat_world;
using test::completion_answer;
using test::http_answer;

class CloudChat : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& row : cloud_provider_specs()) world.key(std::string(row.secret_name), "key-" + std::string(row.id));
    dir = world.env.root() / ("cloud-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir);
  }
  ChatContext dropped(const std::string& name, const std::string& bytes, uint64_t sparse = 0) {
    test::write_file(dir / name, bytes);
    if (sparse) fs::resize_file(dir / name, sparse);
    ChatContext c;
    c.name = name;
    c.path = (dir / name).string();
    return c;
  }
  std::expected<std::string, std::string> ask(const std::string& id, const std::string& q,
                                              const std::optional<ChatContext>& context = std::nullopt,
                                              const std::string& model = "model-1") {
    return openai_compat_chat(q, context, chat, *cloud_provider_spec(id), model);
  }

  test::ChatWorld& world = chat_world();
  fs::path dir;
  Chat chat;
};

TEST_F(CloudChat, RequestPerProvider) {
  const std::tuple<std::string, std::string, std::string> rows[] = {
      {"openai", "/v1/chat/completions", "max_completion_tokens"},
      {"google", "/v1beta/openai/chat/completions", "max_tokens"},
      {"openrouter", "/api/v1/chat/completions", "max_tokens"},
  };
  for (const auto& [id, path, field] : rows) {
    SCOPED_TRACE(id);
    Chat fresh;
    world.server.answer(completion_answer(" Hello. \n"));
    auto answer = openai_compat_chat("Hi", std::nullopt, fresh, *cloud_provider_spec(id), "m-" + id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Hello.");
    const std::string head = world.server.last_head();
    EXPECT_TRUE(head.starts_with("POST " + path + " HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Bearer key-" + id + "\r\n"), std::string::npos) << head;
    const Json body = world.server.last_body();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", field}));
    EXPECT_EQ(body[field], 4096);
    EXPECT_EQ(body["model"], "m-" + id);
    EXPECT_EQ(body["messages"].dump(),
              Json::array({Json{{"role", "system"}, {"content", chat_system_prompt(false)}},
                           Json{{"role", "user"}, {"content", "Hi"}}})
                  .dump());
  }
  EXPECT_EQ(cloud_provider_spec("azure"), nullptr);
  EXPECT_EQ(cloud_provider_spec("openai")->default_model, "gpt-4o");
}

TEST_F(CloudChat, DroppedFiles) {
  const std::string png = "\x89PNG small";
  struct Case {
    ChatContext context;
    Json content;
  };
  const Case cases[] = {
      {dropped("small.png", png),
       Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base64_encode(png)}}}},
                    Json{{"type", "text"}, {"text", "File: small.png\n\nQ"}}})},
      {dropped("big.png", "", 6'000'000), "File: big.png\n\nQ"},
      {dropped("doc.pdf", "%PDF"), "File: doc.pdf\n\nQ"},
      {dropped("notes.txt", "line\n"), "File: notes.txt\nFile contents:\nline\n\n\nQ"},
      {dropped("bad.txt", "\xFF\xFE"), "File: bad.txt\n\nQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context.name);
    Chat fresh;
    world.server.answer(completion_answer("ok"));
    ASSERT_TRUE(openai_compat_chat("Q", c.context, fresh, *cloud_provider_spec("openai"), "m"));
    EXPECT_EQ(world.server.last_body()["messages"].back()["content"].dump(), c.content.dump());
    // The conversation remembers the question as shown, without the contents.
    EXPECT_EQ(chat_snapshot(fresh, "google").history.front()["content"], "File: " + c.context.name + "\n\nQ");
  }
}

TEST_F(CloudChat, FailuresAndTheirTexts) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"openai", http_answer(401, R"({"error":{"message":"Incorrect API key"}})"),
       "OpenAI rejected the API key (401). Check it in Settings."},
      {"google", http_answer(403, ""), "Google AI rejected the API key (403). Check it in Settings."},
      {"openrouter", http_answer(402, R"({"error":{"message":"Need credits"}})"), "OpenRouter: not enough credits (402). Need credits"},
      {"openai", http_answer(404, R"({"error":{"message":"no such model"}})"),
       "OpenAI: model not found (404). Pick another one above the chat box. no such model"},
      {"openai", http_answer(429, R"({"error":{"message":"slow down"}})"), "OpenAI rate limit reached (429): slow down"},
      {"openai", http_answer(503, ""), "OpenAI 503: "},
      {"openrouter", http_answer(200, R"({"choices":[],"error":{"message":"upstream failed"}})"), "OpenRouter: upstream failed"},
      {"openai", http_answer(200, R"({"choices":[{"message":{"content":"  "}}]})"), "No response text."},
      {"openai", http_answer(200, "<html>"), ""},  // "Bad API response: …"
  };
  for (const auto& [id, raw, error] : cases) {
    SCOPED_TRACE(raw);
    world.server.answer(raw);
    auto answer = ask(id, "Q");
    ASSERT_FALSE(answer);
    if (error.empty()) {
      EXPECT_TRUE(answer.error().starts_with("Bad API response: ")) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), error);
    }
    EXPECT_TRUE(chat_snapshot(chat, id).first_question);
  }

  const size_t before = world.server.count();
  world.key("openai-api-key", "");
  EXPECT_EQ(ask("openai", "Q").error(), "OpenAI API key missing. Add it in Settings.");
  EXPECT_EQ(ask("google", "Q", std::nullopt, "").error(), "Pick a Google AI model above the chat box.");
  EXPECT_EQ(world.server.count(), before);
}

TEST_F(CloudChat, SwitchingProvidersContinuesFromTheTurns) {
  world.server.answer(completion_answer("First."));
  ASSERT_TRUE(ask("openai", "One", dropped("n.txt", "abc")));
  world.server.answer(completion_answer("Second."));
  ASSERT_TRUE(ask("google", "Two", dropped("n.txt", "abc")));
  const Json messages = world.server.last_body()["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].dump(), R"({"role":"user","content":"File: n.txt\n\nOne"})");
  EXPECT_EQ(messages[2].dump(), R"({"role":"assistant","content":"First."})");
  EXPECT_EQ(messages[3].dump(), R"({"role":"user","content":"Two"})");
}

}  // namespace
