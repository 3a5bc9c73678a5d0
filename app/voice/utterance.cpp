/*
 * Collects samples into fixed frames, judges each by its loudness and moves between waiting and
 * recording. While waiting, each frame goes into the pre-roll ring; while recording, it is
 * appended to the utterance until silence or the length limit closes it. Finished utterances queue
 * up until take_finished is called.
 */
#include "app/voice/utterance.h"

#include <algorithm>
#include <cmath>
#include <utility>

// At floor 0.004 both limits are 0.012; at 0.01 the limit rises to 0.03.
bool utterance_frame_loud(float rms, float floor) { return rms > std::max(3.0f * floor, 0.012f); }

// Accepts chunks of any size: 700 samples complete one frame and leave 220 for the next call.
void UtteranceDetector::feed(std::span<const float> samples) {
  while (!samples.empty()) {
    const size_t n = std::min(samples.size(), kUtteranceFrame - frame_fill_);
    std::copy_n(samples.begin(), n, frame_.begin() + static_cast<std::ptrdiff_t>(frame_fill_));
    frame_fill_ += n;
    samples = samples.subspan(n);
    if (frame_fill_ == kUtteranceFrame) end_frame();
  }
}

void UtteranceDetector::end_frame() {
  float sum = 0;
  for (float v : frame_) sum += v * v;
  const float rms = std::sqrt(sum / static_cast<float>(kUtteranceFrame));
  const bool loud = utterance_frame_loud(rms, floor_);
  const std::span<const float> frame(frame_);

  bool check_end = false;
  if (in_utterance_) {
    utterance_.insert(utterance_.end(), frame.begin(), frame.end());
    quiet_frames_ = loud ? 0 : quiet_frames_ + 1;
    check_end = true;
  } else if (loud) {
    // The first two loud frames are already in the pre-roll, so copying it below keeps the start
    // of the word.
    if (++loud_frames_ == 3) {
      in_utterance_ = true;
      utterance_.clear();
      utterance_.reserve(pre_size_ + kUtteranceFrame);
      for (size_t i = 0; i < pre_size_; ++i) utterance_.push_back(pre_roll_[(pre_start_ + i) % kUtterancePreRoll]);
      utterance_.insert(utterance_.end(), frame.begin(), frame.end());
      pre_start_ = pre_size_ = 0;
    }
  } else {
    // Learns from quiet frames outside an utterance only, so speech does not raise the floor:
    // 0.004 with rms 0.01 moves to 0.00418.
    floor_ = 0.03f * rms + 0.97f * floor_;
    loud_frames_ = 0;
  }
  // The closing silence stays in the utterance.
  if (check_end && (quiet_frames_ >= quiet_limit_ || utterance_.size() >= kUtteranceMax)) {
    finished_.push_back(std::move(utterance_));
    utterance_ = {};
    in_utterance_ = false;
    loud_frames_ = quiet_frames_ = 0;
  }
  // Also right after an end: the closing frame is the start of the next pre-roll.
  if (!in_utterance_) push_pre_roll(frame);
  frame_fill_ = 0;
}

void UtteranceDetector::push_pre_roll(std::span<const float> samples) {
  for (float v : samples) {
    if (pre_size_ < kUtterancePreRoll) {
      pre_roll_[(pre_start_ + pre_size_) % kUtterancePreRoll] = v;
      ++pre_size_;
    } else {
      // When full, the oldest sample is overwritten and the start moves on.
      pre_roll_[pre_start_] = v;
      pre_start_ = (pre_start_ + 1) % kUtterancePreRoll;
    }
  }
}

std::vector<std::vector<float>> UtteranceDetector::take_finished() { return std::exchange(finished_, {}); }

// The quiet limit survives too, like the noise floor.
void UtteranceDetector::reset() {
  in_utterance_ = false;
  utterance_ = {};
  loud_frames_ = quiet_frames_ = 0;
  pre_start_ = pre_size_ = 0;
  frame_fill_ = 0;
  finished_.clear();
}
