/*
 * Turns the recorded tracks of a call into a note with speakers and lines.
 * start_meeting_processing runs process_meeting on a detached thread; that claims the id in the
 * working list, has transcribe_tracks do the slow work on a copy of the note, then puts the result
 * or the error into the listed note. transcribe_tracks takes the microphone track first, then the
 * system track, and diarizes at most one of them. The audio files are removed only after the
 * finished note has been saved.
 */
#include "app/notes/processing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "app/flow/pill.h"
#include "app/flow/state.h"
#include "app/foundation/log.h"
#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/notes/recording.h"
#include "app/notes/summary.h"
#include "app/speech/models.h"
#include "app/speech/sherpa_onnx_c.h"
#include "platform/memory_trim.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kReadyNoticeTime = std::chrono::seconds(12);
constexpr size_t kReadChunk = 1 << 20;

// A static inside a function is set up at its first use, so the counter is ready whichever code
// asks first.
std::atomic<size_t>& workers() {
  static std::atomic<size_t> count{0};
  return count;
}

}  // namespace

std::expected<std::vector<float>, std::string> read_track_samples(const fs::path& path, uint64_t max_bytes) {
  // Not blocking on the open: a pipe or a device in the track's place is refused, not waited for.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Asks about the open descriptor and not the path, so the file checked is the very file read
  // below.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a WAV file");
  // Used for the reservation alone; the loop below decides how much is really read. The test on
  // the next lines keeps the unsigned subtraction from wrapping for a file shorter than its
  // header.
  const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max_bytes);
  std::vector<float> samples;
  if (size > kWavHeaderBytes) samples.reserve(static_cast<size_t>((size - kWavHeaderBytes) / 2));

  std::vector<uint8_t> chunk(kReadChunk);
  uint8_t header[kWavHeaderBytes];
  size_t header_bytes = 0;
  bool odd = false;  // a byte left over from the previous piece
  uint8_t low = 0;
  // A file still growing, or longer than the call could have recorded, is read up to the bound.
  for (uint64_t left = max_bytes; left > 0;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), left)));
    if (got < 0) {
      // A signal interrupted the read before any byte came, so the same read is tried again with
      // `left` unchanged.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (got == 0) break;
    left -= static_cast<uint64_t>(got);
    // Carries on from the header into the samples of the same piece. header_bytes outlives the
    // piece, so a header split over two reads is still put together.
    size_t i = 0;
    while (header_bytes < kWavHeaderBytes && i < static_cast<size_t>(got)) header[header_bytes++] = chunk[i++];
    for (; i < static_cast<size_t>(got); ++i) {
      // A read may end in the middle of a two-byte sample, so the first byte waits in `low` for
      // the next piece. A single byte left at the end of the file is dropped.
      if (!odd) {
        low = chunk[i];
        odd = true;
        continue;
      }
      // The low byte comes first: 0x00 then 0x80 make 0x8000, which is -32768 as int16_t and
      // becomes -1.0. The largest value, 32767, ends just below 1.0.
      const auto value = static_cast<int16_t>(static_cast<uint16_t>(low | (chunk[i] << 8)));
      samples.push_back(static_cast<float>(value) / 32768.0f);
      odd = false;
    }
  }
  // A file with a whole header and no sound passes and gives an empty list. Apart from "RIFF"
  // nothing in the header is looked at, so the lengths it states play no part.
  if (header_bytes < kWavHeaderBytes || std::memcmp(header, "RIFF", 4) != 0) return std::unexpected("not a WAV file");
  return samples;
}

// Bounds the bytes read by how long the call lasted. A start of 1000 and an end of 61000 give
// 60000 ms, to which the slack is added before turning it into bytes. With neither a later end nor
// a later last write, the header and the slack alone remain.
uint64_t track_byte_limit(const Note& note, uint64_t last_write_ms) {
  uint64_t length_ms = 0;
  if (note.end && *note.end > note.start)
    length_ms = *note.end - note.start;
  else if (last_write_ms > note.start)
    length_ms = last_write_ms - note.start;  // a recording that ended without its stop
  // The cap comes before the sum and the product, so a far-off end time cannot swell the bound.
  return kWavHeaderBytes + (std::min(length_ms, kTrackLengthUnknown) + kTrackLengthSlack) * kTrackBytesPerMs;
}

