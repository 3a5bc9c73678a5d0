// Downmix, resampling and the dictation sink: pure code, driven block by block as the audio
// thread drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/speech/audio.h"

namespace {

std::vector<float> sine(double rate, double hz, size_t frames, size_t channels, float amplitude = 0.5f) {
  std::vector<float> out;
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < channels; ++c)
      out.push_back(amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
  return out;
}

struct Collected {
  std::vector<std::vector<float>> blocks;
  AudioSink sink() {
    return [this](std::span<const float> b) { blocks.emplace_back(b.begin(), b.end()); };
  }
};

TEST(Resampler, DeviceRatesGiveTheirRatiosAndSteadyBlockSizes) {
  struct Case {
    double rate;
    size_t channels;
    size_t frames_per_block;
    double ratio;
    size_t steady_out;  // output samples of a block once the history is primed
  };
  const Case cases[] = {
      {48'000, 2, 1'440, 3.0, 480},
      {44'100, 2, 4'410, 2.75625, 1'600},
      {32'000, 1, 640, 2.0, 320},
  };
  for (const auto& c : cases) {
    Collected got;
    CallbackState state(c.rate, c.channels, got.sink());
    EXPECT_DOUBLE_EQ(state.resampler.ratio, c.ratio);
    EXPECT_NEAR(state.resampler.cutoff, 0.92 / c.ratio, 1e-12);
    const auto block = sine(c.rate, 440, c.frames_per_block, c.channels);
    for (int i = 0; i < 5; ++i) handle_device_block(state, block);
    ASSERT_EQ(got.blocks.size(), 5u) << c.rate;
    for (size_t i = 1; i < got.blocks.size(); ++i) EXPECT_NEAR(static_cast<double>(got.blocks[i].size()), c.steady_out, 1) << c.rate;
    // The history never grows beyond one block and the filter's reach.
    EXPECT_LT(state.resampler.history.size(), c.frames_per_block + 40);
  }
}

TEST(Resampler, ToneSurvivesAndWhatLiesAboveTheCutoffIsFiltered) {
  Resampler r(48'000);
  std::vector<float> out;
  const auto tone = sine(48'000, 1'000, 48'000, 1);
  resample_to_16k(r, tone, out);
  ASSERT_GT(out.size(), 15'900u);
  // A 1 kHz tone at 16 kHz: compare with the ideal samples away from the edges.
  double err = 0;
  for (size_t i = 100; i < 15'000; ++i)
    err = std::max(err, std::abs(out[i] - 0.5 * std::sin(2 * std::numbers::pi * 1'000 * static_cast<double>(i) / 16'000)));
  EXPECT_LT(err, 0.02);
  // 12 kHz lies far above the 48 kHz stream's cutoff (0.92 × 8 kHz).
  Resampler r2(48'000);
  std::vector<float> high;
  resample_to_16k(r2, sine(48'000, 12'000, 48'000, 1), high);
  double peak = 0;
  for (size_t i = 100; i < high.size() - 100; ++i) peak = std::max(peak, static_cast<double>(std::abs(high[i])));
  EXPECT_LT(peak, 0.05);
}

TEST(Resampler, HalfSecondDeviceBuffer) {
  EXPECT_EQ(capture_buffer_frames(44'100), 22'050u);
  EXPECT_EQ(capture_buffer_frames(48'000), 24'000u);
  EXPECT_EQ(capture_buffer_frames(11'025), 5'512u);
}

TEST(Resampler, SixteenKilohertzPassesUnchangedWithoutHistory) {
  Collected got;
  CallbackState state(16'000, 1, got.sink());
  const std::vector<float> block = {0.1f, -0.2f, 0.3f};
  handle_device_block(state, block);
  ASSERT_EQ(got.blocks.size(), 1u);
  EXPECT_EQ(got.blocks[0], block);
  EXPECT_EQ(state.resampler.history.size(), 16u);
}

TEST(Downmix, IncompleteLastFrameIsDroppedAndChannelsAveraged) {
  Collected got;
  CallbackState state(16'000, 2, got.sink());
  handle_device_block(state, std::vector<float>{1, 0, 0.5f, 0.5f, -1, 0, 0.9f});
  ASSERT_EQ(got.blocks.size(), 1u);
  EXPECT_EQ(got.blocks[0], (std::vector<float>{0.5f, 0.5f, -0.5f}));
  // A block with nothing but one incomplete frame reaches no sink.
  handle_device_block(state, std::vector<float>{0.3f});
  EXPECT_EQ(got.blocks.size(), 1u);
}

TEST(DictationSink, PeakAndLastVoice) {
  DictationAudio audio;
  dictation_audio_callback(audio, std::vector<float>(480, 0.0f));
  EXPECT_FALSE(audio.last_voice.has_value());  // silence leaves it unset
  std::vector<float> quiet(480, 0.0f);
  quiet[7] = -0.029f;
  dictation_audio_callback(audio, quiet);
  EXPECT_FALSE(audio.last_voice.has_value());
  EXPECT_FLOAT_EQ(audio.peak, 0.029f);
  std::vector<float> voice(480, 0.0f);
  voice[3] = 0.03f;
  voice[4] = std::nanf("");
  dictation_audio_callback(audio, voice);
  ASSERT_TRUE(audio.last_voice.has_value());
  EXPECT_FLOAT_EQ(audio.peak, 0.03f);
  EXPECT_EQ(audio.samples.size(), 3u * 480);
}

TEST(DictationSink, RecordingStopsAtTheCapPlusOneBlockWhileLevelsGoOn) {
  DictationAudio audio;
  audio.samples.assign(DictationAudio::kMaxSamples - 1, 0.0f);
  dictation_audio_callback(audio, std::vector<float>(480, 0.0f));
  EXPECT_EQ(audio.samples.size(), 9'600'479u);
  dictation_audio_callback(audio, std::vector<float>(480, 0.5f));
  EXPECT_EQ(audio.samples.size(), 9'600'479u);
  EXPECT_FLOAT_EQ(audio.peak, 0.5f);  // peak and voice still move
  EXPECT_TRUE(audio.last_voice.has_value());
}

TEST(DictationSink, BandsFollowTheToneAndAnEmptyBandStaysAtZero) {
  DictationAudio audio;
  // 16 kHz / 512 bins: bin 32 = 1 kHz.
  audio.bands = {{0, 0}, {30, 35}, {100, 120}};
  const auto tone = sine(16'000, 1'000, 512 * 6, 1, 0.5f);
  for (size_t i = 0; i < tone.size(); i += 480) {
    const size_t n = std::min<size_t>(480, tone.size() - i);
    dictation_audio_callback(audio, std::span<const float>(tone).subspan(i, n));
  }
  EXPECT_EQ(audio.levels[0], 0.0f);  // (10·log10(1e-12) + 78) / 48 clamps to 0
  EXPECT_GT(audio.levels[1], 0.9f);  // the tone's band rises fast (× 0.6 per frame)
  EXPECT_LT(audio.levels[2], audio.levels[1] * 0.5f);
  EXPECT_EQ(audio.frame.size(), tone.size() % 512);
  // Silence lets the band fall slowly (× 0.25 per frame), not at once.
  const float before = audio.levels[1];
  dictation_audio_callback(audio, std::vector<float>(512 - audio.frame.size(), 0.0f));
  EXPECT_LT(audio.levels[1], before);
  EXPECT_GT(audio.levels[1], before * 0.7f);
}

TEST(VoiceSink, BlocksGoToTheQueueUntilItCloses) {
  auto queue = std::make_shared<AudioBlockQueue>();
  auto sink = voice_sink(queue);
  sink(std::vector<float>{0.1f, 0.2f});
  sink(std::vector<float>{});
  auto got = queue->receive(std::chrono::milliseconds(0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<float>{0.1f, 0.2f}));
  EXPECT_FALSE(queue->receive(std::chrono::milliseconds(0)).has_value());  // the empty block was not sent
  queue->close();
  EXPECT_FALSE(queue->send({1.0f}));
}

}  // namespace
