/*
 * Captures sound on a thread of its own and delivers it to a sink as 16 kHz mono. start_capture
 * launches the thread, which opens the device, reports success or an error text through a promise,
 * and then sleeps until the stop flag is raised. Meanwhile each device block is mixed down,
 * resampled and passed on by the stream's callback, either into the dictation record or into a
 * queue. Stopping raises the flag and joins the thread, which closes the stream before it ends.
 */
#include "app/speech/audio.h"

#include <pthread.h>

#include <cmath>
#include <complex>
#include <future>
#include <numbers>

#include "app/foundation/log.h"
#include "platform/audio_capture.h"

namespace {

constexpr double kOutputRate = 16'000.0;

// In-place iterative radix-2 FFT of a power-of-two length.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Reorders the input by reversed index bits, with j as the mirrored counter: for n = 8, i = 1
  // meets j = 4 and i = 3 meets j = 6. The test i < j swaps each pair once; a second swap would
  // undo it.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each pass joins neighbouring transforms of len / 2 into one of len. Both inputs of a pair are
  // read before either is overwritten, which lets the work happen in place.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Needs audio.mutex held and a full frame of 512 samples. One bin is 16,000 / 512 = 31.25 Hz wide.
void update_levels(DictationAudio& audio) {
  constexpr size_t n = DictationAudio::kFrame;
  std::vector<std::complex<double>> x(n);
  for (size_t k = 0; k < n; ++k) {
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / 511.0);
    x[k] = window * static_cast<double>(audio.frame[k]);
  }
  fft(x);
  for (size_t l = 0; l < audio.bands.size() && l < 9; ++l) {
    const auto [first, end] = audio.bands[l];
    double power = 0;
    for (uint64_t m = first; m < end && m < n; ++m) power += std::norm(x[m]);
    // An empty band counts as one bin, so the division below stays defined and its level falls
    // towards 0.
    const double count = end > first ? static_cast<double>(end - first) : 1.0;
    power /= count * static_cast<double>(n);
    // Maps -78 dB to 0 and -30 dB to 1; a mean power of 1e-6 is -60 dB and gives 18 / 48 = 0.375.
    // The 1e-12 keeps the logarithm finite in silence.
    const double value = std::clamp((10.0 * std::log10(power + 1e-12) + 78.0) / 48.0, 0.0, 1.0);
    float& level = audio.levels[l];
    // Levels rise faster than they fall: a jump from 0 to 1 shows 0.6 after one frame, a drop from
    // 1 to 0 still shows 0.75.
    const double speed = value > level ? 0.6 : 0.25;
    level = static_cast<float>(level + (value - level) * speed);
  }
}

// Each way through sets the promise once, since start_capture waits on it: an empty text means the
// stream is open, any other text is the error.
void run_capture(std::shared_ptr<std::promise<std::string>> ready, std::shared_ptr<AudioCapture::StopChannel> stop,
                 CaptureSource source, AudioSink sink, std::shared_ptr<std::atomic<uint32_t>> lost) {
  using platform::AudioSourceKind;
  const AudioSourceKind kind = source.kind == CaptureSource::Kind::default_input    ? AudioSourceKind::default_input
                               : source.kind == CaptureSource::Kind::default_output ? AudioSourceKind::default_output_loopback
                                                                                    : AudioSourceKind::named_input;
  auto device = platform::pick_audio_device(kind, source.name);
  if (!device) {
    app_log("audio: " + device.error());
    ready->set_value("no audio device");
    return;
  }
  auto state = std::make_shared<CallbackState>(device->rate, std::max<uint32_t>(device->channels, 1), std::move(sink));
  // Builds a fresh set for each attempt to open the device. The callbacks hold shared pointers, so
  // the resampler state and the counter live as long as the stream keeps them.
  const auto callbacks = [&] {
    platform::AudioStreamCallbacks c;
    c.block = [state](const float* samples, size_t count) { handle_device_block(*state, {samples, count}); };
    c.error = [lost](const std::string& text, bool overflow) {
      app_log("audio: " + text);
      if (overflow) lost->fetch_add(1);
    };
    return c;
  };
  const uint32_t half_second = capture_buffer_frames(device->rate);
  auto stream = platform::open_audio_input(*device, half_second, callbacks());
  if (!stream) {
    app_log("audio: the device refused a 0.5 s buffer (" + stream.error() + "); its own size instead");
    stream = platform::open_audio_input(*device, 0, callbacks());
  }
  if (!stream) {
    ready->set_value(stream.error());
    return;
  }
  ready->set_value("");
  {
    std::unique_lock lock(stop->mutex);
    // The predicate also covers a stop raised before this wait began, as after a start that timed
    // out; the thread then goes straight on to close the device.
    stop->cv.wait(lock, [&] { return stop->stopped; });
  }
  stream->reset();  // the device stops capturing
}

}  // namespace

