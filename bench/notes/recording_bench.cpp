// What one recorded hour costs the recording itself, both tracks: every 20 ms block of each track
// goes through its capture sink (16-bit conversion, the 8 KiB file buffer, the live list) and once
// per second of audio each track gets its live-transcription turn (the pause test and the take).
// The audio is speech-like, 3 s of sound then 1 s of quiet, so chunks are taken all along; the
// recognizer's own time is left out (see speech_bench). Counters per recorded hour: CPU seconds
// (user + system, the file writes included), the most samples the live lists held at once, and the
// growth of the resident set.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "app/notes/live.h"
#include "app/notes/recording.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void RecordedHourBothTracks(benchmark::State& state) {
  constexpr size_t kBlock = 320;               // 20 ms at 16 kHz
  constexpr size_t kBlocksPerSecond = 50;
  constexpr size_t kSeconds = 3600;
  std::vector<float> loud(kBlock), quiet(kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    loud[i] = 0.3f * std::sin(static_cast<float>(i) * 0.17f);
    quiet[i] = 0.001f * std::sin(static_cast<float>(i) * 0.05f);
  }
  for (auto _ : state) {
    test::TempEnv env;
    auto mic = create_wav_writer(env.root() / "mic.wav");
    auto system = create_wav_writer(env.root() / "system.wav");
    if (!mic || !system) return state.SkipWithError("the track files could not be made");
    const AudioSink sinks[] = {track_audio_callback(*mic), track_audio_callback(*system)};
    const double rss_before = resident_mb();
    const double cpu_before = cpu_seconds();
    size_t live_peak = 0, chunks = 0;
    for (size_t second = 0; second < kSeconds; ++second) {
      // The two tracks talk in turn: one is quiet while the other speaks.
      for (size_t b = 0; b < kBlocksPerSecond; ++b)
        for (size_t t = 0; t < 2; ++t) sinks[t](((second + 2 * t) % 4 == 3) ? quiet : loud);
      size_t held = 0;
      for (auto* track : {mic->get(), system->get()}) {
        {
          std::lock_guard lock(track->mutex);
          held += track->live.size();
        }
        if (take_live_chunk(*track)) ++chunks;
      }
      live_peak = std::max(live_peak, held);
    }
    for (auto* track : {mic->get(), system->get()}) {
      std::lock_guard lock(track->mutex);
      finalize_wav(*track);
    }
    state.counters["cpu_s_per_hour"] = cpu_seconds() - cpu_before;
    state.counters["live_peak_MB"] = static_cast<double>(live_peak * sizeof(float)) / (1024.0 * 1024.0);
    state.counters["rss_growth_MB"] = resident_mb() - rss_before;
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(env.root() / "mic.wav")) / (1024.0 * 1024.0);
  }
}
BENCHMARK(RecordedHourBothTracks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
