// The track files and the live chunking: the WAV header at creation and after finalize_wav,
// clipping, the live list's bookkeeping, when a chunk is taken, and the sorted live lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app/notes/live.h"
#include "app/notes/note.h"
#include "app/notes/recording.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Checks recorded tracks and live chunks against literal numbers, reading the written file back as
// raw bytes. Samples enter through append_track_samples, which feeds both the WAV writer and the
// live list. finalize_wav completes the file, take_live_chunk empties the live list, and
// add_live_line places a chunk's text in a note. Throughout, pos + live.size() must equal total,
// so a sample's place in the track stays known after earlier ones have left live.
uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  // The copy works at any alignment, but gives the right value only on a little-endian machine,
  // the byte order of WAV. Nothing checks the range here.
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
uint16_t u16_at(const std::string& bytes, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}
int16_t sample_at(const std::string& bytes, size_t index) { return static_cast<int16_t>(u16_at(bytes, 44 + 2 * index)); }

void expect_header(const std::string& bytes, uint32_t data_bytes) {
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // RIFF counts what follows its first 8 bytes: 36 more header bytes, then the samples.
  EXPECT_EQ(u32_at(bytes, 4), 36 + data_bytes);
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  EXPECT_EQ(bytes.substr(12, 4), "fmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  EXPECT_EQ(u16_at(bytes, 20), 1u);
  EXPECT_EQ(u16_at(bytes, 22), 1u);
  EXPECT_EQ(u32_at(bytes, 24), 16000u);
  EXPECT_EQ(u32_at(bytes, 28), 32000u);
  EXPECT_EQ(u16_at(bytes, 32), 2u);
  EXPECT_EQ(u16_at(bytes, 34), 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), data_bytes);
}

TEST(TrackFile, AnEmptyTrackIsAValidFortyFourByteFile) {
  test::TempEnv env;
  const fs::path wav = env.root() / "mic.wav";
  auto track = create_wav_writer(wav);
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ(fs::file_size(wav), 0u);  // the header waits in the buffer
  finalize_wav(**track);
  const std::string bytes = test::read_file(wav);
  EXPECT_EQ(bytes.size(), 44u);
  expect_header(bytes, 0);
  EXPECT_FALSE((*track)->writer);
  finalize_wav(**track);  // again: nothing
  EXPECT_EQ(test::read_file(wav), bytes);

  EXPECT_FALSE(create_wav_writer(env.root() / "no-such-folder" / "x.wav"));
}

TEST(TrackFile, SamplesAreClippedBeforeScalingWhileLiveKeepsThem) {
  test::TempEnv env;
  const fs::path wav = env.root() / "system.wav";
  auto made = create_wav_writer(wav);
  ASSERT_TRUE(made);
  TrackRecorder& track = **made;
  const std::vector<float> block = {1.5f, -1.5f, 0.5f, -0.5f, 1.0f, -1.0f, NAN, 1e-6f, -0.99999f};
  append_track_samples(track, block);
  EXPECT_EQ(track.total, block.size());
  EXPECT_EQ(track.live.size(), block.size());
  EXPECT_EQ(track.live[0], 1.5f);
  EXPECT_EQ(track.live[1], -1.5f);
  finalize_wav(track);
  append_track_samples(track, std::vector<float>{0.25f});  // after the close: live only
  EXPECT_EQ(track.total, block.size() + 1);
  EXPECT_EQ(track.pos + track.live.size(), track.total);

  const std::string bytes = test::read_file(wav);
  ASSERT_EQ(bytes.size(), 44 + 2 * block.size());
  expect_header(bytes, 2 * block.size());
  // After clipping, the scale is 32,767 and the fraction is cut toward zero: 0.5 gives 16,383.5
  // and so 16,383; -0.99999 gives about -32,766.67 and so -32,766. Rounding would change both.
  const int16_t expected[] = {32767, -32767, 16383, -16383, 32767, -32767, 0, 0, -32766};
  for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(sample_at(bytes, i), expected[i]) << i;
}

TEST(TrackFile, LongRecordingsFlushInBufferSizedWritesAndKeepEverySample) {
  test::TempEnv env;
  const fs::path wav = env.root() / "mic.wav";
  auto made = create_wav_writer(wav);
  ASSERT_TRUE(made);
  TrackRecorder& track = **made;
  std::vector<float> block(1600);
  for (int b = 0; b < 30; ++b) {
    // The value follows from the position in the whole track, so blocks written out of order would
    // show up in the samples read back.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>((b * 1600 + i) % 1000) / 1000.0f;
    append_track_samples(track, block);
  }
  // Only whole buffers reach the file before the close.
  EXPECT_EQ(fs::file_size(wav) % kWavBufferBytes, 0u);
  // An empty file would pass the remainder check too.
  EXPECT_GT(fs::file_size(wav), 0u);
  finalize_wav(track);
  const std::string bytes = test::read_file(wav);
  ASSERT_EQ(bytes.size(), 44u + 2 * 48000);
  expect_header(bytes, 2 * 48000);
  for (size_t i : {size_t{0}, size_t{4095}, size_t{4096}, size_t{47999}})
    EXPECT_EQ(sample_at(bytes, i), wav_sample(static_cast<float>(i % 1000) / 1000.0f)) << i;
}