// Rounded down: 48,000 Hz gives 24,000 frames and 11,025 Hz gives 5,512.
uint32_t capture_buffer_frames(uint32_t device_rate) {
  const double frames = std::floor(static_cast<double>(device_rate) * 0.5);
  return static_cast<uint32_t>(std::clamp(frames, 0.0, 4'294'967'295.0));
}

// The cutoff is a fraction of the device's own half rate and stays below the 8 kHz that the output
// can carry, to prevent aliasing. At 48 kHz the ratio is 3 and the cutoff 0.307, about 7.4 kHz; a
// slower device keeps 0.92.
Resampler::Resampler(double device_rate)
    : ratio(device_rate / kOutputRate), cutoff(0.92 * std::min(1.0, 1.0 / (device_rate / kOutputRate))) {}

void resample_to_16k(Resampler& s, std::span<const float> block, std::vector<float>& out) {
  if (std::abs(s.ratio - 1.0) < 1e-9) {
    out.insert(out.end(), block.begin(), block.end());
    return;
  }
  s.history.insert(s.history.end(), block.begin(), block.end());
  const auto length = static_cast<double>(s.history.size());
  // An output sample needs 16 input samples after its position, so the tail waits for the next
  // block. The first 480 samples at 48 kHz, behind the 16 initial zeros, give 155 outputs; the
  // next 480 give 160.
  while (length > s.position + 16.0) {
    const auto d = static_cast<long long>(std::floor(s.position));
    double sum = 0, weights = 0;
    for (long long i = -15; i <= 16; ++i) {
      const long long j = d + i;
      if (j < 0 || j >= static_cast<long long>(s.history.size())) continue;
      // Distance from the wanted position, which may fall between samples; it stays within 16
      // either way, so phase runs from 0 to 1 across the window.
      const double f = static_cast<double>(j) - s.position;
      const double x = std::numbers::pi * f * s.cutoff;
      const double sinc = std::abs(f) < 1e-9 ? 1.0 : std::sin(x) / x;
      const double phase = (f + 16.0) / 32.0;
      const double window = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * phase) + 0.08 * std::cos(4.0 * std::numbers::pi * phase);
      const double weight = sinc * window;
      sum += static_cast<double>(s.history[static_cast<size_t>(j)]) * weight;
      weights += weight;
    }
    // Dividing by the summed weights keeps a constant input at its level, whatever the fractional
    // position.
    out.push_back(static_cast<float>(std::abs(weights) > 1e-9 ? sum / weights : 0.0));
    s.position += s.ratio;
  }
  // Keeps 16 samples before the position for the next call. In the 48 kHz example position 481
  // drops 465 samples and becomes 16 again.
  const long long k = static_cast<long long>(std::floor(s.position)) - 16;
  if (k > 0) {
    s.history.erase(s.history.begin(), s.history.begin() + k);
    s.position -= static_cast<double>(k);
  }
}

// At least one channel, because a step of zero would keep the downmix loop from ever ending.
CallbackState::CallbackState(double rate, size_t device_channels, AudioSink to)
    : channels(std::max<size_t>(device_channels, 1)), resampler(rate), sink(std::move(to)) {
  mono.reserve(4096);
  out.reserve(4096);
}

void handle_device_block(CallbackState& state, std::span<const float> interleaved) {
  state.mono.clear();
  const size_t c = state.channels;
  for (size_t frame = 0; frame + c <= interleaved.size(); frame += c) {
    float sum = 0;
    for (size_t i = 0; i < c; ++i) sum += interleaved[frame + i];
    state.mono.push_back(sum / static_cast<float>(c));
  }
  // Clearing keeps the capacity, which spares the audio callback repeated allocations. The sink
  // gets a view of this buffer, so it must copy what it wants to keep.
  state.out.clear();
  resample_to_16k(state.resampler, state.mono, state.out);
  if (state.out.empty() || !state.sink) return;
  state.sink(state.out);
}

void dictation_audio_callback(DictationAudio& audio, std::span<const float> block) {
  std::lock_guard lock(audio.mutex);
  // The cap is tested before the append, so the block that crosses it is stored whole. Peak, voice
  // time and levels go on after the recording is full.
  if (audio.samples.size() < DictationAudio::kMaxSamples) audio.samples.insert(audio.samples.end(), block.begin(), block.end());
  float block_peak = 0;
  for (float v : block)
    if (!std::isnan(v)) block_peak = std::max(block_peak, std::abs(v));
  audio.peak = std::max(audio.peak, block_peak);
  if (block_peak >= 0.03f) audio.last_voice = std::chrono::steady_clock::now();
  for (float v : block) {
    // A partial frame is carried over between calls: with blocks of 320 samples the first update
    // comes at sample 192 of the second block.
    audio.frame.push_back(v);
    if (audio.frame.size() == DictationAudio::kFrame) {
      update_levels(audio);
      audio.frame.clear();
    }
  }
}

AudioSink dictation_sink(std::shared_ptr<DictationAudio> audio) {
  return [audio = std::move(audio)](std::span<const float> block) { dictation_audio_callback(*audio, block); };
}

bool AudioBlockQueue::send(std::vector<float> block) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    blocks_.push_back(std::move(block));
  }
  ready_.notify_one();
  return true;
}

