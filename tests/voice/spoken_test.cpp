// Spoken answers: the route chosen from the dictation preferences, the "voice-say" payload to the
// pill, the wait for voice_done, the French guess, ElevenLabs against a loopback fake, and the two
// page commands through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/commands/commands.h"
#include "app/flow/state.h"
#include "app/foundation/identity.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/voice/elevenlabs.h"
#include "app/voice/spoken.h"
#include "app/voice/voice_reply.h"
#include "platform/fake/secret_store.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Content-Length counts the bytes of the body, so an MP3 with a zero byte in it passes whole. The
// reason phrase X is filler.
std::string http(int status, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Stands in for the pill page: records every event and, when asked to, answers each "voice-say"
// with voice_done from a thread of its own, as the page does once it has spoken.
class PillStandIn final : public EventEmitter {
 public:
  explicit PillStandIn(bool answers) : answers_(answers) {}
  ~PillStandIn() override {
    // A std::thread destroyed while still joinable ends the program, so the answering threads are
    // joined first.
    for (auto& t : threads_) t.join();
  }
  // The event is recorded before the answer starts, so a test finds it once speak_answer has
  // returned. The id is copied into the thread, as the payload may be gone by the time it runs.
  // threads_ has no lock: two threads must not emit at once.
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    recorded.emit_to(label, event, payload);
    if (answers_ && event == "voice-say") {
      const uint64_t id = payload["id"].get<uint64_t>();
      threads_.emplace_back([id] { voice_done(id, std::nullopt); });
    }
  }
  void emit_all(std::string_view event, const Json& payload) override { recorded.emit_all(event, payload); }
  test::RecordingEmitter recorded;

 private:
  bool answers_;
  std::vector<std::thread> threads_;
};

// A clock that records what it was asked to wait for, and waits for nothing but a reply that is
// already there.
struct RecordingClock {
  std::vector<std::chrono::milliseconds> sleeps, waits;
  std::vector<bool> replied;
  VoiceClock clock() {
    return {.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
            .wait = [this](std::future<std::string>& reply, std::chrono::milliseconds limit) {
              waits.push_back(limit);
              // A wait of zero only asks whether the reply is there, so the 10 s limit for a
              // ten-word answer costs the test no time. The value is left in the future for the
              // caller.
              const bool came = reply.wait_for(0ms) == std::future_status::ready;
              replied.push_back(came);
              return came;
            }};
  }
};

// A fresh credential store per test keeps one test's key from the next. The flow state reaches the
// code under test when a test passes it to speak_answer, so prefs has no effect on a call given
// nullptr.
class SpokenAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(store);
    set_elevenlabs_origin(eleven.url(""));
  }
  // The emitter and the origin are set through global functions and would outlive the fixture.
  // They are reset here, before the loopback server goes away.
  void TearDown() override {
    set_event_emitter(nullptr);
    set_elevenlabs_origin("");
  }
  std::shared_ptr<PillStandIn> pill(bool answers) {
    auto p = std::make_shared<PillStandIn>(answers);
    set_event_emitter(p);
    return p;
  }
  void prefs(const std::string& output, const std::string& gender) {
    flow->data.prefs.voiceOutput = output;
    flow->data.prefs.voiceGender = gender;
  }
  void key(const std::string& value) { (void)store->write(kAppIdentifier, "elevenlabs-api-key", value); }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }

  test::TempEnv env;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<FlowState> flow = std::make_shared<FlowState>();
  // The ElevenLabs stand-in: the voice list, then the MP3 (or the status set in speech_status).
  std::atomic<int> speech_status{200};
  // The order matters to the tests: f-fr and m-old come first in their gender, so taking the first
  // match would pick the wrong voice.
  std::string voices = R"({"voices":[
      {"voice_id":"f-fr","labels":{"gender":"female","language":"fr"}},
      {"voice_id":"m-old","labels":{"gender":"male","accent":"British","age":"middle aged"}},
      {"voice_id":"m-young","labels":{"gender":"Male","language":"en-US","age":"Young"}},
      {"voice_id":"f-en","labels":{"gender":"female","accent":"american","age":"old"}}]})";
  // The length 8 is needed because the fifth byte is zero; without it the string would stop after
  // 4 bytes. With the padding the body is 3008 bytes.
  const std::string mp3 = std::string("ID3\x04\x00\xff\xfb\x90", 8) + std::string(3000, '\x5a');
  // Declared last, the server is destroyed first, before the strings and the status its handler
  // reads.
  test::RawHttpServer eleven{[this](const std::string& request) {
    if (request.starts_with("GET /v1/voices ")) return http(200, voices);
    if (speech_status != 200) return http(speech_status, R"({"detail":"no"})");
    return http(200, mp3, "audio/mpeg");
  }};
};

