// What the audio thread and a transcription cost besides the model itself.
//   resample_48k_stereo: downmix + resampling of 48 kHz stereo device blocks (10 ms each), as the
//     capture callback runs them; "audio_s_per_cpu_s" is how many seconds of sound one CPU second
//     handles.
//   transcribe_overhead_10min: transcribe()'s own work on 10 minutes of sound (cutting at quiet
//     points, reading each piece's result, building the timed words) over a decoder that answers
//     at once, so the figure is what the program adds to the model's decoding time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "app/speech/audio.h"
#include "app/speech/recognizer.h"

namespace {

void resample_48k_stereo(benchmark::State& state) {
  std::vector<float> block;
  for (int i = 0; i < 480; ++i) {
    const float v = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48'000.0));
    block.push_back(v);
    block.push_back(-v);
  }
  size_t out = 0;
  CallbackState callback(48'000, 2, [&](std::span<const float> b) { out += b.size(); });
  for (auto _ : state) {
    handle_device_block(callback, block);
    benchmark::DoNotOptimize(out);
  }
  state.counters["audio_s_per_cpu_s"] = benchmark::Counter(0.01 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(resample_48k_stereo);

class InstantDecoder final : public SpeechDecoder {
 public:
  std::optional<std::string> decode(std::span<const float> samples) const override {
    // About two words a second, as speech has.
    std::string tokens, stamps;
    const size_t words = samples.size() / 8'000;
    for (size_t i = 0; i < words; ++i) {
      tokens += std::string(i ? "," : "") + "\"\u2581word\",\"s\"";
      stamps += std::string(i ? "," : "") + std::to_string(i * 0.5) + "," + std::to_string(i * 0.5 + 0.2);
    }
    return "{\"text\":\"words\",\"tokens\":[" + tokens + "],\"timestamps\":[" + stamps + "]}";
  }
};

void transcribe_overhead_10min(benchmark::State& state) {
  std::vector<float> samples(9'600'000);
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (auto& s : samples) s = noise(random);
  InstantDecoder decoder;
  for (auto _ : state) {
    const Transcript t = transcribe_with(decoder, samples);
    benchmark::DoNotOptimize(t.words.data());
  }
}
BENCHMARK(transcribe_overhead_10min)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
