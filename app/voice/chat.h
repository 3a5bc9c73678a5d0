#pragma once
// One chat conversation and what every provider's turn shares: the snapshot taken before a
// question is sent, the record of a finished turn, the reset, how a question is shown and
// remembered, its optional context and the chat's system prompt.
//
// The conversation is kept twice: `messages` in the form the current provider takes (Claude's may
// hold image, document and tool blocks) and `turns` as plain provider-neutral text. A switch to
// another provider rebuilds messages from turns. The lock is held only inside the functions below,
// never across a request; a turn that finishes after a reset or a provider switch records nothing.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/foundation/json.h"

struct Chat {
  mutable std::mutex mutex;
  std::vector<Json> messages;
  std::vector<Json> turns;
  std::optional<std::string> provider;
  uint64_t generation = 0;
};

struct ChatSnapshot {
  std::string provider;
  std::vector<Json> history;
  uint64_t generation = 0;
  bool first_question = false;
};

// A question's optional context: a file dropped on the island, or the foreground window.
struct ChatContext {
  enum class Kind { file, window };
  Kind kind = Kind::file;
  std::string name;                // file: display name
  std::string path;                // file: full path
  std::string app_name;            // window
  std::string title;               // window
  std::optional<std::string> url;  // window, browsers only
};

ChatSnapshot chat_snapshot(Chat& chat, const std::string& provider);
void record_chat_turn(Chat& chat, const ChatSnapshot& snapshot, Json user_message, Json assistant_message,
                      const std::string& display_text, const std::string& reply_text);
void reset_chat(Chat& chat);

// The question as the conversation remembers it: with "File: {name}" or the context line before it
// on the first question only.
std::string question_display_text(bool first_question, const std::optional<ChatContext>& context,
                                   const std::string& question);
// "Context — App: {app_name}, Window: {title}[, URL: {url}]"
std::string context_line(const std::string& app_name, const std::string& title, const std::optional<std::string>& url);
std::string chat_system_prompt(bool web_search);  // with chat_first_name()
std::string chat_system_prompt_for(const std::optional<std::string>& first_name, bool web_search);

// The user's first name for the prompt, from the display name; decided once per process.
std::optional<std::string> chat_first_name();
// The rule itself: a trimmed name of at most 32 characters; a single word must hold an upper-case
// letter and no digit, ".", "_", "-" or "@"; the first word must be letters, "'" and "-" only.
std::optional<std::string> first_name_from(const std::optional<std::string>& display_name);
