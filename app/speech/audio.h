#pragma once
// Audio capture for everything that listens: a capture thread ("bravik-audio") opens a device at
// its own format, and every block the device delivers is mixed down to mono, resampled to
// 16,000 Hz and handed to a sink chosen by the consumer (the dictation record, the listener's
// queue, a meeting track). The dictation sink also keeps the voice level and the pill's bands.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Which device to open.
struct CaptureSource {
  enum class Kind { default_input, default_output, named_input };
  Kind kind = Kind::default_input;
  std::string name;  // named_input: the name the system shows for the device

  static CaptureSource microphone() { return {}; }
  static CaptureSource system_sound() { return {Kind::default_output, {}}; }
  static CaptureSource named(std::string device) { return {Kind::named_input, std::move(device)}; }
};

// Windowed-sinc (Blackman, 32 taps) resampling of one stream to 16 kHz, state kept between blocks.
struct Resampler {
  std::vector<float> history = std::vector<float>(16, 0.0f);
  double ratio = 1;  // device rate / 16,000
  double position = 16.0;
  double cutoff = 0.92;

  explicit Resampler(double device_rate);
};
// Appends the 16 kHz samples of one mono block to `out`.
void resample_to_16k(Resampler& state, std::span<const float> block, std::vector<float>& out);

// The device buffer asked for: half a second of frames at the device's rate.
uint32_t capture_buffer_frames(uint32_t device_rate);

// Where 16 kHz mono blocks go; runs on the audio thread.
using AudioSink = std::function<void(std::span<const float> block)>;

// What one stream's callback keeps between blocks (the audio thread's alone).
struct CallbackState {
  size_t channels = 1;
  std::vector<float> mono;
  std::vector<float> out;
  Resampler resampler;
  AudioSink sink;

  CallbackState(double rate, size_t device_channels, AudioSink to);
};
// One device block of interleaved samples: downmix (an incomplete last frame is dropped),
// resample, and hand a non-empty result to the sink.
void handle_device_block(CallbackState& state, std::span<const float> interleaved);

// The dictation's recording and levels, shared by the audio thread and the dictation loop.
struct DictationAudio {
  static constexpr size_t kMaxSamples = 9'600'000;  // 10 minutes; plus at most one block
  static constexpr size_t kFrame = 512;

  std::mutex mutex;
  std::vector<float> samples;
  std::vector<float> frame;
  std::vector<std::pair<uint64_t, uint64_t>> bands;  // (first bin, end bin), at most 9, bins below 512
  float levels[9] = {};
  std::optional<std::chrono::steady_clock::time_point> last_voice;
  float peak = 0;
};
// The dictation sink for one 16 kHz block: records (up to the cap), tracks the peak and the last
// voice (a block peak of 0.03 or more) and updates the levels once per 512 samples.
void dictation_audio_callback(DictationAudio& audio, std::span<const float> block);
AudioSink dictation_sink(std::shared_ptr<DictationAudio> audio);

// An unbounded queue of sample blocks from the audio thread to the wake-phrase listener.
class AudioBlockQueue {
 public:
  // False when the receiving side closed the queue (the block is dropped).
  bool send(std::vector<float> block);
  // The next block; nothing once the queue is closed and empty, or after `limit` without a block.
  std::optional<std::vector<float>> receive(std::chrono::milliseconds limit);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<float>> blocks_;
  bool closed_ = false;
};
// The listener's sink: a copy of each non-empty block into the queue.
void voice_audio_callback(AudioBlockQueue& queue, std::span<const float> block);
AudioSink voice_sink(std::shared_ptr<AudioBlockQueue> queue);

// A running capture. Destroying it stops it (stop_capture).
class AudioCapture {
 public:
  struct StopChannel {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
  };

  AudioCapture() = default;
  AudioCapture(std::shared_ptr<StopChannel> stop, std::shared_ptr<std::atomic<uint32_t>> lost, std::thread thread);
  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&& other) noexcept;
  ~AudioCapture();

  // Underruns and overruns counted by the stream's error callback: sound that was lost.
  uint32_t lost_sound() const { return lost_ ? lost_->load() : 0; }

  friend void stop_capture(AudioCapture& capture);

 private:
  std::shared_ptr<StopChannel> stop_;
  std::shared_ptr<std::atomic<uint32_t>> lost_;
  std::thread thread_;
};

// Starts the capture thread and waits at most 5 s for the device: the running capture, or the
// reason it failed ("no audio device", the audio layer's text, "the audio device did not answer").
std::expected<AudioCapture, std::string> start_capture(const CaptureSource& source, AudioSink sink);
// Ends the capture and waits for its thread; again does nothing.
void stop_capture(AudioCapture& capture);
