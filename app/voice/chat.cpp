/*
 * Keeps one conversation consistent while slow requests run outside its lock, and writes the texts
 * that go with it. A turn calls chat_snapshot first, sends its request from the copied history and
 * hands the same snapshot to record_chat_turn at the end. The generation counter in the snapshot
 * is how a reset in between is noticed. The prompt and display functions take no part in this and
 * don't touch the Chat.
 */
#include "app/voice/chat.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/voice/claude.h"
#include "platform/shell.h"

namespace {

// U8_NEXT moves i itself, past one to four bytes a step, and gives a negative value for a
// malformed sequence. first_name_from checks for valid UTF-8 before it calls this.
std::vector<UChar32> code_points(const std::string& text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c);
  }
  return out;
}

bool is_numeric(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

ChatSnapshot chat_snapshot(Chat& chat, const std::string& provider) {
  std::lock_guard lock(chat.mutex);
  // provider is empty in a new or reset chat, so the first snapshot takes this branch as well and
  // copies an empty list.
  if (chat.provider != provider) {
    chat.messages = chat.turns;
    chat.provider = provider;
  }
  // The flag looks at turns, not at the provider, so the first question after a switch isn't a
  // first question again and brings no context.
  return {provider, chat.messages, chat.generation, chat.turns.empty()};
}

void record_chat_turn(Chat& chat, const ChatSnapshot& snapshot, Json user_message, Json assistant_message,
                      const std::string& display_text, const std::string& reply_text) {
  std::lock_guard lock(chat.mutex);
  // A snapshot of generation 3 no longer matches once reset_chat has made it 4. Two turns that
  // overlap without a reset both pass and are appended in the order they finish.
  if (chat.generation != snapshot.generation || chat.provider != snapshot.provider) return;
  chat.messages.push_back(std::move(user_message));
  chat.messages.push_back(std::move(assistant_message));
  chat.turns.push_back(Json{{"role", "user"}, {"content", display_text}});
  chat.turns.push_back(Json{{"role", "assistant"}, {"content", reply_text}});
}

void reset_chat(Chat& chat) {
  std::lock_guard lock(chat.mutex);
  chat.messages.clear();
  chat.turns.clear();
  chat.provider.reset();
  // Counting up, not back to zero, keeps a snapshot from before an earlier reset from matching
  // again.
  chat.generation += 1;
}

std::string context_line(const std::string& app_name, const std::string& title, const std::optional<std::string>& url) {
  std::string line = "Context — App: " + app_name + ", Window: " + title;
  if (url && !url->empty()) line += ", URL: " + *url;
  return line;
}

std::string question_display_text(bool first_question, const std::optional<ChatContext>& context,
                                  const std::string& question) {
  if (!first_question || !context) return question;
  if (context->kind == ChatContext::Kind::file) return "File: " + context->name + "\n\n" + question;
  return context_line(context->app_name, context->title, context->url) + "\n\n" + question;
}

std::string chat_system_prompt(bool web_search) { return chat_system_prompt_for(chat_first_name(), web_search); }

std::string chat_system_prompt_for(const std::optional<std::string>& name, bool web_search) {
  std::string prompt = name ? "You are Nubix, " + *name + "'s personal AI assistant living at the top of their screen."
                            : "You are Nubix, a personal AI assistant living at the top of the user's screen.";
  prompt += web_search
                ? " You have web search access and can help with absolutely anything — research, coding, finding "
                  "places, recommendations, tasks, questions."
                : " You can help with absolutely anything — research, coding, recommendations, tasks, questions. You "
                  "have no web access: say so when something needs current information.";
  prompt +=
      " Respond in the user's language. Be thorough and complete — use as much detail as the task requires. Use light "
      "Markdown when it helps: short paragraphs, bullet lists, **bold**, `inline code` and fenced code blocks. Avoid "
      "tables and big headings: the chat window is small.";
  return prompt;
}

std::optional<std::string> first_name_from(const std::optional<std::string>& display_name) {
  if (!display_name) return std::nullopt;
  const std::string name = trim_space(*display_name);
  if (name.empty() || !is_utf8_text(name)) return std::nullopt;
  const std::vector<UChar32> chars = code_points(name);
  // Counts characters, not bytes: 20 Cyrillic letters take 40 bytes and pass.
  if (chars.size() > 32) return std::nullopt;
  // A lone word may be a login name, so it has to pass stricter tests: "admin" gives nothing,
  // while "guest user" skips them and gives "guest".
  if (name.find(' ') == std::string::npos) {
    bool upper = false;
    for (UChar32 c : chars) {
      if (u_tolower(c) != c) upper = true;
      if ((c >= '0' && c <= '9') || is_numeric(c) || c == '.' || c == '_' || c == '-' || c == '@') return std::nullopt;
    }
    if (!upper) return std::nullopt;
  }
  size_t start = name.find_first_not_of(' ');
  const size_t end = name.find(' ', start);
  const std::string word = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
  for (UChar32 c : code_points(word)) {
    const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first word "J." of a longer name fails on its dot, so there is no name at all rather
    // than an initial.
    if (!ascii_letter && !u_isUAlphabetic(c) && c != '\'' && c != '-') return std::nullopt;
  }
  return word;
}

std::optional<std::string> chat_first_name() {
  static const std::optional<std::string> name = first_name_from(platform::user_display_name());
  return name;
}
