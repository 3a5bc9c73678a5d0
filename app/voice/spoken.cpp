/*
 * Decides how an answer is spoken, hands it to the pill page and blocks the calling thread until
 * the page replies or a time limit passes. speak_answer copies the preferences under the flow's
 * lock and does the slow work after releasing it: the optional MP3, the language guess, the event
 * and the wait. The native espeak-ng route shares no state with that path and limits its own run
 * time.
 */
#include "app/voice/spoken.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/flow/state.h"
#include "app/foundation/events.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/voice/elevenlabs.h"
#include "app/voice/voice_reply.h"
#include "app/voice/wake.h"
#include "platform/process.h"

namespace {

// Compared with whole words of the normalized answer, so an entry must be spelled the way
// normalize_transcript writes it.
constexpr std::array<std::string_view, 18> kFrenchStopWords = {"le",  "la",  "les", "est", "tu",   "vous",
                                                                "je",  "un",  "une", "des", "pour", "pas",
                                                                "c",   "et",  "sur", "avec", "ton", "ta"};
constexpr std::chrono::milliseconds kSilentPause{1500};
constexpr std::chrono::milliseconds kWaitBase{4000};
constexpr std::chrono::milliseconds kWaitPerWord{600};
// espeak-ng reads about three words a second: a minute covers any answer the brain gives.
constexpr std::chrono::seconds kNativeSpeechLimit{60};

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

}  // namespace

Json voice_say_json(const VoiceSayRequest& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["text"] = r.text;
  out["lang"] = r.lang ? Json(*r.lang) : Json(nullptr);
  out["audio"] = r.audio ? Json(*r.audio) : Json(nullptr);
  out["gender"] = r.gender;
  return out;
}

void emit_voice_say(const VoiceSayRequest& request) { event_emitter()->emit_to("pill", "voice-say", voice_say_json(request)); }

const VoiceClock& real_voice_clock() {
  // One shared instance, built on first use; speak_answer's default argument refers to it, so it
  // has to outlive every call.
  static const VoiceClock clock{
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .wait = [](std::future<std::string>& reply, std::chrono::milliseconds limit) {
        return reply.wait_for(limit) == std::future_status::ready;
      }};
  return clock;
}

// One hit in six words gives 6 × 1 >= 6 and counts as French; one in seven gives 6 < 7 and does
// not.
std::optional<std::string> speech_language(std::string_view answer) {
  const std::vector<std::string> words = split_words(normalize_transcript(answer));
  const auto hits = std::count_if(words.begin(), words.end(), [](const std::string& w) {
    return std::find(kFrenchStopWords.begin(), kFrenchStopWords.end(), w) != kFrenchStopWords.end();
  });
  // Counting at least one word keeps an empty answer from being French: 0 >= 0 would hold, 0 >= 1
  // does not.
  const size_t counted = std::max<size_t>(words.size(), 1);
  if (6 * static_cast<size_t>(hits) >= counted) return "fr-FR";
  return std::nullopt;
}

void speak_answer(FlowState* flow, std::string_view answer, const VoiceClock& clock) {
  std::string output = "system";
  std::string gender = "female";
  if (flow) {
    std::lock_guard lock(flow->mutex);
    output = flow->data.prefs.voiceOutput;
    gender = flow->data.prefs.voiceGender;
  }
  if (output == "off") {
    clock.sleep(kSilentPause);
    return;
  }
  // Stays empty when the key is missing or the request fails; the event then goes out with a null
  // "audio" instead of being dropped.
  std::optional<std::string> audio;
  if (output == "elevenlabs")
    if (const auto key = api_secret("elevenlabs-api-key"))
      if (const auto mp3 = speak_elevenlabs(*key, gender, std::string(answer))) audio = base64_encode(*mp3);

  // Must exist before the event is sent, because the event carries its id and the page may answer
  // at once.
  VoiceReplyWait waiting;
  emit_voice_say({.id = waiting.id(),
                  .text = std::string(answer),
                  .lang = speech_language(answer),
                  .audio = std::move(audio),
                  .gender = gender});
  // Ten words allow 4,000 + 10 × 600 = 10,000 ms. A finished reply and a timeout end the call
  // alike.
  const auto words = static_cast<int64_t>(split_words(answer).size());
  (void)clock.wait(waiting.reply(), kWaitBase + kWaitPerWord * words);
}

void voice_say_native(const std::string& text, const std::optional<std::string>& lang) {
  const auto program = platform::resolve_program("espeak-ng");
  if (!program || text.empty()) return;
  // An empty `lang` compares unequal to the text, so an unknown language is read with the English
  // voice.
  const std::string voice = lang == "fr-FR" ? "fr" : "en";
  // "--" ends the options: an answer that begins with "-" is still read as text.
  auto child = platform::spawn({.program = *program, .args = {"-v", voice, "--", text}});
  if (!child) return;
  // When the child is not reaped within the limit its whole process tree is killed, so speech
  // cannot hold the thread much longer.
  if (!child->reap(std::chrono::duration_cast<std::chrono::milliseconds>(kNativeSpeechLimit))) (void)child->kill_tree();
}
