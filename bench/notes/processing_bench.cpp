// What the processing after the stop costs for one hour of call, both tracks: the tiny recognizer
// (any loud piece reads "hi there!") transcribes each track whole, the tiny diarizer splits the
// system track, the speakers and lines are built and the note saved. The model work is that of
// the test models, so the time says little about the real set; the memory is what the processing
// holds itself (one track's samples at a time, about 230 MB per track-hour, let go once the
// diarizer has read them) and what the diarizer needs for an hour (its turns and the comparison
// of every pair of voice prints). Counters:
// wall seconds, the peak resident set during the run over the resident set before it (the peak is
// reset first through /proc/self/clear_refs), and the lines made.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "app/foundation/paths.h"
#include "app/notes/processing.h"
#include "app/notes/recording.h"
#include "app/speech/models.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;  // kB
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One hour written straight to the file, 28 s pieces of sound each followed by 2 s of quiet: noise
// on the microphone (the tiny recognizer reads it), tones on the system track, 300 Hz and 2 kHz
// taking turns (the tiny diarizer's two voices).
bool write_hour(const fs::path& path, bool two_voices) {
  uint32_t x = 1;
  constexpr uint32_t kSamples = 3600 * 16000;
  std::ofstream out(path, std::ios::binary);
  const auto header = wav_header(kSamples * 2);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::vector<char> block;
  block.reserve(16000 * 2);
  for (uint32_t second = 0; second < 3600; ++second) {
    const uint32_t piece = second / 30;
    const bool quiet = second % 30 >= 28;
    const double hz = two_voices && piece % 2 ? 2000.0 : 300.0;
    block.clear();
    for (uint32_t i = 0; i < 16000; ++i) {
      x = x * 1664525u + 1013904223u;
      const double sound = two_voices ? 0.4 * std::sin(2 * M_PI * hz * (second * 16000.0 + i) / 16000.0)
                                      : 0.3 * (static_cast<double>(x >> 8) / 8388608.0 - 1.0);
      const double v = quiet ? 0.0 : sound;
      const auto s = static_cast<uint16_t>(wav_sample(static_cast<float>(v)));
      block.push_back(static_cast<char>(s & 0xFF));
      block.push_back(static_cast<char>(s >> 8));
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

void ProcessOneHourBothTracks(benchmark::State& state) {
  test::TempEnv env;
  const fs::path table = env.root() / "models.json";
  if (!test::make_tiny_recognizer(model_dir(kRecognizerSet), table) || !test::make_tiny_diarizer(model_dir(kDiarizerSet), table))
    return state.SkipWithError("the test models could not be made");
  env.set("NUBIX_MODEL_TABLE", table.string());
  const fs::path mic_hour = env.root() / "mic-hour.wav";
  const fs::path system_hour = env.root() / "system-hour.wav";
  if (!write_hour(mic_hour, false) || !write_hour(system_hour, true)) return state.SkipWithError("no room for the tracks");

  double peak_over = 0, lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ManagedStates states;
    Note note;
    note.id = "hour";
    note.title = "Call";
    note.status = NoteStatus::processing;
    (void)save_note(note);
    fs::copy_file(mic_hour, note_dir("hour") / "mic.wav", fs::copy_options::overwrite_existing);
    fs::copy_file(system_hour, note_dir("hour") / "system.wav", fs::copy_options::overwrite_existing);
    load_notes(states);
    const double before = status_mb("VmRSS");
    reset_peak();
    state.ResumeTiming();

    process_meeting(states, "hour");

    state.PauseTiming();
    peak_over = status_mb("VmHWM") - before;
    const auto done = find_note(*note_taker(states), "hour");
    lines = done ? static_cast<double>(done->lines.size()) : 0;
    state.ResumeTiming();
  }
  state.counters["peak_MB_over_start"] = peak_over;
  state.counters["lines"] = lines;
}
BENCHMARK(ProcessOneHourBothTracks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
