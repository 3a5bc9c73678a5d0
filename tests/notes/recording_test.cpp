// Meeting recordings against a private PulseAudio server: "micfeed" feeds the default microphone
// ("mic"), the null sink "sys" is the default output whose monitor is the system sound. The tiny
// recognizer reads any loud chunk as "hi there!".
#include <gtest/gtest.h>

#include <cstring>

#include "app/flow/pill.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/notes/live.h"
#include "app/notes/note.h"
#include "app/notes/note_commands.h"
#include "app/notes/processing.h"
#include "app/notes/recording.h"
#include "app/speech/models.h"
#include "app/speech/recognizer.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/sound_server.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kMicAndSystem = {"module-null-sink sink_name=sys",
                                                "module-null-sink sink_name=micfeed channels=1",
                                                "module-remap-source source_name=mic master=micfeed.monitor"};

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// A closed track: its header's sizes match what the file holds.
void expect_final_track(const fs::path& wav) {
  const std::string bytes = test::read_file(wav);
  ASSERT_GE(bytes.size(), 44u) << wav;
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44) << wav;
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8) << wav;
}

class MeetingRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path table = env.root() / "models.json";
    ASSERT_TRUE(test::make_tiny_recognizer(model_dir(kRecognizerSet), table));
    env.set("NUBIX_MODEL_TABLE", table.string());
    set_event_emitter(events);
    pill = std::make_shared<PillControl>(false, PillPorts{});
    register_pill_control(pill);
    load_notes(states);
    taker = note_taker(states);
  }
  void TearDown() override {
    stop_meeting_recording(states);
    EXPECT_TRUE(test::eventually([] { return live_transcribers_running() == 0; }, 30s));
    EXPECT_TRUE(test::eventually([] { return meeting_workers_running() == 0; }, 30s));
    unload_recognizer();
    register_pill_control(nullptr);
    set_event_emitter(nullptr);
  }

  void start_server(const std::vector<std::string>& modules) {
    server.emplace(modules);
    ASSERT_TRUE(server->ready());
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  // The processing the stop starts ends at once for a note already in the working list, so the
  // note stays as the stop left it.
  void hold_processing(const std::string& id) {
    std::lock_guard lock(taker->working_mutex);
    taker->working.push_back(id);
  }
  void release_processing(const std::string& id) {
    std::lock_guard lock(taker->working_mutex);
    std::erase(taker->working, id);
  }
  Note note(const std::string& id) const { return find_note(*taker, id).value_or(Note{}); }
  Note saved(const std::string& id) const {
    return note_from_text(test::read_file(note_dir(id) / "note.json")).value_or(Note{});
  }

  test::TempEnv env;
  std::optional<test::SoundServer> server;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<PillControl> pill;
  ManagedStates states;
  std::shared_ptr<NoteTaker> taker;
};

