#pragma once
// The voice assistant's brain: one spoken question in, one short answer to speak out. It keeps a
// small Claude conversation for follow-ups (forgotten after 90 s of silence, at most 24 messages),
// tells Claude in the system prompt that it speaks aloud and what time it is, lets it call the
// voice tools for up to five requests, and strips the answer of what cannot be read aloud.
//
// Runs on the listener's thread, which waits for it. Each Claude request runs to completion on a
// single-threaded io_context of its own. Every request tries "claude-haiku-4-5" first and the
// chat's configured model after a failure.
#include <chrono>
#include <ctime>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/foundation/json.h"
#include "app/voice/tools.h"

inline constexpr std::string_view kVoiceFirstModel = "claude-haiku-4-5";
inline constexpr int kVoiceMaxRequests = 5;
inline constexpr size_t kVoiceMaxMessages = 24;
inline constexpr std::chrono::seconds kVoiceForgetAfter{90};
inline constexpr std::chrono::seconds kVoiceRequestLimit{45};

// Owned by the listener's thread and lent to the brain for each question; never saved.
struct VoiceConversation {
  Json messages = Json::array();  // Messages-API messages, each {"role", "content"}
  std::chrono::steady_clock::time_point last_question = std::chrono::steady_clock::now();
};

struct BrainAnswer {
  std::string answer;  // cleaned for speech; may be empty
  bool acted = false;  // a tool did something for the user
};

// What a test replaces: the tools' reach (its island wait also bounds the pills question), the
// clock of the 90 s rule and the configured model (the settings' `model` unless set).
struct VoiceBrainEnv {
  VoiceToolEnv tools;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::string()> configured_model;
};

// One question, blocking. A failure gives the error text of the failed request (already logged as
// "voice: Claude turn failed: …"); when a tool had acted by then, an empty answer with acted instead.
std::expected<BrainAnswer, std::string> voice_brain_turn(VoiceConversation& conversation, const std::string& question,
                                                         const VoiceBrainEnv& env = {});

// The system prompt for a local time and the island's pills text.
std::string voice_system_prompt(const std::tm& local, std::string_view pills);

// One request with the model fallback: "claude-haiku-4-5", then `configured_model` when it is not
// empty (logged as "voice: {error}; the chat's model instead").
std::expected<Json, std::string> voice_claude_turn(const std::string& system, const Json& messages, const Json& tools,
                                                   const std::string& configured_model);

// One Messages request with tools: {"model","max_tokens":1024,"system","messages","tools"}, 45 s.
// Without "anthropic-api-key" it fails with the translated "API key missing. Open settings." and
// sends nothing.
std::expected<Json, std::string> ask_claude_tools(std::string_view model, const std::string& system,
                                                  const Json& messages, const Json& tools);

// Drops "#", "*", "_", "`" and everything in square brackets (an unclosed "[" drops the rest),
// then joins the words with single spaces.
std::string clean_spoken_answer(std::string_view text);
