#pragma once
// The dictation clean-up by Claude: when the user has turned it on, the prepared text of a natural
// or polished dictation is sent once to the smallest Claude model with a short fixed prompt, and
// its answer replaces the text only when its length is plausible. Every failure falls back to the
// text as it was, without telling the user (a log line at most).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/flow/prefs.h"
#include "app/voice/claude_text.h"

inline constexpr auto kCleanupTimeout = std::chrono::seconds(4);
inline constexpr const char* kCleanupModel = "claude-haiku-4-5";
inline constexpr size_t kCleanupVocabularyMax = 200;

// The system prompt for the style (natural or polished), the target application's name (a line
// only when non-empty) and the vocabulary (a line only when non-empty, at most 200 words).
std::string cleanup_system_prompt(Style style, const std::optional<std::string>& app_name,
                                  const std::vector<std::string>& vocabulary);
// The whole request: 4 s, "claude-haiku-4-5", the prompt above, the text inside <dictation> tags.
ClaudeTextRequest cleanup_request(const std::string& text, Style style, const std::optional<std::string>& app_name,
                                  const std::vector<std::string>& vocabulary);
// Whether an answer of `cleaned` words may stand for an input of `input` words: more than none,
// at most 1.4 × input + 4, at least 0.35 × input.
bool cleanup_length_fits(uint64_t input, uint64_t cleaned);

// The cleaned text, or the input unchanged (verbatim style, fewer than 3 words, no Anthropic key,
// a failed request — logged as "flow: clean-up skipped: …" — or an implausible answer). Blocks.
std::string clean_up_dictation(const std::string& text, Style style, const std::optional<std::string>& app_name,
                               const std::vector<std::string>& vocabulary);
// The same, run on the asynchronous runtime's blocking pool while the calling worker waits.
std::string clean_up_dictation_on_runtime(const std::string& text, Style style,
                                          const std::optional<std::string>& app_name,
                                          const std::vector<std::string>& vocabulary);
