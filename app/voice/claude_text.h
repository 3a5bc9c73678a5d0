#pragma once
// One question to Claude answered as plain text: one system prompt, one user message, no tools, no
// conversation, no streaming. The meeting summary and the dictation clean-up ask through it; each
// chooses its model, time limit and budget and decides what a failure means. Blocks until the
// answer is in; never retries, never logs, keeps no state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "app/foundation/json.h"

struct ClaudeTextRequest {
  std::chrono::milliseconds timeout{0};  // the whole HTTP exchange
  std::string model;
  std::string system;
  std::string user_text;
  uint32_t max_tokens = 2048;
};

// {"model", "max_tokens", "system", "messages": [{"role": "user", "content": user text}]}, in that order.
Json claude_text_body(const ClaudeTextRequest& request);

// The "text" strings of the answer's "content" blocks joined with nothing between them (blocks
// without a string "text" skipped, whatever their type); "" when "content" is not an array.
std::string claude_answer_text(const Json& answer);

// The answer, untrimmed; or the translated "API key missing. Open settings." (nothing sent), the
// endpoint's refusal, claude_post's error text, or "empty answer" when the text is blank.
std::expected<std::string, std::string> ask_claude_text(const ClaudeTextRequest& request);