namespace {

// Under the notes lock, changes the note (when it is still there) and copies it.
std::optional<Note> change_and_copy(NoteTaker& taker, const std::string& id, const std::function<void(Note&)>& change) {
  // Unlike change_note this neither saves nor announces: process_meeting has to see the save's
  // result before it may delete the audio.
  std::lock_guard lock(taker.notes_mutex);
  for (Note& n : taker.notes) {
    if (n.id != id) continue;
    change(n);
    return n;
  }
  return std::nullopt;
}

bool summary_wanted(const std::shared_ptr<FlowState>& flow) {
  // Without a FlowState the engine counts as claude, so the stored key alone decides. The lock
  // ends with the inner block and is not held while the key is looked up.
  bool claude = true;
  if (flow) {
    std::lock_guard lock(flow->mutex);
    claude = flow->data.prefs.summaryEngine == SummaryEngine::claude;
  }
  return claude && api_secret("anthropic-api-key").has_value();
}

std::vector<std::string> distinct_labels(const std::vector<DiarizationSegment>& segments) {
  std::vector<std::string> labels;
  for (const auto& s : segments)
    if (std::find(labels.begin(), labels.end(), s.label) == labels.end()) labels.push_back(s.label);
  return labels;
}

// When the file was last written, in Unix milliseconds; 0 when that cannot be told.
uint64_t last_write_ms(const fs::path& path) {
  struct stat st{};
  // A time before 1970 would turn into a huge number in the unsigned cast, so it counts as
  // unknown.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// An hour of call is about 230 MB of samples per track, so only one track's samples are held at a
// time: the microphone's go once its words are in, before the system track is read; the system's
// are diarized while still held and go before the microphone is looked at again. When the
// microphone is the track to diarize, its samples are read from the file a second time.
std::expected<SpeakersAndLines, std::string> transcribe_tracks(const Note& note) {
  const std::string& id = note.id;
  const fs::path folder = note_dir(id);
  const fs::path mic_path = folder / "mic.wav";
  std::error_code ec;
  const auto mic_status = fs::status(mic_path, ec);
  // The microphone track has to exist. A missing system track is no error, as read_wav_16k answers
  // it with an empty transcript.
  if (ec || !fs::exists(mic_status)) return std::unexpected(translate("The recording of this call is gone."));
  const std::string me_name = translate("Me");

  std::vector<TranscriptWord> mic_words;
  {
    auto mic = read_wav_16k(mic_path, track_byte_limit(note, last_write_ms(mic_path)));
    if (!mic) return std::unexpected(mic.error());
    mic_words = std::move(mic->words);
  }
  std::vector<TranscriptWord> system_words;
  std::vector<DiarizationSegment> system_segments;
  {
    auto system = read_wav_16k(folder / "system.wav", track_byte_limit(note, last_write_ms(folder / "system.wav")));
    if (!system) return std::unexpected(system.error());
    system_words = std::move(system->words);
    // The words are moved out first because this call takes the samples away. Below the threshold
    // the diarizer is not run on this track.
    if (system_words.size() >= kSystemWordsToDiarize) system_segments = diarize_owned_track(std::move(system->samples));
  }

  // Taken even when the diarizer found nothing; the segments are then empty.
  if (system_words.size() >= kSystemWordsToDiarize)
    return build_speakers_and_lines(mic_words, system_words, system_segments, me_name);
  if (mic_words.size() < kRoomWordsToDiarize) return build_speakers_and_lines(mic_words, system_words, {}, me_name);
  std::vector<DiarizationSegment> segments;
  // A failed second read is logged and not returned: `segments` stays empty, and the words already
  // found still make a note.
  if (auto samples = read_track_samples(mic_path, track_byte_limit(note, last_write_ms(mic_path)))) {
    segments = diarize_owned_track(std::move(*samples));
  } else {
    app_log("notes: the microphone track could not be read again for the diarizer: " + samples.error());
  }
  // No label or a single one means one voice at the microphone, so its words all go under me_name.
  // The system track's few words go into neither this result nor the next.
  if (distinct_labels(segments).size() < 2) return build_speakers_and_lines(mic_words, {}, {}, me_name);
  return build_room_speakers_and_lines(mic_words, segments);
}

}  // namespace

// The constructor and destructor form a pair, so the count falls again however the owning worker
// ends.
MeetingWorkerCount::MeetingWorkerCount() { workers().fetch_add(1); }
MeetingWorkerCount::~MeetingWorkerCount() { workers().fetch_sub(1); }
size_t meeting_workers_running() { return workers().load(); }

std::expected<TrackTranscript, std::string> read_wav_16k(const fs::path& path, uint64_t max_bytes) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A missing track is a success with no words and no samples, which lets a call with the
  // microphone track alone go through.
  if (ec || !fs::exists(status)) return TrackTranscript{};
  auto samples = read_track_samples(path, max_bytes);
  if (!samples) return std::unexpected(samples.error());
  auto transcript = transcribe(*samples);
  if (!transcript)
    return std::unexpected(translate("Download the voice model first, in Nubix \u2192 Settings \u2192 Recognition."));
  // The samples travel with the words so that the caller can diarize them without reading the file
  // again.
  return TrackTranscript{std::move(transcript->words), std::move(*samples)};
}

