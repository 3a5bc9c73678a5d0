// Claude's chat turn against the fake Messages API: the request it builds, dropped files as
// blocks, what the conversation keeps, and the answers that fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/foundation/util.h"
#include "app/voice/claude.h"
#include "app/voice/claude_chat.h"
#include "app/voice/openai_compat.h"
#include "tests/support/program.h"
#include "tests/voice/chat_world.h"

namespace fs = std::filesystem;

namespace {

using test::chat_world;
using test::claude_text_answer;
using test::completion_answer;
using test::http_answer;

class ClaudeChat : public ::testing::Test {
 protected:
  void SetUp() override {
    world.key("anthropic-api-key", "sk-ant-test");
    dir = world.env.root() / ("files-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    test::write_file(dir / name, bytes);
    return (dir / name).string();
  }
  static ChatContext file_context(const std::string& name, const std::string& path) {
    ChatContext c;
    c.name = name;
    c.path = path;
    return c;
  }
  Json sent_blocks() { return world.server.last_body()["messages"].back()["content"]; }

  test::ChatWorld& world = chat_world();
  fs::path dir;
  Chat chat;
};

TEST_F(ClaudeChat, ImageRequestAndWhatTheConversationKeeps) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 not really a jpeg";
  const std::string path = file("photo.JPG", jpeg);
  world.server.answer(claude_text_answer("  A cat.  "));
  auto answer = claude_chat("What is it?", file_context("photo.JPG", path), chat, "claude-test-1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "A cat.");

  EXPECT_NE(world.server.last_head().find("\r\nx-api-key: sk-ant-test\r\n"), std::string::npos);
  const Json body = world.server.last_body();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "tools", "fallbacks", "messages"}));
  EXPECT_EQ(body["model"], "claude-test-1");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["system"], chat_system_prompt(true));
  EXPECT_EQ(body["tools"].dump(), R"([{"type":"web_search_20260209","name":"web_search","max_uses":5}])");
  EXPECT_EQ(body["fallbacks"], "default");
  const Json expected_user = Json::parse(R"({"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":")" + base64_encode(jpeg) + R"("}},
      {"type":"text","text":"File: photo.JPG"},{"type":"text","text":"What is it?"}]})");
  EXPECT_EQ(body["messages"].dump(), Json::array({expected_user}).dump());

  // The second question goes without the context; the history holds the first one's blocks and the
  // assistant's whole content, tool blocks included.
  const Json content = Json::parse(R"([
      {"type":"server_tool_use","id":"t1","name":"web_search","input":{"query":"cats"}},
      {"type":"web_search_tool_result","tool_use_id":"t1","content":[]},
      {"type":"text","text":"Cats "},{"type":"text","text":"purr."}])");
  world.server.answer(http_answer(200, Json{{"content", content}, {"stop_reason", "end_turn"}}.dump()));
  answer = claude_chat("Why?", file_context("photo.JPG", path), chat, "claude-test-1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Cats purr.");
  EXPECT_EQ(sent_blocks().dump(), R"([{"type":"text","text":"Why?"}])");

  world.server.answer(claude_text_answer("ok"));
  ASSERT_TRUE(claude_chat("Third", std::nullopt, chat, "claude-test-2"));
  const Json history = world.server.last_body()["messages"];
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[0].dump(), expected_user.dump());
  EXPECT_EQ(history[3]["content"], content);

  // After a turn with OpenAI, Claude's messages are rebuilt from the plain-text turns.
  world.key("openai-api-key", "sk-oa");
  world.server.answer(completion_answer("From OpenAI."));
  ASSERT_TRUE(openai_compat_chat("Q4", std::nullopt, chat, *cloud_provider_spec("openai"), "gpt-4o"));
  world.server.answer(claude_text_answer("Back."));
  ASSERT_TRUE(claude_chat("Q5", std::nullopt, chat, "claude-test-1"));
  const Json rebuilt = world.server.last_body()["messages"];
  ASSERT_EQ(rebuilt.size(), 9u);
  EXPECT_EQ(rebuilt[0].dump(), R"({"role":"user","content":"File: photo.JPG\n\nWhat is it?"})");
  EXPECT_EQ(rebuilt[3].dump(), R"({"role":"assistant","content":"Cats purr."})");
  EXPECT_EQ(rebuilt[7].dump(), R"({"role":"assistant","content":"From OpenAI."})");
}

