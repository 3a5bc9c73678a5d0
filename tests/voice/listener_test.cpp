// The wake-phrase listener end to end: a private PulseAudio server whose microphone hears spoken
// clips, the real sherpa-onnx library on a tiny model that reads "ok nubix what time is it" out of
// any loud clip, a scripted loopback Messages API, an in-memory key, a windowless pill whose voice
// part is recorded, and stand-ins for the island and the pill page.
#include <gtest/gtest.h>

#include <atomic>

#include "app/flow/files.h"
#include "app/flow/pill.h"
#include "app/flow/state.h"
#include "app/foundation/identity.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/speech/models.h"
#include "app/speech/recognizer.h"
#include "app/voice/listener.h"
#include "platform/fake/secret_store.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"
#include "tests/voice/island_stand_in.h"
#include "tests/voice/messages_script.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::claude_reply;
using test::http_answer;
using test::text_block;
using test::tool_use_block;

namespace {

const std::string kWakeQuestion = "\u2581ok \u2581nubix \u2581what \u2581time \u2581is \u2581it";
const std::string kWakeOnly = "\u2581ok \u2581nubix";

// The pill's window host, reduced to what the listener shows: every voice part published.
class VoicePillHost final : public IslandWindowHost {
 public:
  std::vector<std::optional<PillVoice>> voices() {
    std::lock_guard lock(mutex_);
    return voices_;
  }
  // Whether the voice parts published so far include `wanted`, after the `from`th.
  bool showed(const PillVoice& wanted, size_t from = 0) {
    const auto all = voices();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i] == wanted) return true;
    return false;
  }
  std::optional<std::vector<MonitorRecord>> monitors() override { return std::nullopt; }
  std::optional<MonitorRecord> primary_monitor() override { return std::nullopt; }
  std::optional<PhysPoint> pointer() override { return std::nullopt; }
  bool left_button_down() override { return false; }
  bool has_window(std::string_view) override { return false; }
  std::optional<PhysPoint> outer_position(std::string_view) override { return std::nullopt; }
  std::optional<PhysSize> inner_size(std::string_view) override { return std::nullopt; }
  std::optional<double> scale_factor(std::string_view) override { return std::nullopt; }
  bool set_size(std::string_view, PhysSize) override { return false; }
  bool set_position(std::string_view, PhysPoint) override { return false; }
  bool set_always_on_top(std::string_view) override { return false; }
  bool set_ignore_pointer(std::string_view, bool) override { return false; }
  bool set_zoom(std::string_view, double) override { return false; }
  bool set_focusable(std::string_view, bool) override { return false; }
  bool focus(std::string_view) override { return false; }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    if (label != "pill" || event != "pill-state") return;
    std::optional<PillVoice> voice;
    if (const auto it = payload.find("voice"); it != payload.end() && it->is_object())
      voice = PillVoice{it->value("phase", ""), it->value("heard", ""), it->value("answer", "")};
    std::lock_guard lock(mutex_);
    if (voices_.empty() || voices_.back() != voice) voices_.push_back(voice);
  }
  void emit_all(std::string_view, const Json&) override {}
  bool post_to_main(std::function<void()>) override { return false; }

 private:
  std::mutex mutex_;
  std::vector<std::optional<PillVoice>> voices_;
};

