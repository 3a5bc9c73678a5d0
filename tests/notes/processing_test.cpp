// The processing after the stop with the real sherpa-onnx library: the tiny recognizer reads loud
// noise as "hi there!", the tiny diarizer tells a 300 Hz tone from a 2 kHz one. Tracks are
// written here in the recording's own format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/flow/pill.h"
#include "app/foundation/identity.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/notes/processing.h"
#include "app/notes/recording.h"
#include "app/speech/models.h"
#include "app/speech/sherpa_onnx_c.h"
#include "platform/fake/secret_store.h"
#include "tests/speech/model_hub.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/speech_assets.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<float> tone(double hz, double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / 16000.0));
  return out;
}
// Loud noise, which the tiny recognizer reads as "hi there!" (a pure tone is too narrow for it).
std::vector<float> noise(double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  uint32_t x = 12345;
  for (float& v : out) {
    x = x * 1664525u + 1013904223u;
    v = 0.3f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f); }
std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void write_track(const fs::path& path, const std::vector<float>& samples) {
  std::string bytes;
  for (uint8_t b : wav_header(static_cast<uint32_t>(samples.size() * 2))) bytes += static_cast<char>(b);
  for (float s : samples) {
    const auto v = static_cast<uint16_t>(wav_sample(s));
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>(v >> 8);
  }
  test::write_file(path, bytes);
}

// stderr while `fn` runs, through a file.
std::string stderr_of(const std::function<void()>& fn, const fs::path& file) {
  fflush(stderr);
  const int saved = dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return test::read_file(file);
}