namespace {

// The diarizer reads the samples while it finds the turns and computes one voice print per turn;
// after the last print it only compares prints, so the samples' memory can go back then.
int32_t let_go_once_read(int32_t processed, int32_t total, void* arg) {
  // `arg` is the address of `unread` in diarize. The span is emptied after the release, so another
  // call with processed equal to total does not give the pages back twice.
  auto* unread = static_cast<std::span<const float>*>(arg);
  if (processed >= total && !unread->empty()) {
    platform::release_buffer_pages(unread->data(), unread->size_bytes());
    *unread = {};
  }
  return 0;
}

std::vector<DiarizationSegment> diarize(std::span<const float> samples, bool let_go) {
  const ModelSet set = model_set(kDiarizerSet);
  // Missing models or a short track give no segments and no error: the note then goes without
  // separate voices.
  if (!models_present(set) || samples.size() < kDiarizeMinSamples) return {};
  // A damaged model file of the right size would end the whole program inside the library.
  if (auto checked = verify_model_digests(set); !checked) {
    app_log("diarizer could not be loaded");
    app_log("notes: diarizer: " + checked.error());
    return {};
  }
  // The config stores bare pointers into these strings, so they must outlive the call that creates
  // the diarizer.
  const std::string segmentation = model_file_path(kDiarizerSet, "segmentation.int8.onnx");
  const std::string embedding = model_file_path(kDiarizerSet, "embedding.onnx");
  SherpaOnnxOfflineSpeakerDiarizationConfig config{};
  config.segmentation.pyannote.model = segmentation.c_str();
  config.segmentation.pyannote.window_shift_ratio = 0.1f;
  config.segmentation.num_threads = recognizer_threads();
  config.segmentation.debug = 0;
  config.segmentation.provider = "cpu";
  config.embedding.model = embedding.c_str();
  config.embedding.num_threads = recognizer_threads();
  config.embedding.debug = 0;
  config.embedding.provider = "cpu";
  // -1 leaves the number of speakers open, and the threshold then decides which voice prints
  // belong together; a higher one merges more and finds fewer speakers.
  config.clustering.num_clusters = -1;
  config.clustering.threshold = 0.7f;
  config.clustering.compute_confidence = 0;
  // In seconds: turns shorter than 0.3 are dropped, and pauses shorter than 0.5 do not split a
  // turn.
  config.min_duration_on = 0.3f;
  config.min_duration_off = 0.5f;

  const SherpaOnnxOfflineSpeakerDiarization* diarizer = nullptr;
  // An exception that got past here would leave the detached worker thread's function and end the
  // whole program.
  try {
    diarizer = SherpaOnnxCreateOfflineSpeakerDiarization(&config);
  } catch (const std::exception& e) {
    app_log("notes: diarizer: " + std::string(e.what()));
    diarizer = nullptr;
  }
  if (!diarizer) {
    app_log("diarizer could not be loaded");
    return {};
  }
  // Destroys the diarizer on each way out below, including the early return when there is no
  // result.
  struct Owned {
    const SherpaOnnxOfflineSpeakerDiarization* d;
    ~Owned() { SherpaOnnxDestroyOfflineSpeakerDiarization(d); }
  } owned{diarizer};

  // The library counts samples in an int32_t. At 16 kHz its largest value is about 37 hours; sound
  // beyond that is left out.
  const auto count = static_cast<int32_t>(std::min<size_t>(samples.size(), std::numeric_limits<int32_t>::max()));
  const SherpaOnnxOfflineSpeakerDiarizationResult* result = nullptr;
  // A second span over the same samples, for the callback to empty.
  std::span<const float> unread = samples;
  try {
    result = let_go ? SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(diarizer, samples.data(), count,
                                                                             &let_go_once_read, &unread)
                    : SherpaOnnxOfflineSpeakerDiarizationProcess(diarizer, samples.data(), count);
  } catch (const std::exception& e) {
    app_log("notes: diarizer: " + std::string(e.what()));
    result = nullptr;
  }
  if (!result) return {};
  std::vector<DiarizationSegment> segments;
  const int32_t n = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result);
  if (n > 0) {
    const SherpaOnnxOfflineSpeakerDiarizationSegment* sorted = SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result);
    if (sorted) {
      segments.reserve(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i)
        segments.push_back(DiarizationSegment{std::to_string(sorted[i].speaker), sorted[i].start, sorted[i].end});
      // The sorted list is an allocation of its own: it is freed here, and the result it came from
      // separately below.
      SherpaOnnxOfflineSpeakerDiarizationDestroySegment(sorted);
    }
  }
  SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
  return segments;
}

}  // namespace

