#pragma once
// The one speech recognizer of the process (the "parakeet-tdt-0.6b-v3-int8" set through
// sherpa-onnx), shared by dictation, meeting notes and the wake-phrase listener. It loads on first
// use or on a preload, and an idle thread frees it after ten minutes without use unless a
// transcription holds it or the listener runs. transcribe() turns 16 kHz mono samples of any length
// into text and timed words, cutting long input at quiet points into pieces of at most 28 s.
//
// Before the first load every model file's SHA-256 is checked against the model table (a marker
// keeps that to once per file version): a damaged file of the right size would otherwise abort or
// end the whole program inside the library. Such a set is logged as "Parakeet could not be loaded".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/foundation/json.h"

// What decodes one piece of audio: the library's result JSON for 16 kHz mono samples, or nothing.
// Several threads decode through one decoder at the same time.
class SpeechDecoder {
 public:
  virtual ~SpeechDecoder() = default;
  virtual std::optional<std::string> decode(std::span<const float> samples) const = 0;
};

// A shared handle; the decoder is freed when the last holder lets go.
using Recognizer = std::shared_ptr<const SpeechDecoder>;

struct TranscriptWord {
  std::string text;
  double start = 0;  // seconds from the first sample given to transcribe()
  double end = 0;
};

struct Transcript {
  std::string text;
  std::vector<TranscriptWord> words;
};

// The loaded recognizer, loading it first when the model files are present; nothing when they
// are not or the load failed.
std::optional<Recognizer> load_recognizer();
// Marks the recognizer as used now (the idle thread counts from here).
void touch_recognizer();
// Starts a load on a background thread when the files are present and nothing is loaded;
// `reason` ("dictation", "notes", "« OK Nubix »") goes into the log.
void preload_recognizer(const std::string& reason);
// Empties the slot; a running transcription keeps its reference and finishes.
void unload_recognizer();
// Nothing only when load_recognizer() gives nothing; an empty transcript for empty input.
std::optional<Transcript> transcribe(std::span<const float> samples);
// Decoder threads: the processor count, at most 4; 2 when it is unknown.
int recognizer_threads();

// --- The parts below are the pieces of the above, open for tests and benchmarks. ---

inline constexpr size_t kSegmentMax = 448'000;  // 28 s at 16 kHz
inline constexpr size_t kSegmentMin = 4'000;    // shorter pieces are skipped

// [first, end) sample ranges transcribe() decodes one by one (before the short-piece skip).
std::vector<std::pair<size_t, size_t>> segment_bounds(std::span<const float> samples);
// transcribe() over a given decoder.
Transcript transcribe_with(const SpeechDecoder& decoder, std::span<const float> samples);
// The words of one decoded piece: `offset` is its start, `end` its end, in seconds of the whole.
std::vector<TranscriptWord> segment_words(const Json& result, double offset, double end);
// "1.5s", "42.25ms", "12µs", "100ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// One pass of the idle thread (which runs it once a minute): frees the recognizer when it has
// been unused for ten minutes, nobody else holds it and the listener does not run.
void recognizer_idle_tick();
// The clock the last-use time and the idle check read (tests move it forward).
void set_recognizer_clock(std::function<std::chrono::steady_clock::time_point()> now);
// Whether the wake-phrase listener runs (installed by the listener; false until then).
void set_voice_listener_query(std::function<bool()> running);