class MeetingProcessing : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path table = env.root() / "models.json";
    ASSERT_TRUE(test::make_tiny_recognizer(model_dir(kRecognizerSet), table));
    ASSERT_TRUE(test::make_tiny_diarizer(model_dir(kDiarizerSet), table));
    env.set("NUBIX_MODEL_TABLE", table.string());
    set_credential_store(store);
    set_event_emitter(events);
    register_pill_control(pill);
  }
  void TearDown() override {
    EXPECT_TRUE(test::eventually([] { return meeting_workers_running() == 0; }, 30s));
    unload_recognizer();
    register_pill_control(nullptr);
    set_event_emitter(nullptr);
    set_credential_store(nullptr);
  }

  // A stopped call with these tracks (no file for an empty optional), then the notes loaded.
  std::string call(const std::string& id, const std::optional<std::vector<float>>& mic,
                   const std::optional<std::vector<float>>& system = std::nullopt) {
    Note n;
    n.id = id;
    n.title = "Call · 03-07 09:05";
    n.start = 1000;
    // A minute, or as long as the longer track: a track is read only as far as its call could reach.
    const size_t longest = std::max(mic ? mic->size() : 0, system ? system->size() : 0);
    n.end = n.start + std::max<uint64_t>(60'000, longest / 16);
    n.startLocal = "2025-03-07 09:05";
    n.status = NoteStatus::processing;
    n.lines = {Line{"live1", "me", 0.5, 1.0, "live words"}};
    EXPECT_TRUE(save_note(n));
    if (mic) write_track(note_dir(id) / "mic.wav", *mic);
    if (system) write_track(note_dir(id) / "system.wav", *system);
    return id;
  }
  void load() {
    load_notes(states);
    taker = note_taker(states);
  }
  Note saved(const std::string& id) const {
    return note_from_text(test::read_file(note_dir(id) / "note.json")).value_or(Note{});
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  std::string notice() const {
    const auto a = pill->snapshot().announcement;
    if (!a) return "";
    return Json{{"icon", a->icon}, {"tint", a->tint}, {"text", a->text}, {"action", a->action.value_or("")},
                {"actionId", a->actionId.value_or("")}}
        .dump();
  }

  test::TempEnv env;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<PillControl> pill = std::make_shared<PillControl>(false, PillPorts{});
  ManagedStates states;
  std::shared_ptr<NoteTaker> taker;
};

TEST(SherpaDiarizer, ReadsBackEveryValueWhereWeWroteIt) {
  test::TempEnv env;
  SherpaOnnxOfflineSpeakerDiarizationConfig config{};
  config.segmentation.pyannote.model = "/nonexistent/segmentation-sentinel.onnx";
  config.segmentation.pyannote.window_shift_ratio = 0.125f;
  config.segmentation.num_threads = 3;
  config.segmentation.debug = 1;
  config.segmentation.provider = "cpu";
  config.embedding.model = "/nonexistent/embedding-sentinel.onnx";
  config.embedding.num_threads = 5;
  config.embedding.debug = 1;
  config.embedding.provider = "cpu";
  config.clustering.num_clusters = 7;
  config.clustering.threshold = 0.625f;
  config.clustering.compute_confidence = 1;
  config.min_duration_on = 0.375f;
  config.min_duration_off = 0.875f;
  const SherpaOnnxOfflineSpeakerDiarization* made = nullptr;
  const std::string printed =
      stderr_of([&] { made = SherpaOnnxCreateOfflineSpeakerDiarization(&config); }, env.root() / "stderr.txt");
  EXPECT_EQ(made, nullptr) << "the model files do not exist";
  for (const char* part :
       {"pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model=\"/nonexistent/segmentation-sentinel.onnx\", "
        "window_shift_ratio=0.125), num_threads=3, debug=True, provider=\"cpu\")",
        "embedding=SpeakerEmbeddingExtractorConfig(model=\"/nonexistent/embedding-sentinel.onnx\", num_threads=5, "
        "debug=True, provider=\"cpu\")",
        "clustering=FastClusteringConfig(num_clusters=7, threshold=0.625, compute_confidence=True), "
        "min_duration_on=0.375, min_duration_off=0.875)"}) {
    EXPECT_NE(printed.find(part), std::string::npos) << part << "\n" << printed;
  }
}

TEST_F(MeetingProcessing, TheDiarizerSplitsTheToneClipIntoTwoSpeakers) {
  const auto clip = joined({tone(300, 2), silence(1), tone(2000, 2), silence(1), tone(300, 2)});
  const auto segments = diarize_track(clip);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].label, segments[2].label);
  EXPECT_NE(segments[0].label, segments[1].label);
  EXPECT_NEAR(segments[1].start, 3.0, 0.1);
  EXPECT_NEAR(segments[1].end, 5.0, 0.1);
  // Handed over, the samples are let go once the diarizer has read them: the turns are the same.
  EXPECT_EQ(diarize_owned_track(clip), segments);

  EXPECT_TRUE(diarize_track(std::span(clip).first(31'999)).empty()) << "shorter than 2 s";
  fs::remove(model_dir(kDiarizerSet) / "embedding.onnx");
  EXPECT_TRUE(diarize_track(clip).empty()) << "the set is incomplete";
}

TEST(SpeechModelRoad, ModelsFetchedFromTheHubThroughItsStoreTranscribeAndDiarize) {
  speech_test::HttpsHub hub;
  const fs::path made = hub.root / "made.json";
  ASSERT_TRUE(test::make_tiny_recognizer(hub.files, made));
  ASSERT_TRUE(test::make_tiny_diarizer(hub.files, made));
  hub.publish();
  unload_recognizer();
  remove_speech_models();
  download_speech_models();
  ASSERT_EQ(speech_models_status()["parakeet"]["state"], "ready") << speech_models_status().dump();
  EXPECT_NE(hub.log().find("speech models downloaded"), std::string::npos) << hub.log();

  const auto heard = transcribe(joined({silence(0.5), noise(1.5), silence(0.5)}));
  ASSERT_TRUE(heard) << hub.log();
  EXPECT_EQ(heard->text, "hi there!");
  const auto segments = diarize_track(joined({tone(300, 2), silence(1), tone(2000, 2), silence(1), tone(300, 2)}));
  ASSERT_EQ(segments.size(), 3u) << hub.log();
  EXPECT_NE(segments[0].label, segments[1].label);
  EXPECT_EQ(hub.log().find("could not be loaded"), std::string::npos) << hub.log();
  unload_recognizer();
}

TEST_F(MeetingProcessing, AMicrophoneCallBecomesAReadyNoteAndItsAudioGoes) {
  const std::string id = call("n1", joined({silence(0.5), noise(1.5), silence(0.5)}));
  load();
  events->clear();
  process_meeting(states, id);

  const Note note = saved(id);
  EXPECT_EQ(note.status, NoteStatus::ready);
  EXPECT_FALSE(note.error);
  ASSERT_EQ(note.lines.size(), 1u);
  EXPECT_EQ(note.lines[0].speaker, "me");
  EXPECT_EQ(note.lines[0].text, "hi there!");
  Json speakers = Json::array();
  for (const Speaker& s : note.speakers) speakers.push_back(speaker_json(s));
  EXPECT_EQ(speakers.dump(), R"([{"id":"me","name":"Me","color":0,"isMe":true}])");
  EXPECT_EQ(find_note(*taker, id), note);
  EXPECT_FALSE(fs::exists(note_dir(id) / "mic.wav"));
  EXPECT_NE(log().find("notes: transcript of 1 lines\n"), std::string::npos) << log();
  EXPECT_EQ(notice(), R"({"icon":"check","tint":"#34D399","text":"Notes ready: Call · 03-07 09:05","action":"See","actionId":"openNotes"})");
  EXPECT_EQ(notes_snapshot_json(*taker)["working"], Json::array());
  const auto changed = events->named("notes-changed");
  ASSERT_GE(changed.size(), 3u);
  for (const auto& e : changed) {
    EXPECT_EQ(e.label, "settings");
    EXPECT_EQ(e.payload, Json(id));
  }

  // Run again: the audio is gone now.
  process_meeting(states, id);
  EXPECT_EQ(saved(id).status, NoteStatus::failed);
  EXPECT_EQ(saved(id).error, "The recording of this call is gone.");
}

// A crash at any moment leaves the audio or the finished note: note.json and the rename into its
// folder reach the disk before the track is unlinked.
TEST(MeetingProcessingOrder, TheReadyNoteIsOnTheDiskBeforeItsAudioGoes) {
  if (!test::strace_available()) GTEST_SKIP() << "strace is not installed";
  test::TempEnv env;
  auto lines = test::trace_test("MeetingProcessing.AMicrophoneCallBecomesAReadyNoteAndItsAudioGoes", env.root() / "trace");
  ASSERT_TRUE(lines) << test::read_file(env.root() / "trace.out");
  const size_t unlink = test::find_line(*lines, {"unlink", "/Notes/n1/mic.wav\""});
  ASSERT_LT(unlink, lines->size());
  // The last save before it: the ready note.
  size_t rename = lines->size();
  for (size_t i = 0; i < unlink; ++i)
    if ((*lines)[i].find("rename") != std::string::npos && (*lines)[i].find("/Notes/n1/note.json\"") != std::string::npos)
      rename = i;
  ASSERT_LT(rename, unlink);
  size_t file_flush = lines->size();
  for (size_t i = 0; i < rename; ++i)
    if ((*lines)[i].find("fsync(") != std::string::npos && (*lines)[i].find("/Notes/n1/note.json.bravik-") != std::string::npos)
      file_flush = i;
  EXPECT_LT(file_flush, rename);
  EXPECT_LT(test::find_line(*lines, {"fsync(", "/Notes/n1>"}, rename), unlink);
}

TEST_F(MeetingProcessing, ARoomOnTheMicrophoneIsToldApartIntoPeople) {
  // Ten pieces, each read as "hi there!" (the noise) inside one voice's turn (the tone: 300 Hz and
  // 2 kHz taking turns), then a quiet gap where the recognizer cuts; no system track. The
  // microphone has 20 words, so it is the track that is diarized.
  std::vector<float> mic;
  for (int piece = 0; piece < 10; ++piece) {
    const double hz = piece % 2 ? 2000 : 300;
    for (const auto& part : {tone(hz, 5), noise(0.5), tone(hz, 15), silence(0.5)}) mic.insert(mic.end(), part.begin(), part.end());
  }
  const std::string id = call("room", mic);
  load();
  process_meeting(states, id);

  const Note note = saved(id);
  ASSERT_EQ(note.status, NoteStatus::ready) << note.error.value_or("");
  Json speakers = Json::array();
  for (const Speaker& s : note.speakers) speakers.push_back(speaker_json(s));
  EXPECT_EQ(speakers.dump(), R"([{"id":"p1","name":"Person 1","color":1,"isMe":false},)"
                             R"({"id":"p2","name":"Person 2","color":2,"isMe":false}])");
  ASSERT_EQ(note.lines.size(), 10u);
  for (size_t i = 0; i < note.lines.size(); ++i) {
    EXPECT_EQ(note.lines[i].text, "hi there!") << i;
    EXPECT_EQ(note.lines[i].speaker, i % 2 ? "p2" : "p1") << i;
  }
  EXPECT_FALSE(fs::exists(note_dir(id) / "mic.wav"));
}

TEST_F(MeetingProcessing, FailuresKeepTheLiveLinesAndTheAudio) {
  call("gone", std::nullopt);
  call("short", std::vector<float>{});
  test::write_file(note_dir("short") / "mic.wav", "RIFF1234");
  call("riff", noise(1));
  test::write_file(note_dir("riff") / "system.wav", std::string(100, 'x'));
  call("folder", noise(1));
  fs::create_directories(note_dir("folder") / "system.wav");
  load();

  struct Case {
    std::string id, error;
  };
  for (const Case& c : std::vector<Case>{{"gone", "The recording of this call is gone."},
                                         {"short", "not a WAV file"},
                                         {"riff", "not a WAV file"},
                                         {"folder", "Is a directory"}}) {
    process_meeting(states, c.id);
    const Note n = saved(c.id);
    EXPECT_EQ(n.status, NoteStatus::failed) << c.id;
    EXPECT_EQ(n.error, c.error) << c.id;
    ASSERT_EQ(n.lines.size(), 1u) << c.id;
    EXPECT_EQ(n.lines[0].text, "live words");
    EXPECT_NE(log().find("notes: transcript failed: " + c.error + "\n"), std::string::npos) << log();
  }
  EXPECT_TRUE(fs::exists(note_dir("riff") / "mic.wav"));
  EXPECT_TRUE(fs::exists(note_dir("riff") / "system.wav"));
  EXPECT_EQ(notice(), "") << "a failed run shows no notice";

  // Without the speech model the download hint is the error.
  unload_recognizer();
  fs::remove_all(model_dir(kRecognizerSet));
  call("nomodel", noise(1));
  {
    std::lock_guard lock(taker->notes_mutex);
    taker->notes.push_back(saved("nomodel"));
  }
  process_meeting(states, "nomodel");
  EXPECT_EQ(saved("nomodel").error, "Download the voice model first, in Nubix \u2192 Settings \u2192 Recognition.");
  EXPECT_TRUE(fs::exists(note_dir("nomodel") / "mic.wav"));
}

TEST_F(MeetingProcessing, ASecondRunOrAFailedSaveChangesNothingOnDisk) {
  const std::string id = call("n2", noise(1));
  load();
  {
    std::lock_guard lock(taker->working_mutex);
    taker->working.push_back(id);
  }
  events->clear();
  process_meeting(states, id);
  EXPECT_EQ(saved(id).status, NoteStatus::processing);
  EXPECT_TRUE(events->named("notes-changed").empty());
  {
    std::lock_guard lock(taker->working_mutex);
    taker->working.clear();
  }

  // The ready note cannot be written: its tracks stay for the next start.
  fs::create_directories(note_dir(id) / ("note.json.bravik-" + std::to_string(::getpid()) + "-0") / "blocker");
  process_meeting(states, id);
  EXPECT_EQ(find_note(*taker, id)->status, NoteStatus::ready);
  EXPECT_EQ(saved(id).status, NoteStatus::processing);
  EXPECT_TRUE(fs::exists(note_dir(id) / "mic.wav"));
  EXPECT_NE(log().find("notes: could not save n2: "), std::string::npos) << log();
}

TEST_F(MeetingProcessing, ReadWavGivesTheSamplesAndAMissingFileIsSilence) {
  const fs::path wav = env.root() / "odd.wav";
  write_track(wav, {0.5f, -0.25f});
  test::write_file(wav, test::read_file(wav) + "\x7f");  // an odd last byte is ignored
  auto track = read_wav_16k(wav);
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ(track->samples, (std::vector<float>{16383.0f / 32768.0f, -8191.0f / 32768.0f}));
  EXPECT_TRUE(track->words.empty()) << "too short to read";

  auto missing = read_wav_16k(env.root() / "none.wav");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->samples.empty());
  EXPECT_TRUE(missing->words.empty());
}

// A track in the place of a recording that is no regular file (a link to an endless device, a pipe
// with no writer) is refused at once, and the note fails with the reason; its files stay.
TEST_F(MeetingProcessing, ATrackThatIsNoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* id;
    std::function<void(const fs::path&)> place;
  };
  const Case cases[] = {
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    call(c.id, std::nullopt);
    c.place(note_dir(c.id) / "mic.wav");
    EXPECT_EQ(read_wav_16k(note_dir(c.id) / "mic.wav").error(), "not a WAV file");
  }
  load();
  for (const Case& c : cases) {
    process_meeting(states, c.id);
    EXPECT_EQ(saved(c.id).status, NoteStatus::failed) << c.id;
    EXPECT_EQ(saved(c.id).error, "not a WAV file") << c.id;
    EXPECT_TRUE(fs::exists(fs::symlink_status(note_dir(c.id) / "mic.wav"))) << c.id;
  }
}

// A track file longer than its call could have recorded is read only as far as the call's length
// (with the margin) reaches; a call without a known end is measured to the track's last write.
TEST_F(MeetingProcessing, ATrackIsReadOnlyAsFarAsItsCallCouldHaveRecorded) {
  Note n;
  n.start = 1'000'000;
  n.end = 1'002'000;
  EXPECT_EQ(track_byte_limit(n, 0), kWavHeaderBytes + (2'000 + kTrackLengthSlack) * kTrackBytesPerMs);
  n.end = n.start;  // how a recording that ended without its stop is loaded
  EXPECT_EQ(track_byte_limit(n, n.start + 5'000), kWavHeaderBytes + (5'000 + kTrackLengthSlack) * kTrackBytesPerMs);
  n.end.reset();
  EXPECT_EQ(track_byte_limit(n, 0), kWavHeaderBytes + kTrackLengthSlack * kTrackBytesPerMs);
  EXPECT_EQ(track_byte_limit(n, n.start + 100 * kTrackLengthUnknown),
            kWavHeaderBytes + (kTrackLengthUnknown + kTrackLengthSlack) * kTrackBytesPerMs);

  // A header, then a hole of 1 GB (no disk used): read only as far as the bound.
  const fs::path big = env.root() / "big.wav";
  write_track(big, {0.5f});
  ASSERT_EQ(::truncate(big.c_str(), 1'000'000'000), 0);
  n.end = n.start + 2'000;
  const uint64_t limit = track_byte_limit(n, 0);
  auto samples = read_track_samples(big, limit);
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(samples->size(), (limit - kWavHeaderBytes) / 2);
  EXPECT_EQ(samples->front(), 16383.0f / 32768.0f);
}

}  // namespace