// The caller still owns and may read the samples, so their pages must not be given back.
std::vector<DiarizationSegment> diarize_track(std::span<const float> samples) { return diarize(samples, false); }

// Takes the vector by value: this call owns it, so its contents may be discarded while the
// diarizer is still running. Callers move their samples in and must not count on them afterwards.
std::vector<DiarizationSegment> diarize_owned_track(std::vector<float> samples) { return diarize(samples, true); }

void process_meeting(const ManagedStates& states, const std::string& id) {
  process_meeting(note_taker(states), states.get<FlowState>("flow"), id);
}

void process_meeting(const std::shared_ptr<NoteTaker>& taker, const std::shared_ptr<FlowState>& flow,
                     const std::string& id) {
  if (!taker) return;
  // Only a note the program knows: the id names the folder whose audio is read and deleted.
  const auto known = find_note(*taker, id);
  if (!known) return;
  {
    // Looking and adding under one lock makes the list a claim: of two calls for the same id, the
    // second finds it and returns.
    std::lock_guard lock(taker->working_mutex);
    if (std::find(taker->working.begin(), taker->working.end(), id) != taker->working.end()) return;
    taker->working.push_back(id);
  }
  emit_notes_changed(id);

  // Works on the copy with no lock held, so the list stays usable meanwhile. The note may be
  // edited or deleted in that time, which is why it is looked up again by id afterwards.
  auto built = transcribe_tracks(*known);
  if (built) {
    // Counted now because the lines are moved into the note below.
    const size_t lines = built->lines.size();
    auto copy = change_and_copy(*taker, id, [&](Note& n) {
      // Only the fields set here are touched, so a title edited while the transcript was being
      // made is kept.
      n.speakers = std::move(built->speakers);
      n.lines = std::move(built->lines);
      n.status = NoteStatus::ready;
      n.error.reset();
    });
    // The audio goes only once the ready note is on disk: a note still "processing" there is taken
    // up again at the next start, and needs its tracks then.
    if (copy && save_note(*copy)) {
      emit_notes_changed(id);
      std::error_code ignored;
      fs::remove(note_dir(id) / "mic.wav", ignored);
      fs::remove(note_dir(id) / "system.wav", ignored);
    } else if (copy) {
      emit_notes_changed(id);
    }
    app_log("notes: transcript of " + std::to_string(lines) + " lines");
  } else {
    app_log("notes: transcript failed: " + built.error());
    // The tracks are not removed on this path. If the note is gone by now, nothing is saved or
    // announced.
    if (auto copy = change_and_copy(*taker, id, [&](Note& n) {
          n.status = NoteStatus::failed;
          n.error = built.error();
        })) {
      (void)save_note(*copy);
      emit_notes_changed(id);
    }
  }
  {
    std::lock_guard lock(taker->working_mutex);
    std::erase(taker->working, id);
  }

  // Still tells success from failure here, although its contents have been moved out.
  if (built) {
    if (summary_wanted(flow)) summarize_meeting(taker, id);
    // Looked up again, as the title may have changed since `known` was copied; for a note deleted
    // meanwhile the notice has an empty title.
    const auto note = find_note(*taker, id);
    show_pill_notice("check", "#34D399", translate("Notes ready: {0}", {{"0", note ? note->title : ""}}),
                     PillButton{translate("See"), "openNotes"}, kReadyNoticeTime);
  }
  emit_notes_changed(id);
}

bool start_meeting_processing(const ManagedStates& states, const std::string& id) {
  // Both shared pointers are fetched here and moved into the thread, which may outlive the
  // caller's `states`, so no reference to it is captured.
  auto taker = note_taker(states);
  auto flow = states.get<FlowState>("flow");
  try {
    // The count is made before the thread starts, so meeting_workers_running includes the worker
    // at once. It goes with the lambda, when the work ends or when no thread could be made.
    std::thread([taker = std::move(taker), flow = std::move(flow), id, count = std::make_shared<MeetingWorkerCount>()] {
      process_meeting(taker, flow, id);
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot give a thread. The note's status is left as it
    // was, and false tells the caller that no work is under way.
    app_log("notes: the processing could not be started: " + std::string(e.what()));
    return false;
  }
  return true;
}
