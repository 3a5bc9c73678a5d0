#pragma once
// Cutting the listener's microphone sound into utterances by their energy. Sound goes in 30 ms
// frames (480 samples at 16 kHz mono) with one sum of squares each; a running noise floor follows
// the quiet level, three loud frames in a row start an utterance (which then begins with up to
// 0.3 s of the sound before it), and enough quiet frames, or 12 s, end it. Pure code, one owner.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr size_t kUtteranceFrame = 480;          // 30 ms
inline constexpr size_t kUtterancePreRoll = 4'800;      // 0.3 s
inline constexpr size_t kUtteranceMax = 192'000;        // 12 s
inline constexpr size_t kUtteranceShortest = 5'600;     // 0.35 s: shorter ones are not transcribed
inline constexpr float kInitialNoiseFloor = 0.004f;
inline constexpr uint32_t kQuietLimitNormal = 25;       // 0.75 s
inline constexpr uint32_t kQuietLimitAwaiting = 40;     // 1.2 s, while a question or follow-up is awaited

// A frame of this rms counts as loud over this noise floor: rms > max(3 × floor, 0.012).
bool utterance_frame_loud(float rms, float floor);

// Whether a finished utterance is long enough to be transcribed.
inline bool utterance_worth_transcribing(std::span<const float> utterance) {
  return utterance.size() >= kUtteranceShortest;
}

class UtteranceDetector {
 public:
  explicit UtteranceDetector(float noise_floor = kInitialNoiseFloor) : floor_(noise_floor) {}

  // Feeds samples in order; utterances that end on the way go to the finished list.
  void feed(std::span<const float> samples);
  // The utterances finished since the last call, oldest first.
  std::vector<std::vector<float>> take_finished();
  // Forgets everything heard (a running utterance, the counts, the pre-roll, a partial frame and
  // the finished list); the noise floor stays.
  void reset();

  void set_quiet_limit(uint32_t frames) { quiet_limit_ = frames; }
  uint32_t quiet_limit() const { return quiet_limit_; }
  float noise_floor() const { return floor_; }
  bool in_utterance() const { return in_utterance_; }

 private:
  void end_frame();
  void push_pre_roll(std::span<const float> samples);

  std::array<float, kUtteranceFrame> frame_{};
  size_t frame_fill_ = 0;
  // The pre-roll as a ring: `pre_start_` is its oldest sample, `pre_size_` how many it holds.
  std::array<float, kUtterancePreRoll> pre_roll_{};
  size_t pre_start_ = 0;
  size_t pre_size_ = 0;
  float floor_;
  uint32_t loud_frames_ = 0;
  uint32_t quiet_frames_ = 0;
  bool in_utterance_ = false;
  std::vector<float> utterance_;
  uint32_t quiet_limit_ = kQuietLimitNormal;
  std::vector<std::vector<float>> finished_;
};
