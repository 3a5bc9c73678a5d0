#pragma once
// Speaking the voice assistant's answers. The pill page speaks: it plays the MP3 that ElevenLabs
// made, or uses the web view's own voice. This side chooses the route from the dictation
// preferences (voiceOutput, voiceGender), makes the MP3 when ElevenLabs is chosen, guesses whether
// the answer is French, sends "voice-say" to the pill and waits until the pill calls voice_done,
// at most 4 s + 0.6 s per word.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/json.h"

struct FlowState;

// The payload of "voice-say": {"id", "text", "lang", "audio", "gender"} in that order.
struct VoiceSayRequest {
  uint64_t id = 0;
  std::string text;
  std::optional<std::string> lang;   // "fr-FR" or null
  std::optional<std::string> audio;  // the MP3 as standard Base64, or null
  std::string gender;
};
Json voice_say_json(const VoiceSayRequest& request);

// Emits "voice-say" to the window "pill".
void emit_voice_say(const VoiceSayRequest& request);

// The waits of a spoken answer. The real clock sleeps and waits; tests pass one that records the
// limits asked for.
struct VoiceClock {
  std::function<void(std::chrono::milliseconds)> sleep;
  // True when the reply came within the limit.
  std::function<bool(std::future<std::string>& reply, std::chrono::milliseconds limit)> wait;
};
const VoiceClock& real_voice_clock();

// Speaks one answer and returns once the pill has finished, the wait ran out (4,000 ms + 600 ms
// per white-space-separated word), or after 1.5 s when voiceOutput is "off" (nothing is sent
// then). `flow` is the dictation state; without it the output is "system" and the gender
// "female". Blocks for the ElevenLabs requests too: call it from a thread of its own.
void speak_answer(FlowState* flow, std::string_view answer, const VoiceClock& clock = real_voice_clock());

// "fr-FR" when at least one normal word in six is a French stop word; nullopt otherwise.
std::optional<std::string> speech_language(std::string_view answer);

// The command voice_say_native, the pill page's last resort when its web view has no voice:
// speaks the text with espeak-ng (French for "fr-FR") when it is installed, else does nothing.
// Returns once the speech has ended. Blocks: run it on the blocking-task pool.
void voice_say_native(const std::string& text, const std::optional<std::string>& lang);
