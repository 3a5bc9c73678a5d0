// The shared recognizer on the real sherpa-onnx library with tiny generated models: the library's
// version and struct layout, a spoken clip read back, loading, the damaged-model guard, the idle
// unload on a moved clock, and preloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "app/foundation/paths.h"
#include "app/speech/models.h"
#include "app/speech/recognizer.h"
#include "app/speech/sherpa_onnx_c.h"
#include "tests/support/program.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Loads and runs the recognizer on generated models and judges it by what the calls return and by
// counting lines in the log. The recognizer, its clock and the listener query belong to the whole
// process, so a Rig resets them when it is made and again when it goes. Tests of idle time move
// the Rig's clock with advance() and then call recognizer_idle_tick() themselves, so no test waits
// ten minutes. The library test does without a Rig and calls the C interface directly.
struct Rig {
  test::TempEnv env;
  fs::path table = env.root() / "table.json";
  fs::path clip = env.root() / "hello16k.wav";
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::mutex clock_mutex;

  explicit Rig(bool with_models = true) {
    // A recognizer left loaded by an earlier test would be reused, and the load line the tests
    // count would not appear in this log.
    unload_recognizer();
    set_recognizer_clock([this] {
      // The clock may be read on the idle thread while a test moves it, so both sides take the
      // mutex.
      std::lock_guard lock(clock_mutex);
      return now;
    });
    set_voice_listener_query(nullptr);
    if (with_models) {
      EXPECT_TRUE(test::make_tiny_recognizer(model_dir(kRecognizerSet), table));
      env.set("NUBIX_MODEL_TABLE", table.string());
    }
  }
  ~Rig() {
    unload_recognizer();
    // The clock function holds a pointer to this Rig, so it has to be withdrawn before the members
    // are destroyed.
    set_recognizer_clock(nullptr);
    set_voice_listener_query(nullptr);
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(clock_mutex);
    now += by;
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  size_t count(const std::string& line) const {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
};

// The idle thread, by its name ("nubix-model-idle" cut to Linux's 15 bytes).
bool idle_thread_runs() {
  // Linux keeps one folder per thread here, and its "comm" file ends with a line break, which the
  // comparison includes.
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (test::read_file(task.path() / "comm") == "nubix-model-idl\n") return true;
  return false;
}

// What the library writes on the standard error while `fn` runs.
std::string stderr_of(const std::function<void()>& fn, const fs::path& file) {
  // Text still buffered from before must go to the real standard error, not into the file.
  fflush(stderr);
  const int saved = dup(2);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Replacing descriptor 2 itself also catches what the library writes without going through this
  // program's streams.
  dup2(fd, 2);
  close(fd);
  fn();
  // Flushed before descriptor 2 is put back, or buffered output of `fn` would miss the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return test::read_file(file);
}

TEST(SherpaLibrary, IsThePinnedVersionAndReadsBackEveryValueWhereWeWroteIt) {
  test::TempEnv env;
  EXPECT_STREQ(SherpaOnnxGetVersionStr(), kSherpaOnnxVersion);
  // All members start as zero or null, so the values set below are the only ones the library can
  // find.
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config = {16000, 80};
  config.model_config.transducer = {"/nonexistent/enc-sentinel.onnx", "/nonexistent/dec-sentinel.onnx",
                                    "/nonexistent/join-sentinel.onnx"};
  config.model_config.tokens = "/nonexistent/tokens-sentinel.txt";
  config.model_config.num_threads = 3;
  // With debug on, the library prints the configuration it has read; that print is the text
  // searched below.
  config.model_config.debug = 1;
  config.model_config.provider = "cpu";
  config.model_config.model_type = "nemo_transducer";
  config.model_config.qwen3_asr.max_total_len = 333;
  config.model_config.cohere_transcribe.use_punct = 1;
  // The fractions 0.75, 2.5 and 0.125 are exact in binary, so they print without rounding digits.
  // A member at a wrong offset would show another value beside its name.
  config.lm_config.scale = 0.75f;
  config.decoding_method = "greedy_search";
  config.max_active_paths = 7;
  config.hotwords_score = 2.5f;
  config.blank_penalty = 0.125f;
  config.hr.rule_fsts = "/nonexistent/hr-sentinel.fst";
  const SherpaOnnxOfflineRecognizer* made = nullptr;
  const std::string printed = stderr_of([&] { made = SherpaOnnxCreateOfflineRecognizer(&config); }, env.root() / "stderr.txt");
  EXPECT_EQ(made, nullptr);  // the files do not exist: refused, not crashed
  for (const char* want : {"sampling_rate=16000", "feature_dim=80", "encoder_filename=\"/nonexistent/enc-sentinel.onnx\"",
                           "decoder_filename=\"/nonexistent/dec-sentinel.onnx\"", "joiner_filename=\"/nonexistent/join-sentinel.onnx\"",
                           "tokens=\"/nonexistent/tokens-sentinel.txt\"", "num_threads=3", "model_type=\"nemo_transducer\"",
                           "max_total_len=333", "use_punct=True", "scale=0.75", "max_active_paths=7", "hotwords_score=2.5",
                           "blank_penalty=0.125", "rule_fsts=\"/nonexistent/hr-sentinel.fst\""})
    EXPECT_NE(printed.find(want), std::string::npos) << want << "\n" << printed;
}

TEST(Recognizer, SpokenClipReadsBackWithTimedWords) {
  Rig rig;
  ASSERT_TRUE(test::make_speech_clip(rig.clip));
  ASSERT_TRUE(test::make_speech_clip(rig.env.root() / "late.wav", 1.0));
  const auto t = transcribe(test::read_wav_s16(rig.clip));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->text, "hi there!");
  ASSERT_EQ(t->words.size(), 2u);
  EXPECT_EQ(t->words[0].text, "hi");
  EXPECT_EQ(t->words[1].text, "there!");
  const auto late = transcribe(test::read_wav_s16(rig.env.root() / "late.wav"));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->text, "hi there!");
  // The loop below indexes both lists by the same number, so their lengths must agree first.
  ASSERT_EQ(late->words.size(), t->words.size());
  for (size_t i = 0; i < t->words.size(); ++i) {
    // The late clip starts one second later, and both ends of each word must move with it to
    // within 15 ms: a start at 0.300 s has to become 1.285 to 1.315 s.
    EXPECT_NEAR(late->words[i].start, t->words[i].start + 1.0, 0.015);
    EXPECT_NEAR(late->words[i].end, t->words[i].end + 1.0, 0.015);
  }
  // Two seconds of silence at 16 kHz. Silence is a result with empty text; no value at all means
  // that nothing could be transcribed.
  const auto quiet = transcribe(std::vector<float>(32'000, 0.0f));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->text, "");
  EXPECT_EQ(rig.count("Parakeet loaded in "), 1u);  // loaded once, shared after
  EXPECT_TRUE(idle_thread_runs());
  EXPECT_TRUE(fs::exists(model_dir(kRecognizerSet) / ".checked.json"));
}

TEST(Recognizer, NoModelFilesGiveNothingAndLogNothing) {
  Rig rig(false);
  EXPECT_FALSE(transcribe(std::vector<float>(16'000, 0.1f)).has_value());
  EXPECT_FALSE(load_recognizer().has_value());
  preload_recognizer("dictation");
  // Loading, success and failure lines all contain this word, so one search rules out all three.
  EXPECT_EQ(rig.log().find("Parakeet"), std::string::npos);
}

TEST(Recognizer, DamagedModelsAreRefusedAndTheProgramLives) {
  struct Case {
    const char* name;
    bool digests_of_the_damage;  // the table vouches for the zero-filled files: the library sees them
    bool built_in_table;
  };
  for (const Case c : {Case{"digest check", false, false}, Case{"library refusal caught", true, false},
                       Case{"built-in table without digests", false, true}}) {
    Rig rig;
    Json rows = Json::parse(test::read_file(rig.table));
    // Comes before the loop because the sizes are taken from the table in force. With the built-in
    // table they are those of the real models, which is why the files are stretched and not
    // written out.
    if (c.built_in_table) rig.env.set("NUBIX_MODEL_TABLE", std::nullopt);
    for (const auto& file : model_set(kRecognizerSet).files) {
      const fs::path path = model_dir(kRecognizerSet) / file.name;
      fs::remove(path);
      test::write_file(path, "");
      fs::resize_file(path, file.size);  // zero-filled and sparse, of exactly the table's size
    }
    if (c.digests_of_the_damage) {
      for (auto& row : rows) row["sha256"] = *file_sha256(model_dir(kRecognizerSet) / row["file"].get<std::string>());
      test::write_file(rig.table, rows.dump());
    }
    // Zero-filled files count as present because their sizes fit. The refusal below therefore
    // comes from the load, not from a missing file.
    ASSERT_TRUE(models_present(model_set(kRecognizerSet))) << c.name;
    EXPECT_FALSE(transcribe(std::vector<float>(16'000, 0.1f)).has_value()) << c.name;
    EXPECT_EQ(rig.count("Parakeet could not be loaded"), 1u) << c.name;
    EXPECT_EQ(rig.log().find("Parakeet loaded in"), std::string::npos) << c.name;
    // A failed load is tried again by the next call.
    EXPECT_FALSE(load_recognizer().has_value()) << c.name;
    EXPECT_EQ(rig.count("Parakeet could not be loaded"), 2u) << c.name;
  }
}

TEST(Recognizer, IdleThreadFreesAfterTenMinutesUnlessHeld) {
  Rig rig;
  ASSERT_TRUE(load_recognizer().has_value());
  EXPECT_TRUE(idle_thread_runs());
  // Stops one second short of the limit; the next step of 1 s makes exactly 600 s, which is
  // already enough to unload.
  rig.advance(599s);
  recognizer_idle_tick();
  EXPECT_EQ(rig.log().find("unloaded"), std::string::npos);
  rig.advance(1s);
  recognizer_idle_tick();
  EXPECT_EQ(rig.count("Parakeet unloaded after 10 min unused"), 1u);

  // A transcription holds it: kept, and said once.
  auto held = load_recognizer();
  ASSERT_TRUE(held.has_value());
  // 650 s are 10.8 minutes and the log says 10: minutes are cut, not rounded. The second tick must
  // not add another line.
  rig.advance(650s);
  recognizer_idle_tick();
  recognizer_idle_tick();
  EXPECT_EQ(rig.count("Parakeet kept after 10 min unused: a transcription holds it"), 1u);
  // Unloading under a running transcription: it still decodes, the slot is empty.
  unload_recognizer();
  // `held` shares ownership, so emptying the slot does not destroy the recognizer under it.
  EXPECT_TRUE((*held)->decode(std::vector<float>(8'000, 0.0f)).has_value());
  held.reset();

  // The listener keeps it.
  ASSERT_TRUE(load_recognizer().has_value());
  set_voice_listener_query([] { return true; });
  // 1300 s are 21.7 minutes, logged as 21.
  rig.advance(1'300s);
  recognizer_idle_tick();
  EXPECT_EQ(rig.count("Parakeet kept after 21 min unused: \u00ab OK Nubix \u00bb is listening"), 1u);
  set_voice_listener_query([] { return false; });
  // The clock has not moved since the last tick. Being kept for the listener does not restart the
  // idle time, so the recognizer goes as soon as the listener stops.
  recognizer_idle_tick();
  EXPECT_EQ(rig.count("Parakeet unloaded after 21 min unused"), 1u);
}

TEST(Recognizer, PreloadLoadsInTheBackgroundOnce) {
  Rig rig;
  preload_recognizer("dictation");
  // Checked without waiting, so this line has to be written before preload_recognizer returns; the
  // load itself may end later.
  EXPECT_NE(rig.log().find("Parakeet loading for dictation"), std::string::npos);
  EXPECT_TRUE(test::eventually([&] { return rig.count("Parakeet loaded in ") == 1; }, 30s));
  // The log line comes just before the slot is filled: this call waits for that load to finish
  // and shares its result.
  EXPECT_TRUE(load_recognizer().has_value());
  EXPECT_EQ(rig.count("Parakeet loaded in "), 1u);
  preload_recognizer("notes");  // loaded already: nothing to do
  EXPECT_EQ(rig.log().find("Parakeet loading for notes"), std::string::npos);
}

}  // namespace
