// The listener's utterance detector on synthetic sound: frames of a fixed level (alternating signs,
// so the rms is exactly the level) and silence.
#include <gtest/gtest.h>

#include <cmath>

#include "app/voice/utterance.h"

namespace {

// `frames` frames of 480 samples whose rms is `level`.
std::vector<float> frames_at(float level, size_t frames) {
  std::vector<float> out(frames * kUtteranceFrame);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (i % 2 ? -level : level);
  return out;
}

std::vector<float> seconds_at(float level, double seconds) {
  return frames_at(level, static_cast<size_t>(std::lround(seconds * 16'000 / kUtteranceFrame)));
}

void feed(UtteranceDetector& d, const std::vector<float>& samples) { d.feed(samples); }

TEST(UtteranceDetector, LoudFrameThresholdFollowsTheNoiseFloor) {
  struct Case {
    float floor, rms;
    bool loud;
  };
  const Case cases[] = {
      {0.01f, 0.03f, false},   {0.01f, 0.0301f, true},   // 3 × floor above the fixed minimum
      {0.004f, 0.012f, false}, {0.004f, 0.0121f, true},  // 3 × 0.004 = the minimum itself
      {0.002f, 0.012f, false}, {0.002f, 0.0121f, true},  // under 0.004 the minimum 0.012 applies
      {0.0f, 0.011f, false},
  };
  for (const auto& c : cases) EXPECT_EQ(utterance_frame_loud(c.rms, c.floor), c.loud) << c.floor << " " << c.rms;

  // The floor moves with each quiet frame outside an utterance: 0.03 × rms + 0.97 × floor.
  UtteranceDetector d;
  EXPECT_FLOAT_EQ(d.noise_floor(), 0.004f);
  feed(d, frames_at(0.01f, 1));
  EXPECT_NEAR(d.noise_floor(), 0.03 * 0.01 + 0.97 * 0.004, 1e-6);
  // Constant noise at 0.01 raises it towards 0.01: then 0.03 is no longer loud, 0.035 is.
  feed(d, frames_at(0.01f, 600));
  EXPECT_NEAR(d.noise_floor(), 0.01, 1e-4);
  UtteranceDetector noisy(0.01f);
  feed(noisy, frames_at(0.0299f, 3));
  EXPECT_FALSE(noisy.in_utterance());
  UtteranceDetector noisy_too(0.01f);
  feed(noisy_too, frames_at(0.0301f, 3));
  EXPECT_TRUE(noisy_too.in_utterance());
}

TEST(UtteranceDetector, ThreeLoudFramesInARowStartAnUtterance) {
  UtteranceDetector d;
  std::vector<float> sound = frames_at(0.2f, 2);
  const auto quiet = frames_at(0.001f, 1);
  sound.insert(sound.end(), quiet.begin(), quiet.end());
  // Two loud, one quiet (the count resets), two loud: still no utterance.
  feed(d, sound);
  feed(d, frames_at(0.2f, 2));
  EXPECT_FALSE(d.in_utterance());
  feed(d, frames_at(0.2f, 1));
  EXPECT_TRUE(d.in_utterance());
}

TEST(UtteranceDetector, AnUtteranceKeepsItsPreRollAndItsClosingQuietFrames) {
  UtteranceDetector d;
  feed(d, seconds_at(0.001f, 1.0));  // quiet, longer than the pre-roll
  feed(d, frames_at(0.2f, 10));
  feed(d, frames_at(0.001f, 24));
  EXPECT_TRUE(d.take_finished().empty());
  EXPECT_TRUE(d.in_utterance());
  feed(d, frames_at(0.001f, 1));  // the 25th quiet frame ends it
  EXPECT_FALSE(d.in_utterance());
  const auto done = d.take_finished();
  ASSERT_EQ(done.size(), 1u);
  const auto& u = done[0];
  // 0.3 s of pre-roll (the last 3,840 quiet samples and the first two loud frames), the starting
  // frame, seven more loud frames and the 25 quiet ones.
  EXPECT_EQ(u.size(), kUtterancePreRoll + 8 * kUtteranceFrame + 25 * kUtteranceFrame);
  EXPECT_FLOAT_EQ(std::abs(u[0]), 0.001f);
  EXPECT_FLOAT_EQ(std::abs(u[kUtterancePreRoll - 2 * kUtteranceFrame - 1]), 0.001f);
  EXPECT_FLOAT_EQ(std::abs(u[kUtterancePreRoll - 2 * kUtteranceFrame]), 0.2f);
  EXPECT_FLOAT_EQ(std::abs(u.back()), 0.001f);

  // A longer quiet limit keeps the utterance open through 25 quiet frames.
  d.set_quiet_limit(kQuietLimitAwaiting);
  feed(d, frames_at(0.2f, 3));
  feed(d, frames_at(0.001f, 39));
  EXPECT_TRUE(d.in_utterance());
  feed(d, frames_at(0.001f, 1));
  EXPECT_EQ(d.take_finished().size(), 1u);
}

TEST(UtteranceDetector, ShortUtterancesAreNotTranscribed) {
  EXPECT_FALSE(utterance_worth_transcribing(std::vector<float>(5'599, 0.2f)));
  EXPECT_TRUE(utterance_worth_transcribing(std::vector<float>(5'600, 0.2f)));
  EXPECT_FALSE(utterance_worth_transcribing({}));
}

TEST(UtteranceDetector, ThirteenSecondsOfSoundGiveTwoUtterances) {
  UtteranceDetector d;
  // Fed in blocks of an odd size, as the capture delivers them.
  const size_t loud_frames = 433;  // 13 s
  std::vector<float> sound = frames_at(0.2f, loud_frames);
  const auto tail = seconds_at(0.001f, 1.0);
  sound.insert(sound.end(), tail.begin(), tail.end());
  for (size_t at = 0; at < sound.size(); at += 1'237)
    d.feed(std::span<const float>(sound).subspan(at, std::min<size_t>(1'237, sound.size() - at)));
  const auto done = d.take_finished();
  ASSERT_EQ(done.size(), 2u);
  // Two frames of pre-roll, the starting frame and 397 more: closed at 12 s, after frame 400.
  EXPECT_EQ(done[0].size(), kUtteranceMax);
  // The second starts at frame 403, three loud frames later, with the first's closing frame and the
  // two loud frames after it as its pre-roll, and ends after 25 quiet frames.
  EXPECT_EQ(done[1].size(), (3 + 1 + (loud_frames - 403) + 25) * kUtteranceFrame);
}

TEST(UtteranceDetector, ResetForgetsWhatWasHeardButNotTheFloor) {
  UtteranceDetector d;
  feed(d, frames_at(0.006f, 200));
  const float floor = d.noise_floor();
  feed(d, frames_at(0.2f, 5));
  d.feed(std::vector<float>(100, 0.2f));
  ASSERT_TRUE(d.in_utterance());
  d.reset();
  EXPECT_FALSE(d.in_utterance());
  EXPECT_FLOAT_EQ(d.noise_floor(), floor);
  EXPECT_TRUE(d.take_finished().empty());
  // Nothing of before the reset is in the next utterance: it starts from an empty pre-roll.
  feed(d, frames_at(0.2f, 3));
  feed(d, frames_at(0.001f, 25));
  const auto done = d.take_finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].size(), 28 * kUtteranceFrame);
}

}  // namespace