TEST_F(SpokenAnswer, SystemVoiceEmitsToThePillAndWaitsByWordCount) {
  auto p = pill(false);
  RecordingClock clock;
  const std::string answer = "one two three four five six seven eight nine ten";
  speak_answer(nullptr, answer, clock.clock());  // no dictation state: "system", "female"
  const auto said = p->recorded.named("voice-say");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].label, "pill");
  const uint64_t id = said[0].payload["id"].get<uint64_t>();
  // Comparing the dumped text fixes the order of the keys too, and shows lang and audio sent as
  // null, not left out.
  EXPECT_EQ(said[0].payload.dump(), R"({"id":)" + std::to_string(id) +
                                        R"(,"text":"one two three four five six seven eight nine ten","lang":null,)"
                                        R"("audio":null,"gender":"female"})");
  // The limit is 4000 ms plus 600 ms a word: 4000 + 10 × 600 = 10,000.
  EXPECT_EQ(clock.waits, std::vector<std::chrono::milliseconds>{10'000ms});
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(voice_reply_pending(id));  // the waiter removed its entry

  prefs("something else", "male");
  speak_answer(flow.get(), "  Bonjour,\tc'est la vie  ", clock.clock());
  const auto second = p->recorded.named("voice-say").back().payload;
  EXPECT_EQ(second["lang"], "fr-FR");
  EXPECT_EQ(second["gender"], "male");
  EXPECT_EQ(second["text"], "  Bonjour,\tc'est la vie  ");
  // Words are split at white space, so c'est counts once: Bonjour, c'est, la and vie make 4, and
  // 4000 + 4 × 600 = 6400 ms. The text itself goes out with its tab and outer spaces.
  EXPECT_EQ(clock.waits.back(), 4000ms + 4 * 600ms);
  EXPECT_GT(second["id"].get<uint64_t>(), id);
}

TEST_F(SpokenAnswer, VoiceDoneEndsTheWaitAndALateOneIsDropped) {
  auto p = pill(true);
  std::vector<bool> came;
  const VoiceClock real = real_voice_clock();
  // The real wait runs here and its result is noted. Were the reply lost, it would last 4000 + 2 ×
  // 600 = 5200 ms and record false.
  VoiceClock clock{.sleep = real.sleep, .wait = [&](std::future<std::string>& reply, std::chrono::milliseconds limit) {
                     came.push_back(real.wait(reply, limit));
                     return came.back();
                   }};
  speak_answer(flow.get(), "hello there", clock);
  EXPECT_EQ(came, std::vector<bool>{true});
  const uint64_t id = p->recorded.named("voice-say").at(0).payload["id"].get<uint64_t>();
  EXPECT_FALSE(voice_reply_pending(id));
  voice_done(id, "late");  // nobody waits any more: dropped
  voice_done(987654321, std::nullopt);
}

TEST_F(SpokenAnswer, OffSendsNothingAndPauses) {
  auto p = pill(true);
  RecordingClock clock;
  prefs("off", "female");
  speak_answer(flow.get(), "not said", clock.clock());
  // Off sends no event of any name and awaits no reply: a sleep of 1500 ms takes the place of the
  // wait, even with a pill ready to answer.
  EXPECT_TRUE(p->recorded.events().empty());
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{1500ms});
  EXPECT_TRUE(clock.waits.empty());
}