TEST_F(ClaudeChat, DroppedFileKinds) {
  struct Case {
    std::string name;
    std::string bytes;
    uint64_t sparse_size = 0;  // made with this size instead of bytes
    std::string first_block;   // dump of the block before "File: …", or "" for none
  };
  const std::string pdf = "%PDF-1.4 tiny";
  const Case cases[] = {
      {"report.pdf", pdf, 0, Json{{"type", "document"}, {"source", {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", base64_encode(pdf)}}}}.dump()},
      {"a.webp", "RIFF", 0, Json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/webp"}, {"data", base64_encode("RIFF")}}}}.dump()},
      {"notes.md", "# hi\n", 0, R"({"type":"text","text":"File contents:\n# hi\n"})"},
      {"Makefile", "all:\n", 0, R"({"type":"text","text":"File contents:\nall:\n"})"},
      {"big.txt", "", 300'000, ""},
      {"bad.txt", "ok \xC3\x28 no", 0, ""},
      {"huge.pdf", "", kClaudeFileCap + 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file(c.name, c.bytes);
    if (c.sparse_size) fs::resize_file(path, c.sparse_size);
    Chat fresh;
    world.server.answer(claude_text_answer("fine"));
    ASSERT_TRUE(claude_chat("Q", file_context(c.name, path), fresh, "m"));
    Json expected = Json::array();
    if (!c.first_block.empty()) expected.push_back(Json::parse(c.first_block));
    expected.push_back(Json{{"type", "text"}, {"text", "File: " + c.name}});
    expected.push_back(Json{{"type", "text"}, {"text", "Q"}});
    EXPECT_EQ(sent_blocks().dump(), expected.dump());
  }
  // A file that is gone sends its name only; a window context sends its line.
  world.server.answer(claude_text_answer("fine"));
  Chat fresh;
  ASSERT_TRUE(claude_chat("Q", file_context("gone.png", (dir / "gone.png").string()), fresh, "m"));
  EXPECT_EQ(sent_blocks().dump(), R"([{"type":"text","text":"File: gone.png"},{"type":"text","text":"Q"}])");
  ChatContext window;
  window.kind = ChatContext::Kind::window;
  window.app_name = "Code";
  window.title = "main.cpp";
  Chat other;
  ASSERT_TRUE(claude_chat("Q", window, other, "m"));
  EXPECT_EQ(sent_blocks().dump(),
            R"([{"type":"text","text":"Context — App: Code, Window: main.cpp"},{"type":"text","text":"Q"}])");
}

TEST_F(ClaudeChat, FailuresRecordNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {http_answer(401, R"({"error":{"message":"bad key"}})"), "Claude API 401 Unauthorized: bad key"},
      {http_answer(200, R"({"stop_reason":"refusal","content":[]})"), "Claude declined this one."},
      {http_answer(200, R"({"stop_reason":"refusal","stop_details":{"explanation":"Not that."},"content":[]})"), "Not that."},
      {http_answer(200, R"({"content":[{"type":"text","text":"   "},{"type":"text","text":"\n"}]})"), "No response text."},
      {http_answer(200, R"({"content":[{"type":"tool_use"}]})"), "No response text."},
      {http_answer(200, R"(["not","an","object"])"), "Unexpected API response."},
      {http_answer(200, R"({"content":"text"})"), "Unexpected API response."},
  };
  for (const auto& [raw, error] : cases) {
    world.server.answer(raw);
    auto answer = claude_chat("Q", std::nullopt, chat, "m");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error);
    EXPECT_TRUE(chat_snapshot(chat, "anthropic").first_question);
  }
  world.key("anthropic-api-key", "");
  const size_t before = world.server.count();
  EXPECT_EQ(claude_chat("Q", std::nullopt, chat, "m").error(), "API key missing. Open settings.");
  EXPECT_EQ(world.server.count(), before);
}

TEST_F(ClaudeChat, ResetWhilePendingRecordsNothing) {
  world.server.answer(claude_text_answer("late answer"));
  world.server.hold();
  const size_t before = world.server.count();
  auto pending = std::async(std::launch::async, [&] { return claude_chat("Q", std::nullopt, chat, "m"); });
  // The request has reached the server (which holds its answer) before the reset.
  ASSERT_TRUE(test::eventually([&] { return world.server.count() > before; }, std::chrono::seconds(30)));
  reset_chat(chat);
  world.server.release();
  auto answer = pending.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "late answer");
  const ChatSnapshot next = chat_snapshot(chat, "anthropic");
  EXPECT_TRUE(next.first_question);
  EXPECT_TRUE(next.history.empty());
  EXPECT_EQ(next.generation, 1u);
}

TEST_F(ClaudeChat, TheEndpointIsDecidedAndLoggedOnce) {
  world.server.answer(claude_text_answer("x"));
  ASSERT_TRUE(claude_chat("Q", std::nullopt, chat, "m"));
  ASSERT_TRUE(claude_chat("Q", std::nullopt, chat, "m"));
  EXPECT_EQ(*claude_endpoint(), world.server.url("/v1/messages"));
  const std::string log = test::read_file(world.env.local() / "Nubix" / "nubix.log");
  const std::string line = "chat: Claude requests go to 127.0.0.1:" + std::to_string(world.server.port()) +
                           " (NUBIX_ANTHROPIC_BASE_URL)\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_EQ(log.find("sk-ant"), std::string::npos);
}

}  // namespace
