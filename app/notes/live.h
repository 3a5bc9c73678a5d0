#pragma once
// Live transcription of a recording: one thread per recording takes what each track gathered,
// cuts it at a pause (half a second below the quiet level after at least 1.5 s) or after 12 s of
// sound, transcribes the chunk and appends one line ("me" or "others") to the note. It ends after
// the pass in which it sees the stop flag.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/notes/note.h"
#include "app/notes/recording.h"

inline constexpr size_t kLiveMinChunk = 24'000;    // 1.5 s
inline constexpr size_t kLivePauseWindow = 8'000;  // 0.5 s
inline constexpr size_t kLiveMaxChunk = 192'000;   // 12 s
inline constexpr float kLiveQuietLevel = 0.01f;

// Largest absolute sample; NaN samples do not count.
float peak_level(std::span<const float> samples);

struct LiveChunk {
  uint64_t start = 0;  // sample index since the recording start
  std::vector<float> samples;
};
// One track's turn in a pass, under its lock: the chunk to transcribe, or nothing (too short, no
// pause yet, or a quiet chunk that was taken and dropped).
std::optional<LiveChunk> take_live_chunk(TrackRecorder& track);

// Adds a live line to the note (lines kept sorted by start, stable), saves and announces it.
// False when the note is gone.
bool add_live_line(NoteTaker& taker, const std::string& id, const std::string& speaker, const LiveChunk& chunk,
                   std::string text);

// The thread body.
void live_transcribe_loop(std::shared_ptr<NoteTaker> taker, std::string id, std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<TrackRecorder> mic, std::shared_ptr<TrackRecorder> system);
// Starts the thread (unnamed, detached); false when it could not be started.
bool start_live_transcription(std::shared_ptr<NoteTaker> taker, std::string id, std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<TrackRecorder> mic, std::shared_ptr<TrackRecorder> system);
// Live threads still running (tests wait for 0 before they tear down).
size_t live_transcribers_running();