TEST_F(MeetingRecording, BothTracksGiveSortedLiveLinesAndFinalFiles) {
  start_server(kMicAndSystem);
  ASSERT_TRUE(server->pactl("set-default-source mic"));
  ASSERT_TRUE(server->pactl("set-default-sink sys"));
  const fs::path clip = env.root() / "hello16k.wav";
  ASSERT_TRUE(test::make_speech_clip(clip, 0.5));

  auto id = start_meeting_recording(states);
  ASSERT_TRUE(id) << id.error() << log();
  EXPECT_EQ(start_meeting_recording(states).error(), "already recording");
  EXPECT_TRUE(notes_is_recording(states));
  EXPECT_EQ(notes_snapshot_json(*taker)["recording"], Json(*id));
  const Note started = note(*id);
  EXPECT_EQ(started.status, NoteStatus::recording);
  EXPECT_EQ(started.title, call_title(started.startLocal));
  EXPECT_EQ(pill->snapshot().noteStartedAt, started.start);
  EXPECT_EQ(saved(*id).status, NoteStatus::recording);
  EXPECT_TRUE(fs::exists(note_dir(*id) / "mic.wav"));
  EXPECT_TRUE(fs::exists(note_dir(*id) / "system.wav"));
  EXPECT_NE(log().find("notes: recording"), std::string::npos);
  ASSERT_FALSE(events->named("notes-changed").empty());
  EXPECT_EQ(events->named("notes-changed").front().payload, Json(*id));

  // The same words from the call (system sound) and from the microphone.
  EXPECT_EQ(test::capture("LC_ALL=C /usr/bin/paplay --latency-msec=1000 -d sys '" + clip.string() +
                          "' & LC_ALL=C /usr/bin/paplay --latency-msec=1000 -d micfeed '" + clip.string() + "'; wait"),
            "");
  const auto has_line_of = [&](const char* speaker) {
    const Note n = note(*id);
    return std::any_of(n.lines.begin(), n.lines.end(), [&](const Line& l) { return l.speaker == speaker; });
  };
  EXPECT_TRUE(test::eventually([&] { return has_line_of("me") && has_line_of("others"); }, 90s)) << note_json(note(*id)).dump();
  delete_note(*taker, *id);  // the note being recorded stays
  EXPECT_TRUE(find_note(*taker, *id));
  EXPECT_TRUE(fs::exists(note_dir(*id) / "mic.wav"));

  hold_processing(*id);
  stop_meeting_recording(states);
  EXPECT_FALSE(notes_is_recording(states));
  EXPECT_FALSE(pill->snapshot().noteStartedAt);
  const Note done = saved(*id);
  EXPECT_EQ(done.status, NoteStatus::processing);
  ASSERT_TRUE(done.end);
  EXPECT_GE(*done.end, done.start);
  ASSERT_GE(done.lines.size(), 2u);
  for (size_t i = 0; i < done.lines.size(); ++i) {
    EXPECT_EQ(done.lines[i].text, "hi there!");
    EXPECT_GT(done.lines[i].end, done.lines[i].start);
    if (i) {
      EXPECT_LE(done.lines[i - 1].start, done.lines[i].start);
    }
  }
  expect_final_track(note_dir(*id) / "mic.wav");
  expect_final_track(note_dir(*id) / "system.wav");
  // Each track holds the clip as it was played.
  const auto spoken = test::read_wav_s16(clip);
  for (const char* track : {"mic.wav", "system.wav"}) {
    const auto match = test::match_clip(spoken, test::read_wav_s16(note_dir(*id) / track));
    EXPECT_GE(match.matched_share, 0.5) << track;  // a player starved on a busy machine leaves gaps
  }

  // The processing after the stop: the echo of the call on the microphone is dropped, the call's
  // words belong to one other person, the tracks are gone once the ready note is saved.
  EXPECT_TRUE(test::eventually([] { return meeting_workers_running() == 0; }, 30s));
  release_processing(*id);
  process_meeting(states, *id);
  const Note processed = saved(*id);
  EXPECT_EQ(processed.status, NoteStatus::ready) << note_json(processed).dump();
  EXPECT_FALSE(processed.lines.empty());
  for (const Line& l : processed.lines) EXPECT_EQ(l.speaker, "p2") << l.text;
  EXPECT_FALSE(fs::exists(note_dir(*id) / "mic.wav"));
  EXPECT_FALSE(fs::exists(note_dir(*id) / "system.wav"));

  // A new call can start after the stop; the stopped one can now be deleted.
  EXPECT_TRUE(test::eventually([] { return live_transcribers_running() == 0; }, 30s));
  auto next = start_meeting_recording(states);
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(*next, *id);
  EXPECT_EQ(taker->notes.front().id, *next);
  stop_meeting_recording(states);
  delete_note(*taker, *id);
  EXPECT_FALSE(fs::exists(note_dir(*id)));
}

