#pragma once
// A meeting recording: the microphone ("me") and the sound the computer plays ("others", the
// default output's monitor) captured at once, each into its own 16 kHz mono 16-bit WAV track in the
// note's folder and into a live list that the live transcription takes from. Stopping closes the
// tracks, marks the note "processing" and hands it to the processing after the stop.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/managed_states.h"
#include "app/speech/audio.h"

// One open track file behind an 8,192-byte write buffer.
struct WavWriter {
  int fd = -1;
  std::vector<uint8_t> buffer;
  uint32_t frames = 0;  // samples written, saturating

  WavWriter() = default;
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();  // closes without flushing
};

// One track, shared by its capture sink, the live transcription and the stop; every field behind
// `mutex`. Invariant: pos + live.size() == total.
struct TrackRecorder {
  std::mutex mutex;
  std::vector<float> live;         // samples not yet taken by the live transcription, unclipped
  std::optional<WavWriter> writer;  // present until finalize_wav
  uint64_t pos = 0;                 // index of live's first sample since the recording start
  uint64_t total = 0;               // samples appended since the start
};

inline constexpr size_t kWavHeaderBytes = 44;
inline constexpr size_t kWavBufferBytes = 8192;

// The 44-byte header of a 16 kHz mono 16-bit PCM file with `data_bytes` of samples.
std::vector<uint8_t> wav_header(uint32_t data_bytes);
// One sample as written: clipped to [-1, 1], times 32767, truncated toward zero (NaN gives 0).
int16_t wav_sample(float sample);

// Creates or truncates the file, puts the header into the buffer (not yet on disk) and returns a
// track with its writer; or the file system's error text.
std::expected<std::shared_ptr<TrackRecorder>, std::string> create_wav_writer(const std::filesystem::path& path);
// Caller holds the track lock. Writes the samples (a failed write drops the rest of the block from
// the file, uncounted), then appends them unclipped to live and counts them.
void append_track_samples(TrackRecorder& track, std::span<const float> samples);
// Caller holds the track lock. Takes the writer out, flushes it and rewrites the header with the
// final sizes; later samples reach only live. Silent on failure.
void finalize_wav(TrackRecorder& track);
// The capture sink of one track: appends each 16 kHz block under the track lock.
AudioSink track_audio_callback(std::shared_ptr<TrackRecorder> track);

struct ActiveRecording {
  std::string note_id;
  AudioCapture mic;
  std::optional<AudioCapture> system;
  std::shared_ptr<TrackRecorder> mic_track;
  std::shared_ptr<TrackRecorder> system_track;  // present exactly when `system` is
  std::shared_ptr<std::atomic<bool>> live_stop = std::make_shared<std::atomic<bool>>(false);
};

// Local time of a Unix-milliseconds instant as "YYYY-MM-DD HH:MM".
std::string start_local_text(uint64_t millis);
// The first title of a call: translated "Call · {0}" with "MM-DD HH:MM" of the start.
std::string call_title(std::string_view start_local);

// Starts a recording: the new note's id, or "not ready", "already recording", "models", a file
// system error text or the translated "Nubix can't hear you: …" when the microphone fails.
std::expected<std::string, std::string> start_meeting_recording(const ManagedStates& states);
// notes_start's body: as above with "models" replaced by the translated download hint.
std::expected<std::string, std::string> notes_start_task(const ManagedStates& states);
// Ends the running recording (nothing without one): tracks closed, note "processing", pill cleared.
void stop_meeting_recording(const ManagedStates& states);
// The exit handler's part: as the stop, but the pill is left alone and nothing further starts;
// the next start-up takes the note up.
void finish_recording_at_exit(const ManagedStates& states);