std::optional<std::vector<float>> AudioBlockQueue::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return closed_ || !blocks_.empty(); });
  // Tests for blocks, not for closed_, so what was queued before the close is still delivered.
  if (blocks_.empty()) return std::nullopt;
  auto block = std::move(blocks_.front());
  blocks_.pop_front();
  return block;
}

void AudioBlockQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void voice_audio_callback(AudioBlockQueue& queue, std::span<const float> block) {
  if (block.empty()) return;
  (void)queue.send(std::vector<float>(block.begin(), block.end()));
}

AudioSink voice_sink(std::shared_ptr<AudioBlockQueue> queue) {
  return [queue = std::move(queue)](std::span<const float> block) { voice_audio_callback(*queue, block); };
}

AudioCapture::AudioCapture(std::shared_ptr<StopChannel> stop, std::shared_ptr<std::atomic<uint32_t>> lost, std::thread thread)
    : stop_(std::move(stop)), lost_(std::move(lost)), thread_(std::move(thread)) {}

// The old capture is stopped first, because assigning over a thread that is still joinable ends
// the program. The source is left with nothing to stop.
AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    stop_capture(*this);
    stop_ = std::move(other.stop_);
    lost_ = std::move(other.lost_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AudioCapture::~AudioCapture() { stop_capture(*this); }

void stop_capture(AudioCapture& capture) {
  // Taking the pointer out makes a second call harmless. The flag is set under the mutex so that
  // the thread cannot miss it between its test and its sleep.
  if (auto stop = std::exchange(capture.stop_, nullptr)) {
    {
      std::lock_guard lock(stop->mutex);
      stop->stopped = true;
    }
    stop->cv.notify_all();
  }
  if (capture.thread_.joinable()) capture.thread_.join();
}

std::expected<AudioCapture, std::string> start_capture(const CaptureSource& source, AudioSink sink) {
  auto ready = std::make_shared<std::promise<std::string>>();
  auto answer = ready->get_future();
  auto stop = std::make_shared<AudioCapture::StopChannel>();
  auto lost = std::make_shared<std::atomic<uint32_t>>(0);
  std::thread thread;
  try {
    thread = std::thread([ready, stop, source, sink = std::move(sink), lost]() mutable {
      pthread_setname_np(pthread_self(), "bravik-audio");
      run_capture(std::move(ready), std::move(stop), std::move(source), std::move(sink), std::move(lost));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.what());
  }
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The thread ends by itself once the device answers: the stop is already raised.
    {
      std::lock_guard lock(stop->mutex);
      stop->stopped = true;
    }
    stop->cv.notify_all();
    // Joining here would block for as long as the device does. The thread owns copies and shared
    // pointers, so it can outlive this call.
    thread.detach();
    return std::unexpected("the audio device did not answer");
  }
  std::string error = answer.get();
  if (!error.empty()) {
    thread.join();
    return std::unexpected(error);
  }
  return AudioCapture(std::move(stop), std::move(lost), std::move(thread));
}
