#pragma once
// The processing after a recording stops: both tracks transcribed again whole, the other
// participants told apart by an offline speaker diarization, the note's speakers and lines rebuilt,
// the note marked "ready" (its audio deleted once that is saved) or "failed" (its audio kept for a
// retry), the summary asked for when the user chose it, and a pill notice. One worker thread per
// run; a second run for a note already in the working list ends at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/foundation/managed_states.h"
#include "app/notes/note.h"
#include "app/notes/speakers.h"
#include "app/speech/recognizer.h"

struct FlowState;

struct TrackTranscript {
  std::vector<TranscriptWord> words;
  std::vector<float> samples;  // the whole track
};

inline constexpr size_t kDiarizeMinSamples = 32'000;  // 2 s
inline constexpr int kSystemWordsToDiarize = 5;
inline constexpr int kRoomWordsToDiarize = 20;

// What one millisecond of a track takes (16 kHz mono 16-bit), the margin a track may run past its
// note's length (the capture's last pieces, a clock set a little while recording), and the longest
// length a note without a known end is given.
inline constexpr uint64_t kTrackBytesPerMs = 32;
inline constexpr uint64_t kTrackLengthSlack = 60'000;
inline constexpr uint64_t kTrackLengthUnknown = 12ull * 3'600'000;

// The most bytes a track of this note can hold: its header and the note's length with the margin.
// The length is start to end; for a note without a later end (a recording that ended without its
// stop), start to the track file's last write (Unix milliseconds), at most kTrackLengthUnknown.
uint64_t track_byte_limit(const Note& note, uint64_t last_write_ms);

// The samples of a track file, read up to max_bytes (what lies beyond is not the call's). Only a
// regular file is read (a link is followed to its file); a device or a pipe there is "not a WAV
// file", as is a file shorter than 44 bytes or not beginning "RIFF"; a folder is the system's text.
std::expected<std::vector<float>, std::string> read_track_samples(const std::filesystem::path& path,
                                                                  uint64_t max_bytes = UINT64_MAX);

// A track as written by the recording (44-byte header, then 16 kHz mono 16-bit PCM), transcribed.
// A missing file is an empty track. Errors: the system's text, read_track_samples's refusals, or
// the translated download hint when no speech model can be loaded.
std::expected<TrackTranscript, std::string> read_wav_16k(const std::filesystem::path& path,
                                                         uint64_t max_bytes = UINT64_MAX);

// The speaker turns of 16 kHz samples, in start order; none for less than 2 s, without the
// diarizer set (or with a damaged one), or when the library gives nothing. A diarizer is made for
// the call and freed at its end.
std::vector<DiarizationSegment> diarize_track(std::span<const float> samples);
// The same for a track handed over: its memory goes back to the system as soon as the diarizer has
// read the samples for the last time, before it compares the voices (for an hour of call that
// comparison needs about as much memory again), so the two are never held at once.
std::vector<DiarizationSegment> diarize_owned_track(std::vector<float> samples);

// One run for the note, on the calling thread. Returns at once when no NoteTaker is registered or
// the note is not in it (a page's id never reaches the disk otherwise), or when the note is
// already being processed.
void process_meeting(const ManagedStates& states, const std::string& id);
void process_meeting(const std::shared_ptr<NoteTaker>& taker, const std::shared_ptr<FlowState>& flow,
                     const std::string& id);
// The same on a worker thread of its own (unnamed, detached); false when it could not be started.
bool start_meeting_processing(const ManagedStates& states, const std::string& id);
// Processing and summary threads still running (tests wait for 0 before they tear down).
size_t meeting_workers_running();

// What the threads share: counted while they run.
struct MeetingWorkerCount {
  MeetingWorkerCount();
  ~MeetingWorkerCount();
  MeetingWorkerCount(const MeetingWorkerCount&) = delete;
  MeetingWorkerCount& operator=(const MeetingWorkerCount&) = delete;
};
