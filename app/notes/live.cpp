/*
 * Cuts the sound gathered by up to two tracks into chunks and turns each into a note line while
 * recording goes on. Once a second the detached thread takes a chunk under the track's lock, then
 * transcribes it with the lock released. A shared stop flag ends the loop, and a process-wide
 * counter tells how many threads still run.
 */
#include "app/notes/live.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "app/flow/text.h"
#include "app/foundation/util.h"
#include "app/speech/recognizer.h"

namespace {

std::atomic<size_t> g_running{0};

}  // namespace

float peak_level(std::span<const float> samples) {
  float peak = 0;
  for (float s : samples)
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  return peak;
}

std::optional<LiveChunk> take_live_chunk(TrackRecorder& track) {
  std::lock_guard lock(track.mutex);
  const size_t held = track.live.size();
  if (held < kLiveMinChunk) return std::nullopt;
  // last() needs at least kLivePauseWindow samples, which the minimum checked above guarantees.
  const float tail = peak_level(std::span<const float>(track.live).last(kLivePauseWindow));
  if (tail >= kLiveQuietLevel && held < kLiveMaxChunk) return std::nullopt;
  LiveChunk chunk{track.pos, std::move(track.live)};
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  track.live = {};
  track.pos = track.total;
  // Checked after the samples are taken and pos has advanced, so silence does not pile up and
  // later chunks keep their times.
  if (peak_level(chunk.samples) < kLiveQuietLevel) return std::nullopt;
  return chunk;
}

bool add_live_line(NoteTaker& taker, const std::string& id, const std::string& speaker, const LiveChunk& chunk,
                   std::string text) {
  Line line;
  line.id = new_unique_id();
  line.speaker = speaker;
  // 16000 samples make a second: a chunk of 24000 starting at 48000 runs from 3.0 to 4.5.
  line.start = static_cast<double>(chunk.start) / 16000.0;
  line.end = line.start + static_cast<double>(chunk.samples.size()) / 16000.0;
  line.text = std::move(text);
  return change_note(taker, id, [&](Note& n) {
    n.lines.push_back(std::move(line));
    // A long chunk of one track may start before a line already added from the other.
    std::stable_sort(n.lines.begin(), n.lines.end(), [](const Line& a, const Line& b) { return a.start < b.start; });
  });
}

void live_transcribe_loop(std::shared_ptr<NoteTaker> taker, std::string id, std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<TrackRecorder> mic, std::shared_ptr<TrackRecorder> system) {
  // These raw pointers stay valid because the shared_ptr parameters live as long as the loop; a
  // null track is skipped.
  const std::pair<TrackRecorder*, const char*> tracks[] = {{mic.get(), "me"}, {system.get(), "others"}};
  while (!stop->load()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& [track, speaker] : tracks) {
      if (!track) continue;
      auto chunk = take_live_chunk(*track);
      if (!chunk) continue;
      auto transcript = transcribe(chunk->samples);
      if (!transcript) continue;
      std::string text = trim_white_space(transcript->text);
      // The flag may have been set during transcription; that text is then dropped.
      if (text.empty() || stop->load()) continue;
      add_live_line(*taker, id, speaker, *chunk, std::move(text));
    }
  }
}

bool start_live_transcription(std::shared_ptr<NoteTaker> taker, std::string id, std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<TrackRecorder> mic, std::shared_ptr<TrackRecorder> system) {
  // Counted before the thread exists, so a successful start is never followed by a count that
  // misses it.
  ++g_running;
  try {
    std::thread([=, taker = std::move(taker), id = std::move(id)]() mutable {
      live_transcribe_loop(std::move(taker), std::move(id), stop, mic, system);
      --g_running;
    }).detach();
  } catch (const std::system_error&) {
    --g_running;
    return false;
  }
  return true;
}

size_t live_transcribers_running() { return g_running.load(); }