// A 16 kHz mono 16-bit WAV of `samples` zeros.
void write_silence(const fs::path& wav, uint32_t samples) {
  const auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string bytes = "RIFF";
  le(bytes, 36 + samples * 2, 4);
  bytes += "WAVEfmt ";
  le(bytes, 16, 4);
  le(bytes, 1, 2);
  le(bytes, 1, 2);
  le(bytes, 16'000, 4);
  le(bytes, 32'000, 4);
  le(bytes, 2, 2);
  le(bytes, 16, 2);
  bytes += "data";
  le(bytes, samples * 2, 4);
  bytes.append(samples * 2, '\0');
  test::write_file(wav, bytes);
}

// The endpoint is decided once per process: one Messages API for the whole program.
test::MessagesScript& api() {
  static auto* a = new test::MessagesScript();
  return *a;
}

class WakeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("NUBIX_ANTHROPIC_BASE_URL", api().url("/"));
    env.set("BRAVIK_ANTHROPIC_BASE_URL", std::nullopt);
    set_credential_store(store);
    (void)store->write(kAppIdentifier, "anthropic-api-key", "sk-ant-voice");
    island = std::make_shared<test::IslandStandIn>(
        [](const Json& ask) -> std::optional<std::string> {
          return ask["input"].value("action", "") == "list" ? R"(["Stripe"])" : R"({"done":["Tea"]})";
        },
        true);
    set_event_emitter(island);

    flow = read_flow_state(flow_folder(), now_millis());
    flow->data.prefs.voice = true;
    flow->data.prefs.enabled = false;
    states->manage("flow", flow);
    PillPorts ports;
    ports.host = pill_host;
    pill = std::make_shared<PillControl>(false, ports, PillTimings{});
    register_pill_control(pill);

    VoiceListenerPorts ports_for_listener;
    ports_for_listener.notes_recording = [this] { return recording.load(); };
    ports_for_listener.brain.tools.island_wait = 2s;
    ports_for_listener.brain.configured_model = [] { return std::string(); };
    set_voice_listener_ports(ports_for_listener);
    set_voice_listener_query(voice_is_listening);
  }
  void TearDown() override {
    (void)store->remove(kAppIdentifier, "anthropic-api-key");
    start_voice_listener(states);
    EXPECT_TRUE(test::eventually([] { return voice_loop_threads() == 0; }, 30s));
    unload_recognizer();
    register_pill_control(nullptr);
    set_event_emitter(nullptr);
    set_voice_listener_query(nullptr);
  }

  // The tiny model reading `tokens` out of any loud clip, as the recognizer's model set.
  void models(const std::string& tokens) {
    const fs::path table = env.root() / ("table-" + std::to_string(std::hash<std::string>{}(tokens)) + ".json");
    ASSERT_TRUE(test::make_tiny_recognizer(model_dir(kRecognizerSet), table, "", tokens));
    env.set("NUBIX_MODEL_TABLE", table.string());
  }
  void sound() {
    server = std::make_unique<test::SoundServer>(std::vector<std::string>{
        "module-null-sink sink_name=micfeed channels=1", "module-remap-source source_name=mic master=micfeed.monitor"});
    ASSERT_TRUE(server->ready());
    ASSERT_TRUE(server->pactl("set-default-source mic"));
    ASSERT_TRUE(test::make_speech_clip(clip, 0, "OK Nubix"));
    write_silence(hush, 16'000);
  }
  // Plays a clip into the microphone and returns once it was played.
  void play(const fs::path& wav) {
    const pid_t player = test::spawn({"/usr/bin/paplay", "--latency-msec=100", "-d", "micfeed", wav.string()});
    ASSERT_EQ(test::wait_exit(player, 60s), 0);
  }
  // Starts the listener and waits until its model is loaded and its microphone open.
  void listen() {
    start_voice_listener(states);
    ASSERT_TRUE(voice_is_listening());
    ASSERT_TRUE(test::eventually([&] { return contains(log(), "Parakeet loaded in"); }, 30s)) << log();
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  size_t count(const std::string& part) const {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The questions the brain sent, oldest first (the last user message that is text).
  std::vector<std::string> questions(size_t from) const {
    std::vector<std::string> out;
    const auto bodies = api().bodies();
    for (size_t i = from; i < bodies.size(); ++i) {
      const Json& messages = bodies[i]["messages"];
      for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if ((*it)["content"].is_string()) {
          out.push_back((*it)["content"]);
          break;
        }
    }
    return out;
  }

  test::TempEnv env;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<test::IslandStandIn> island;
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  std::shared_ptr<FlowState> flow;
  std::shared_ptr<VoicePillHost> pill_host = std::make_shared<VoicePillHost>();
  std::shared_ptr<PillControl> pill;
  std::atomic<bool> recording{false};
  std::unique_ptr<test::SoundServer> server;
  fs::path clip = env.root() / "ok-nubix.wav";
  fs::path hush = env.root() / "hush.wav";
};

TEST_F(WakeListenerTest, HearsTheWakePhraseAsksAndStaysDeafDuringADictationOrACall) {
  models(kWakeQuestion);
  sound();
  listen();
  EXPECT_TRUE(contains(log(), "Parakeet loading for \u00ab OK Nubix \u00bb"));
  EXPECT_TRUE(contains(log(), "voice: \u00ab OK Nubix \u00bb listening"));
  // A second switch-on with a listener in its slot does nothing.
  start_voice_listener(states);
  EXPECT_EQ(count("voice: \u00ab OK Nubix \u00bb listening"), 1u);
  EXPECT_EQ(voice_loop_threads(), 1);

  const size_t first = api().count();
  api().script({claude_reply(Json::array({text_block("It is **four** o'clock [1].")}))});
  play(clip);
  ASSERT_TRUE(test::eventually([&] { return pill_host->showed({"speaking", "what time is it", "It is four o'clock ."}); },
                               30s))
      << log();
  EXPECT_TRUE(contains(log(), "voice: \u00ab OK Nubix \u00bb heard"));
  EXPECT_EQ(questions(first), (std::vector<std::string>{"what time is it"}));
  EXPECT_TRUE(pill_host->showed({"thinking", "what time is it", ""}));
  // The pill page was asked to speak the answer (the request follows the pill's "speaking").
  ASSERT_TRUE(test::eventually([&] { return !island->recorded.named("voice-say").empty(); }, 30s)) << log();
  EXPECT_EQ(island->recorded.named("voice-say").back().payload["text"], "It is four o'clock .");

  // While the pill shows a dictation, and while a call is recorded, nothing is transcribed; a
  // short silence played afterwards lets the listener take in what was queued before it hears again.
  for (int round = 0; round < 2; ++round) {
    if (round == 0) update_pill([](PillState& s) { s.phase = "listening"; });
    if (round == 1) recording = true;
    play(clip);
    play(hush);
    if (round == 0) update_pill([](PillState& s) { s.phase = "idle"; });
    if (round == 1) recording = false;
  }
  // The next clip is heard again; it is the only question since the first.
  api().script({claude_reply(Json::array({text_block("Ten past four.")}))});
  play(clip);
  ASSERT_TRUE(test::eventually([&] { return pill_host->showed({"speaking", "what time is it", "Ten past four."}); }, 30s));
  EXPECT_EQ(questions(first).size(), 2u);
  EXPECT_EQ(count("voice: \u00ab OK Nubix \u00bb heard"), 2u);

  // A failed brain: the fixed text, nothing spoken; a tool that acted first gives a check mark.
  const size_t spoken = island->recorded.named("voice-say").size();
  api().script({http_answer(401, R"({"error":{"message":"invalid x-api-key"}})")});
  play(clip);
  ASSERT_TRUE(test::eventually(
      [&] {
        return pill_host->showed(
            {"speaking", "what time is it", "Nubix couldn't answer: check your Claude key in Dodad \u2192 Chat."});
      },
      30s));
  api().script({claude_reply(Json::array({tool_use_block("t1", "pills", {{"action", "add"}, {"names", {"Tea"}}})}),
                             "tool_use"),
                http_answer(500, "")});
  play(clip);
  ASSERT_TRUE(test::eventually([&] { return pill_host->showed({"speaking", "what time is it", "\u2713"}); }, 30s));
  EXPECT_EQ(island->recorded.named("voice-say").size(), spoken);

  // Switched off with dictation on: the recognizer stays; then off with dictation off: it goes.
  {
    std::lock_guard lock(flow->mutex);
    flow->data.prefs.enabled = true;
  }
  (void)store->remove(kAppIdentifier, "anthropic-api-key");
  start_voice_listener(states);
  EXPECT_FALSE(voice_is_listening());
  EXPECT_EQ(count("voice: \u00ab OK Nubix \u00bb off"), 1u);
  ASSERT_TRUE(test::eventually([] { return voice_loop_threads() == 0; }, 30s));
  EXPECT_EQ(pill->snapshot().voice, std::nullopt);
  preload_recognizer("probe one");
  EXPECT_FALSE(contains(log(), "Parakeet loading for probe one"));
  // Switching off again logs nothing.
  start_voice_listener(states);
  EXPECT_EQ(count("voice: \u00ab OK Nubix \u00bb off"), 1u);
}

TEST_F(WakeListenerTest, ABareWakePhraseWaitsForTheQuestionAndAQuestionAnswerForTheFollowUp) {
  models(kWakeOnly);
  sound();
  listen();
  const size_t first = api().count();
  play(clip);
  ASSERT_TRUE(test::eventually([&] { return pill_host->showed({"listening", "", ""}); }, 30s)) << log();
  EXPECT_EQ(api().count(), first);

  // The next utterance is the question, wake phrase or not; the answer asks back.
  api().script({claude_reply(Json::array({text_block("Which city?")}))});
  play(clip);
  ASSERT_TRUE(test::eventually([&] { return pill_host->showed({"listening", "", "Which city?"}); }, 30s)) << log();
  EXPECT_EQ(questions(first), (std::vector<std::string>{"ok nubix"}));

  // The follow-up needs no wake phrase: the whole utterance is the question, in the same conversation.
  api().script({claude_reply(Json::array({text_block("Sunny in Lyon.")}))});
  play(clip);
  ASSERT_TRUE(test::eventually([&] { return pill_host->showed({"speaking", "ok nubix", "Sunny in Lyon."}); }, 30s));
  EXPECT_EQ(questions(first), (std::vector<std::string>{"ok nubix", "ok nubix"}));
  EXPECT_EQ(api().bodies().back()["messages"].size(), 3u);
  EXPECT_EQ(count("voice: \u00ab OK Nubix \u00bb heard"), 1u);

  // Off with dictation off and no call: the recognizer leaves memory.
  (void)store->remove(kAppIdentifier, "anthropic-api-key");
  start_voice_listener(states);
  EXPECT_TRUE(contains(log(), "voice: \u00ab OK Nubix \u00bb off"));
  preload_recognizer("probe two");
  EXPECT_TRUE(contains(log(), "Parakeet loading for probe two"));
}

TEST_F(WakeListenerTest, WithoutASoundServerTheListenerGivesUpAndEmptiesItsSlot) {
  models(kWakeQuestion);  // no sound server in this test's runtime folder
  start_voice_listener(states);
  ASSERT_TRUE(test::eventually([] { return voice_loop_threads() == 0; }, 30s));
  EXPECT_FALSE(voice_is_listening());
  EXPECT_TRUE(contains(log(), "voice: microphone: no audio device")) << log();
  // The next switch-on starts a new one.
  start_voice_listener(states);
  EXPECT_EQ(count("voice: \u00ab OK Nubix \u00bb listening"), 2u);
}

TEST_F(WakeListenerTest, TheConditionsDecide) {
  models(kWakeQuestion);
  struct Case {
    const char* name;
    bool voice, key, model_files;
  };
  const Case cases[] = {
      {"voice off", false, true, true},
      {"no key", true, false, true},
      {"no model files", true, true, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(flow->mutex);
      flow->data.prefs.voice = c.voice;
    }
    if (c.key) (void)store->write(kAppIdentifier, "anthropic-api-key", "k");
    else (void)store->remove(kAppIdentifier, "anthropic-api-key");
    if (!c.model_files) env.set("NUBIX_MODEL_TABLE", (env.root() / "missing.json").string());
    start_voice_listener(states);
    EXPECT_FALSE(voice_is_listening()) << c.name;
  }
  EXPECT_FALSE(contains(log(), "voice: "));
  // No dictation state at all counts as voice off.
  start_voice_listener(std::make_shared<ManagedStates>());
  EXPECT_FALSE(voice_is_listening());
}

}  // namespace