TEST_F(SpokenAnswer, ElevenLabsMakesTheAudio) {
  auto p = pill(false);
  RecordingClock clock;
  key("xi-secret");
  prefs("elevenlabs", "male");
  speak_answer(flow.get(), "Say \"hi\"", clock.clock());
  const Json said = p->recorded.named("voice-say").at(0).payload;
  EXPECT_EQ(said["audio"], base64_encode(mp3));
  EXPECT_EQ(said["gender"], "male");

  const auto requests = eleven.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /v1/voices HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nxi-api-key: xi-secret\r\n"), std::string::npos);
  // The young English male voice, though an older one comes first.
  const std::string& speech = requests[1];
  EXPECT_TRUE(speech.starts_with("POST /v1/text-to-speech/m-young?output_format=mp3_44100_128 HTTP/1.1\r\n")) << speech;
  EXPECT_NE(speech.find("\r\nxi-api-key: xi-secret\r\n"), std::string::npos);
  EXPECT_NE(speech.find("\r\naccept: audio/mpeg\r\n"), std::string::npos);
  EXPECT_TRUE(speech.ends_with("\r\n\r\n" R"({"text":"Say \"hi\"","model_id":"eleven_flash_v2_5"})")) << speech;
}

TEST_F(SpokenAnswer, ElevenLabsRefusalOrNoKeyFallsBackToTheSystemVoice) {
  auto p = pill(false);
  RecordingClock clock;
  prefs("elevenlabs", "female");
  speak_answer(flow.get(), "no key", clock.clock());
  EXPECT_TRUE(eleven.requests().empty());
  EXPECT_TRUE(p->recorded.named("voice-say").back().payload["audio"].is_null());

  key("xi-secret");
  speech_status = 500;
  speak_answer(flow.get(), "refused", clock.clock());
  EXPECT_EQ(eleven.requests().size(), 2u);
  // f-fr is the first female voice but French; f-en passes as English through its american accent.
  EXPECT_NE(eleven.requests()[1].find("/v1/text-to-speech/f-en?"), std::string::npos);
  EXPECT_TRUE(p->recorded.named("voice-say").back().payload["audio"].is_null());
  EXPECT_NE(log().find(" voice: ElevenLabs 500\n"), std::string::npos) << log();

  voices = "not json";
  speak_answer(flow.get(), "not json", clock.clock());
  // An unreadable list costs a single request, 2 + 1 = 3: with no voice chosen, no speech is asked
  // for.
  EXPECT_EQ(eleven.requests().size(), 3u);
  EXPECT_TRUE(p->recorded.named("voice-say").back().payload["audio"].is_null());
  EXPECT_EQ(p->recorded.named("voice-say").size(), 3u);
}

// The choice narrows step by step: voices of the asked gender, then the English ones among them,
// then a young one, and otherwise the first that is left. With none English the first of the
// gender wins; with none of the gender the first of the whole list does, young or not. A voice
// without a string voice_id gives nothing, and so does a body of the wrong shape.
TEST(ElevenLabsVoice, ChoiceByGenderLanguageAccentAndAge) {
  const auto v = [](const char* id, Json labels) { return Json{{"voice_id", id}, {"labels", std::move(labels)}}; };
  const Json male_old = v("m1", {{"gender", "male"}, {"language", "en"}});
  const Json male_young = v("m2", {{"gender", "male"}, {"accent", "irish"}, {"age", "young adult"}});
  const Json female_fr = v("f1", {{"gender", "female"}, {"language", "fr"}});
  const Json female_british = v("f2", {{"gender", "female"}, {"accent", "British"}, {"age", "young"}});
  const Json female_plain = v("f3", {{"gender", "female"}});
  const Json female_german = v("f4", {{"gender", "female"}, {"accent", "german"}});
  const auto list = [](std::vector<Json> voices) { return Json{{"voices", Json(std::move(voices))}}; };
  struct Case {
    Json body;
    std::string gender;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {list({male_old, male_young}), "male", "m2"},
      {list({male_old, v("m3", {{"gender", "male"}, {"language", "en"}, {"age", "old"}})}), "male", "m1"},
      {list({female_fr, female_british, female_plain}), "female", "f2"},  // "fr" is not English; "British" is
      {list({female_fr, female_plain}), "female", "f3"},                  // no language, no accent: English
      {list({female_fr, female_german}), "female", "f1"},                 // none English: first of the gender
      {list({male_old, male_young}), "female", "m1"},                     // none of the gender: first voice
      {list({v("x", {{"gender", "male"}, {"language", "en-US"}}), male_young}), "male", "m2"},
      {list({Json{{"voice_id", 7}, {"labels", {{"gender", "male"}}}}}), "male", std::nullopt},
      {list({Json{{"labels", {{"gender", "male"}, {"age", "young"}}}}}), "male", std::nullopt},
      {list({}), "male", std::nullopt},
      {Json{{"voices", "none"}}, "male", std::nullopt},
      {Json::array(), "male", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_elevenlabs_voice(c.body, c.gender), c.id) << c.body.dump();
}

// A text is taken as French when stop words × 6 reach the word count: 1 × 6 meets 6 words but not
// 7, and 2 × 6 meets 12. Case is ignored, an apostrophe splits words, and an empty text gives
// nothing, though 0 × 6 would equal its 0 words.
TEST(SpeechLanguage, OneStopWordInSix) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"il fait beau la haut ici", "fr-FR"},            // 6 words, 1 stop word
      {"it is sunny up here today", std::nullopt},      // 6 words, none
      {"il fait beau la haut ici aussi", std::nullopt}, // 7 words, 1
      {"il fait beau la haut ici et il fait chaud aujourd hui", "fr-FR"},  // 12 words, 2
      {"C'est bon", "fr-FR"},                            // "c" from the elision
      {"", std::nullopt},
      {"Le", "fr-FR"},
  };
  for (const auto& [answer, lang] : cases) EXPECT_EQ(speech_language(answer), lang) << answer;
}

class VoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override { register_voice_commands(h.dispatcher); }
  test::TempEnv env;
  test::Harness h;
};

TEST_F(VoiceCommands, VoiceDoneHandsTheTextOverAndAnswersNull) {
  VoiceReplyWait waiting;
  // The text is itself JSON but is handed over as plain text. The command has delivered it by the
  // time it returns, so a wait of 0 ms is enough.
  EXPECT_TRUE(h.ok("island", "voice_done", Json{{"id", waiting.id()}, {"text", "{\"done\":[]}"}}).is_null());
  EXPECT_EQ(waiting.wait(0ms), "{\"done\":[]}");
  VoiceReplyWait bare;
  EXPECT_TRUE(h.ok("pill", "voice_done", Json{{"id", bare.id()}, {"text", nullptr}}).is_null());
  EXPECT_EQ(bare.wait(0ms), "");
  EXPECT_TRUE(h.ok("pill", "voice_done", Json{{"id", 424242}}).is_null());  // nobody waits
  // An unknown id is no error, a missing one is, and the message names the field.
  EXPECT_NE(h.call("pill", "voice_done", Json{{"text", "x"}})->error.find("id"), std::string::npos);
}

TEST_F(VoiceCommands, SayNativeSpeaksWithEspeakWhenThereIsOneAndAnswersNull) {
  const fs::path bin = env.root() / "bin";
  const fs::path said = env.root() / "said.txt";
  test::write_file(bin / "espeak-ng", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + said.string() + "'; done\n");
  fs::permissions(bin / "espeak-ng", fs::perms::owner_all);
  env.set("PATH", bin.string());
  // The text looks like an option and holds shell syntax. It comes through as one literal
  // argument: it follows --, which ends the options, and no shell expands it. fr-FR becomes the
  // voice fr, and no lang becomes en.
  EXPECT_TRUE(h.ok("pill", "voice_say_native", Json{{"text", "-v fr; $(x)"}, {"lang", "fr-FR"}}).is_null());
  EXPECT_TRUE(h.ok("pill", "voice_say_native", Json{{"text", "hello"}}).is_null());
  // The reply comes once the speech has ended, so the file is complete here.
  EXPECT_EQ(test::read_file(said), "-v|fr|--|-v fr; $(x)|-v|en|--|hello|");

  env.set("PATH", (env.root() / "empty").string());
  EXPECT_TRUE(h.ok("pill", "voice_say_native", Json{{"text", "nothing to speak with"}}).is_null());
}

}  // namespace
