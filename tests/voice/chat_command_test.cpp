// chat_send and chat_reset through the dispatcher: the provider and model chosen from the
// settings, the inbox check of a dropped file, the context argument, and the reset.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/commands.h"
#include "app/foundation/settings_live.h"
#include "app/shell/inbox.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/voice/chat_world.h"

namespace fs = std::filesystem;

namespace {

using test::chat_world;
using test::claude_text_answer;
using test::completion_answer;

constexpr std::string_view kNotFromInbox = "Only a file dropped on the island can be sent with a question.";

class ChatCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    register_voice_commands(h.dispatcher);
    world.key("anthropic-api-key", "sk-ant");
    world.key("openai-api-key", "sk-oa");
    world.key("google-api-key", "g-key");
    use_provider("anthropic");
    ASSERT_TRUE(h.ok("island", "chat_reset").is_null());
  }
  void TearDown() override { install_live_settings(Settings{}); }

  void use_provider(const std::string& provider, const std::string& model = "claude-opus-5",
                    std::map<std::string, std::string> chat_models = {}) {
    Settings s;
    s.chatProvider = provider;
    s.model = model;
    s.chatModels = std::move(chat_models);
    install_live_settings(s);
  }
  CommandReply send(const std::string& query, Json context = nullptr) {
    return *h.call("island", "chat_send", Json{{"query", query}, {"context", std::move(context)}});
  }
  static Json file_context(const std::string& name, const fs::path& path) {
    return Json{{"kind", "file"}, {"name", name}, {"path", path.string()}};
  }

  test::ChatWorld& world = chat_world();
  test::Harness h;
};

TEST_F(ChatCommand, ProviderAndModelFromTheSettings) {
  struct Case {
    std::string provider, model;
    std::map<std::string, std::string> chat_models;
    std::string path, sent_model;
  };
  const Case cases[] = {
      {"", "  ", {}, "/v1/messages", "claude-opus-5"},
      {"anthropic", " claude-sonnet-x ", {{"anthropic", "ignored"}}, "/v1/messages", "claude-sonnet-x"},
      {"openai", "claude-opus-5", {}, "/v1/chat/completions", "gpt-4o"},
      {"openai", "claude-opus-5", {{"openai", "  gpt-5-mini "}}, "/v1/chat/completions", "gpt-5-mini"},
      {"google", "claude-opus-5", {{"google", "   "}}, "/v1beta/openai/chat/completions", "gemini-2.0-flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.sent_model);
    use_provider(c.provider, c.model, c.chat_models);
    world.server.answer(c.path == "/v1/messages" ? claude_text_answer("Answer.") : completion_answer("Answer."));
    const CommandReply reply = send("Hello?");
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.json, R"({"text":"Answer."})");
    EXPECT_TRUE(world.server.last_head().starts_with("POST " + c.path + " ")) << world.server.last_head();
    EXPECT_EQ(world.server.last_body()["model"], c.sent_model);
  }

  use_provider("azure");
  const size_t before = world.server.count();
  const CommandReply unknown = send("Hello?");
  EXPECT_EQ(unknown.error, "Unknown chat provider: azure");
  EXPECT_EQ(world.server.count(), before);
}

TEST_F(ChatCommand, OnlyAFileDirectlyInTheInbox) {
  const fs::path inbox = inbox_dir();
  const fs::path outside = world.env.root() / "outside.txt";
  test::write_file(outside, "secret outside\n");

  // No inbox yet: every file context is refused.
  fs::remove_all(inbox);
  EXPECT_EQ(send("Q", file_context("outside.txt", outside)).error, kNotFromInbox);

  test::write_file(inbox / "notes.txt", "inbox notes\n");
  test::write_file(inbox / "sub" / "deep.txt", "deep\n");
  fs::create_symlink(outside, inbox / "link.txt");
  fs::create_symlink(inbox / "notes.txt", inbox / "inner-link.txt");
  const fs::path linked_inbox = world.env.root() / "inbox-link";
  fs::create_directory_symlink(inbox, linked_inbox);

  const std::pair<std::string, fs::path> refused[] = {
      {"outside.txt", outside},
      {"deep.txt", inbox / "sub" / "deep.txt"},
      {"link.txt", inbox / "link.txt"},
      {"inner-link.txt", inbox / "inner-link.txt"},
      {"sub", inbox / "sub"},
      {"missing.txt", inbox / "missing.txt"},
      {"escape.txt", inbox / ".." / "outside.txt"},
  };
  world.server.answer(claude_text_answer("Seen."));
  const size_t before = world.server.count();
  for (const auto& [name, path] : refused) EXPECT_EQ(send("Q", file_context(name, path)).error, kNotFromInbox) << path;
  EXPECT_EQ(world.server.count(), before);

  // A file in the inbox, also reached through a linked folder, is read from its checked place.
  for (const fs::path& path : {inbox / "notes.txt", linked_inbox / "notes.txt", inbox / "sub" / ".." / "notes.txt"}) {
    ASSERT_TRUE(h.ok("island", "chat_reset").is_null());
    const CommandReply reply = send("What is in it?", file_context("notes.txt", path));
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(world.server.last_body()["messages"].back()["content"].dump(),
              R"([{"type":"text","text":"File contents:\ninbox notes\n"},{"type":"text","text":"File: notes.txt"},)"
              R"({"type":"text","text":"What is in it?"}])");
  }
  // A later question of the conversation is refused too, although its context would not be used.
  EXPECT_EQ(send("Again", file_context("outside.txt", outside)).error, kNotFromInbox);
}

TEST_F(ChatCommand, ContextArgumentAndReset) {
  EXPECT_EQ(send("Q", Json{{"kind", "zip"}}).error,
            "invalid args `context` for command `chat_send`: unknown variant `zip`, expected `file` or `window`");
  EXPECT_EQ(send("Q", Json{{"kind", "file"}, {"path", "/x"}}).error,
            "invalid args `context` for command `chat_send`: missing field `name`");
  EXPECT_EQ(send("Q", Json{{"kind", "window"}, {"app_name", "Code"}, {"title", 3}}).error,
            "invalid args `context` for command `chat_send`: invalid type: integer `3`, expected a string");

  world.server.answer(claude_text_answer("First."));
  const Json window{{"kind", "window"}, {"app_name", "Firefox"}, {"title", "Docs"}, {"url", "https://d.example"}, {"extra", 1}};
  ASSERT_TRUE(send("Q1", window).ok());
  EXPECT_EQ(world.server.last_body()["messages"].back()["content"][0]["text"],
            "Context — App: Firefox, Window: Docs, URL: https://d.example");
  ASSERT_TRUE(send("Q2", window).ok());
  EXPECT_EQ(world.server.last_body()["messages"].size(), 3u);
  EXPECT_EQ(world.server.last_body()["messages"].back()["content"].size(), 1u);

  ASSERT_TRUE(h.ok("island", "chat_reset").is_null());
  ASSERT_TRUE(send("Q3", window).ok());
  EXPECT_EQ(world.server.last_body()["messages"].size(), 1u);
  EXPECT_EQ(world.server.last_body()["messages"].back()["content"].size(), 2u);
}

}  // namespace
