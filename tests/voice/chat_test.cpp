// The conversation record, the question's display text and context line, the system prompt and
// the first-name rule.
#include <gtest/gtest.h>

#include "app/voice/chat.h"

namespace {

Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) { return Json{{"role", "assistant"}, {"content", text}}; }

TEST(Chat, SnapshotsRecordsResetsAndProviderSwitches) {
  Chat chat;
  ChatSnapshot s1 = chat_snapshot(chat, "anthropic");
  EXPECT_TRUE(s1.first_question);
  EXPECT_TRUE(s1.history.empty());
  const Json image_question{{"role", "user"}, {"content", Json::array({Json{{"type", "image"}}, Json{{"type", "text"}, {"text", "Q1"}}})}};
  record_chat_turn(chat, s1, image_question, assistant("A1"), "File: a.png\n\nQ1", "A1");

  // Changing the model keeps the provider's own messages (the key is the provider only).
  ChatSnapshot s2 = chat_snapshot(chat, "anthropic");
  EXPECT_FALSE(s2.first_question);
  ASSERT_EQ(s2.history.size(), 2u);
  EXPECT_EQ(s2.history[0], image_question);

  // Another provider gets the plain-text turns; the image is gone from then on.
  ChatSnapshot s3 = chat_snapshot(chat, "openai");
  ASSERT_EQ(s3.history.size(), 2u);
  EXPECT_EQ(s3.history[0], user("File: a.png\n\nQ1"));
  EXPECT_EQ(s3.history[0].begin().key(), "role");
  // The stale Claude turn (s2) is dropped: the conversation moved to another provider meanwhile.
  record_chat_turn(chat, s2, user("late"), assistant("late"), "late", "late");
  record_chat_turn(chat, s3, user("Q2"), assistant("A2"), "Q2", "A2");
  ChatSnapshot s4 = chat_snapshot(chat, "anthropic");
  EXPECT_EQ(s4.history, (std::vector<Json>{user("File: a.png\n\nQ1"), assistant("A1"), user("Q2"), assistant("A2")}));

  // A reset while a turn is pending: that turn records nothing, the next one starts afresh.
  reset_chat(chat);
  record_chat_turn(chat, s4, user("Q3"), assistant("A3"), "Q3", "A3");
  ChatSnapshot s5 = chat_snapshot(chat, "anthropic");
  EXPECT_TRUE(s5.first_question);
  EXPECT_TRUE(s5.history.empty());
  EXPECT_EQ(s5.generation, s4.generation + 1);

  // Two questions in flight with one provider are both recorded, in the order they complete.
  ChatSnapshot a = chat_snapshot(chat, "anthropic");
  ChatSnapshot b = chat_snapshot(chat, "anthropic");
  record_chat_turn(chat, b, user("B"), assistant("b"), "B", "b");
  record_chat_turn(chat, a, user("A"), assistant("a"), "A", "a");
  EXPECT_EQ(chat_snapshot(chat, "google").history,
            (std::vector<Json>{user("B"), assistant("b"), user("A"), assistant("a")}));
}

TEST(Chat, DisplayTextAndContextLine) {
  ChatContext file;
  file.name = "notes.txt";
  file.path = "/x/notes.txt";
  ChatContext window;
  window.kind = ChatContext::Kind::window;
  window.app_name = "Firefox";
  window.title = "Docs";
  EXPECT_EQ(question_display_text(true, file, "Q"), "File: notes.txt\n\nQ");
  EXPECT_EQ(question_display_text(false, file, "Q"), "Q");
  EXPECT_EQ(question_display_text(true, std::nullopt, "Q"), "Q");
  EXPECT_EQ(question_display_text(true, window, "Q"), "Context — App: Firefox, Window: Docs\n\nQ");
  window.url = "";
  EXPECT_EQ(context_line(window.app_name, window.title, window.url), "Context — App: Firefox, Window: Docs");
  EXPECT_EQ(context_line("Firefox", "Docs", std::string("https://a.example")),
            "Context — App: Firefox, Window: Docs, URL: https://a.example");
}

TEST(Chat, SystemPrompt) {
  const std::string tail =
      " Respond in the user's language. Be thorough and complete — use as much detail as the task requires. Use "
      "light Markdown when it helps: short paragraphs, bullet lists, **bold**, `inline code` and fenced code blocks. "
      "Avoid tables and big headings: the chat window is small.";
  EXPECT_EQ(chat_system_prompt_for(first_name_from("Ada Quill"), true),
            "You are Nubix, Ada's personal AI assistant living at the top of their screen. You have web search access "
            "and can help with absolutely anything — research, coding, finding places, recommendations, tasks, "
            "questions." + tail);
  EXPECT_EQ(chat_system_prompt_for(std::nullopt, false),
            "You are Nubix, a personal AI assistant living at the top of the user's screen. You can help with "
            "absolutely anything — research, coding, recommendations, tasks, questions. You have no web access: say "
            "so when something needs current information." + tail);
  EXPECT_EQ(chat_system_prompt(false), chat_system_prompt_for(chat_first_name(), false));
}

TEST(Chat, FirstNameRule) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"Ada Quill", "Ada"},
      {"  Jean-Paul Ortel ", "Jean-Paul"},
      {"Dev 2", "Dev"},
      {"aquill", std::nullopt},
      {"Ada.Quill", std::nullopt},
      {"MARIA", "MARIA"},
      {"maria", std::nullopt},
      {"Ada2", std::nullopt},
      {"Ada_Q", std::nullopt},
      {"A@b", std::nullopt},
      {"Zoë", "Zoë"},
      {"Ada\xD9\xA3", std::nullopt},  // an Arabic-Indic digit
      {"O'Neil Smith", "O'Neil"},
      {"R2D2 Unit", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string(33, 'A'), std::nullopt},
      {std::string(32, 'A'), std::string(32, 'A')},
  };
  for (const auto& [display, first] : cases) EXPECT_EQ(first_name_from(display), first) << display.value_or("<none>");
}

}  // namespace