TEST(TrackFile, HeaderSizesSaturate) {
  // In 32 bits, 36 + 4,294,967,295 would wrap to 35; the size fields must stay at the maximum
  // instead.
  const auto h = wav_header(4'294'967'295u);
  const std::string bytes(h.begin(), h.end());
  EXPECT_EQ(u32_at(bytes, 4), 4'294'967'295u);
  EXPECT_EQ(u32_at(bytes, 40), 4'294'967'295u);
}

// With a constant level, peak and root mean square are the same, so a case states its loudness
// exactly.
std::vector<float> tone(size_t n, float level) { return std::vector<float>(n, level); }

TEST(LiveChunks, TakenAtAPauseOrAtTwelveSecondsAndQuietOnesDropped) {
  struct Case {
    const char* what;
    std::vector<std::vector<float>> blocks;
    bool chunk;          // a chunk comes back
    size_t left_in_live;  // what live holds afterwards
  };
  const auto cat = [](std::vector<std::vector<float>> parts) { return parts; };
  // At 16,000 samples a second the limits are 24,000 samples (1.5 s) before a chunk is considered,
  // a quiet last 8,000 (0.5 s) for a pause, and 192,000 (12 s) for a forced cut. With 16,001 loud
  // and 7,999 quiet samples, one loud sample still lies in the last half second, so nothing is
  // taken.
  const Case cases[] = {
      {"too short", cat({tone(23'999, 0.5f)}), false, 23'999},
      {"speech then a pause", cat({tone(16'000, 0.5f), tone(8'000, 0.0f)}), true, 0},
      {"pause too short", cat({tone(16'001, 0.5f), tone(7'999, 0.0f)}), false, 24'000},
      {"quiet level is quiet", cat({tone(16'000, 0.5f), tone(8'000, 0.0099f)}), true, 0},
      {"still talking", cat({tone(191'999, 0.5f)}), false, 191'999},
      {"twelve seconds", cat({tone(192'000, 0.5f)}), true, 0},
      {"silence is taken and dropped", cat({tone(30'000, 0.001f)}), false, 0},
      {"NaN is no sound", cat({tone(16'000, NAN), tone(8'000, 0.0f)}), false, 0},
  };
  for (const Case& c : cases) {
    TrackRecorder track;
    for (const auto& b : c.blocks) append_track_samples(track, b);
    const uint64_t total = track.total;
    // No chunk can mean two things: the samples stay in live because it is too early, or they were
    // quiet and have been dropped. Only the size of live tells them apart, and pos must move on in
    // the second case.
    auto chunk = take_live_chunk(track);
    EXPECT_EQ(chunk.has_value(), c.chunk) << c.what;
    EXPECT_EQ(track.live.size(), c.left_in_live) << c.what;
    EXPECT_EQ(track.pos + track.live.size(), track.total) << c.what;
    if (chunk) {
      EXPECT_EQ(chunk->start, 0u) << c.what;
      EXPECT_EQ(chunk->samples.size(), total) << c.what;
    }
  }
}

TEST(LiveChunks, ChunksFollowEachOtherWithoutGaps) {
  TrackRecorder track;
  append_track_samples(track, tone(20'000, 0.3f));
  append_track_samples(track, tone(8'000, 0.0f));
  auto first = take_live_chunk(track);
  ASSERT_TRUE(first);
  append_track_samples(track, tone(30'000, 0.2f));
  append_track_samples(track, tone(10'000, 0.0f));
  auto second = take_live_chunk(track);
  ASSERT_TRUE(second);
  // The second chunk starts at 20,000 + 8,000 = 28,000 and holds 40,000 samples, which brings pos
  // to 68,000.
  EXPECT_EQ(second->start, first->start + first->samples.size());
  EXPECT_EQ(second->samples.size(), 40'000u);
  EXPECT_EQ(track.pos, 68'000u);
}

TEST(LiveLines, LinesStaySortedByStartAndEqualStartsKeepTheirOrder) {
  test::TempEnv env;
  NoteTaker taker;
  Note note;
  note.id = "n";
  note.title = "T";
  taker.notes.push_back(note);
  // The chunk's start is a sample index, while the line has seconds: 32,000 becomes 2.0, and
  // 16,000 samples more make the end 3.0.
  EXPECT_TRUE(add_live_line(taker, "n", "me", {32'000, tone(16'000, 0.1f)}, "second"));
  EXPECT_TRUE(add_live_line(taker, "n", "others", {0, tone(8'000, 0.1f)}, "first"));
  EXPECT_TRUE(add_live_line(taker, "n", "me", {32'000, tone(4'000, 0.1f)}, "third"));
  EXPECT_FALSE(add_live_line(taker, "gone", "me", {0, tone(8'000, 0.1f)}, "lost"));
  const Note got = *find_note(taker, "n");
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0].text, "first");
  EXPECT_EQ(got.lines[0].speaker, "others");
  EXPECT_EQ(got.lines[0].end, 0.5);
  EXPECT_EQ(got.lines[1].text, "second");
  EXPECT_EQ(got.lines[1].start, 2.0);
  EXPECT_EQ(got.lines[1].end, 3.0);
  EXPECT_EQ(got.lines[2].text, "third");
  EXPECT_NE(got.lines[1].id, got.lines[2].id);
  // The test never saves the note itself, so add_live_line must have written the lines to disk as
  // well.
  EXPECT_EQ(note_from_text(test::read_file(note_dir("n") / "note.json"))->lines, got.lines);
}

}  // namespace