TEST_F(MeetingRecording, WithoutAnOutputDeviceOnlyTheMicrophoneIsRecorded) {
  start_server({"module-sine-source source_name=mic frequency=440"});
  ASSERT_TRUE(server->pactl("set-default-source mic"));
  auto id = start_meeting_recording(states);
  ASSERT_TRUE(id) << id.error() << log();
  EXPECT_NE(log().find("notes: system sound unavailable: "), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(note_dir(*id) / "system.wav"));
  {
    std::lock_guard lock(taker->recording_mutex);
    ASSERT_TRUE(taker->recording);
    EXPECT_FALSE(taker->recording->system);
    EXPECT_FALSE(taker->recording->system_track);
  }
  const auto mic_samples = [&] {
    std::lock_guard lock(taker->recording_mutex);
    if (!taker->recording) return uint64_t{0};
    std::lock_guard track_lock(taker->recording->mic_track->mutex);
    return taker->recording->mic_track->total;
  };
  EXPECT_TRUE(test::eventually([&] { return mic_samples() >= 8000; }, 30s));
  hold_processing(*id);
  stop_meeting_recording(states);
  expect_final_track(note_dir(*id) / "mic.wav");
  EXPECT_GE(fs::file_size(note_dir(*id) / "mic.wav"), 44u + 2 * 8000);
  EXPECT_FALSE(fs::exists(note_dir(*id) / "system.wav"));
  for (const Line& l : saved(*id).lines) EXPECT_EQ(l.speaker, "me");
}

TEST_F(MeetingRecording, AMicrophoneThatCannotBeOpenedLeavesNothingBehind) {
  // No sound server at all.
  const std::string refused = "Nubix can't hear you: the microphone is not allowed or not available.";
  for (int attempt = 0; attempt < 2; ++attempt) {  // the starting flag is cleared after a failure
    auto id = start_meeting_recording(states);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), refused);
  }
  EXPECT_NE(log().find("notes: microphone: "), std::string::npos) << log();
  EXPECT_TRUE(fs::is_empty(notes_dir()));
  EXPECT_TRUE(taker->notes.empty());
  EXPECT_FALSE(notes_is_recording(states));
  EXPECT_FALSE(pill->snapshot().noteStartedAt);
  EXPECT_TRUE(events->named("notes-changed").empty());
}

TEST_F(MeetingRecording, WithoutModelsOrStateNothingStarts) {
  fs::remove_all(model_dir(kRecognizerSet));
  EXPECT_EQ(start_meeting_recording(states).error(), "models");
  EXPECT_EQ(notes_start_task(states).error(), "Download the voice model first, in Nubix → Settings → Recognition.");
  EXPECT_FALSE(fs::exists(notes_dir()));
  ManagedStates empty;
  EXPECT_EQ(start_meeting_recording(empty).error(), "not ready");
  stop_meeting_recording(empty);  // nothing to stop
  finish_recording_at_exit(empty);
}

TEST_F(MeetingRecording, QuittingMidCallLeavesProcessingAndFinalHeaders) {
  start_server(kMicAndSystem);
  ASSERT_TRUE(server->pactl("set-default-source mic"));
  ASSERT_TRUE(server->pactl("set-default-sink sys"));
  auto id = start_meeting_recording(states);
  ASSERT_TRUE(id) << id.error();
  const auto system_samples = [&] {
    std::lock_guard lock(taker->recording_mutex);
    std::lock_guard track_lock(taker->recording->system_track->mutex);
    return taker->recording->system_track->total;
  };
  EXPECT_TRUE(test::eventually([&] { return system_samples() >= 16000; }, 30s));
  events->clear();

  finish_recording_at_exit(states);
  EXPECT_FALSE(notes_is_recording(states));
  const Note left = saved(*id);
  EXPECT_EQ(left.status, NoteStatus::processing);
  EXPECT_TRUE(left.end);
  expect_final_track(note_dir(*id) / "mic.wav");
  expect_final_track(note_dir(*id) / "system.wav");
  EXPECT_GE(fs::file_size(note_dir(*id) / "system.wav"), 44u + 2 * 16000);
  ASSERT_EQ(events->named("notes-changed").size(), 1u);
  EXPECT_EQ(pill->snapshot().noteStartedAt, left.start);  // the exit leaves the pill alone

  // The next start finds the note waiting for its processing.
  ManagedStates next_start;
  EXPECT_EQ(load_notes(next_start), std::vector<std::string>{*id});
}

}  // namespace
