/*
 * Records a call as two WAV tracks and takes its note from "recording" to "processing". A start
 * claims the taker's starting flag, creates the folder, tracks and captures, lists and saves the
 * note, and only then puts the recording into the taker's slot. Each captured block passes through
 * the sink into append_track_samples under the track's mutex, which feeds the file buffer and the
 * live list together. The stop and the exit both take the recording out of that slot and close it
 * the same way; only the stop goes on to the processing.
 */
#include "app/notes/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "app/flow/os_windows.h"
#include "app/flow/pill.h"
#include "app/flow/state.h"
#include "app/foundation/log.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "app/notes/live.h"
#include "app/notes/note.h"
#include "app/notes/processing.h"
#include "app/speech/models.h"
#include "app/speech/recognizer.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// WAV sizes are 32-bit fields, so sizes and frame counts stick at this value instead of wrapping
// to a small one.
constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Low byte first, as WAV requires, whatever the machine's own order: 16000 (0x3E80) becomes 80 3E
// 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

bool write_bytes(int fd, const uint8_t* data, size_t size) {
  return platform::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size)).has_value();
}

// Writes the buffer out; on failure the buffered bytes are dropped.
bool flush(WavWriter& w) {
  const bool ok = w.buffer.empty() || write_bytes(w.fd, w.buffer.data(), w.buffer.size());
  w.buffer.clear();
  return ok;
}

// The one running recording is taken out of the slot by whoever stops it first.
std::shared_ptr<ActiveRecording> take_recording(NoteTaker& taker) {
  std::lock_guard lock(taker.recording_mutex);
  // Emptying the slot under the lock means a stop and an exit at the same moment can't both close
  // the tracks: the later one gets null and returns.
  return std::exchange(taker.recording, nullptr);
}

// What the stop and the exit share: captures stopped before the tracks are closed, so each file
// holds every block its capture delivered; then the note is "processing".
void close_recording(NoteTaker& taker, ActiveRecording& rec) {
  rec.live_stop->store(true);
  stop_capture(rec.mic);
  if (rec.system) stop_capture(*rec.system);
  for (const auto& track : {rec.mic_track, rec.system_track}) {
    if (!track) continue;
    // The captures are stopped, but the live transcription shares the track and may still be
    // taking samples.
    std::lock_guard lock(track->mutex);
    finalize_wav(*track);
  }
  change_note(taker, rec.note_id, [](Note& n) {
    n.end = now_millis();
    n.status = NoteStatus::processing;
  });
}

std::optional<std::string> recording_app() {
  auto app = foreground_app();
  if (!app || is_shell_process(app->id)) return std::nullopt;
  return app->name;
}

// Empty when there is no flow state or no choice was made; the start then uses the default
// microphone.
std::string mic_preference(const ManagedStates& states) {
  auto flow = states.get<FlowState>("flow");
  if (!flow) return {};
  std::lock_guard lock(flow->mutex);
  return flow->data.prefs.mic;
}

}  // namespace

// The source is left with -1, so its destructor can't close the descriptor that now belongs to
// this writer.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd(std::exchange(other.fd, -1)), buffer(std::move(other.buffer)), frames(other.frames) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    buffer = std::move(other.buffer);
    frames = other.frames;
  }
  return *this;
}

WavWriter::~WavWriter() {
  if (fd >= 0) ::close(fd);
}

std::vector<uint8_t> wav_header(uint32_t data_bytes) {
  std::vector<uint8_t> h;
  h.reserve(kWavHeaderBytes);
  put_tag(h, "RIFF");
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 bytes of header plus the
  // data. One second of sound, 32,000 bytes, gives 32,036.
  put_u32(h, data_bytes > kMaxU32 - 36 ? kMaxU32 : data_bytes + 36);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_u32(h, 16);
  put_u16(h, 1);
  put_u16(h, 1);
  put_u32(h, 16000);
  // Bytes per second: 16,000 samples of 2 bytes.
  put_u32(h, 32000);
  put_u16(h, 2);
  put_u16(h, 16);
  put_tag(h, "data");
  put_u32(h, data_bytes);
  return h;
}

int16_t wav_sample(float sample) {
  // NaN would pass through the clamp, and converting it to an integer is undefined.
  if (std::isnan(sample)) return 0;
  // 0.5 gives 16383.5 and is stored as 16383; -1 gives -32767, so -32768 is not produced.
  const double scaled = std::clamp(static_cast<double>(sample), -1.0, 1.0) * 32767.0;
  return static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

std::expected<std::shared_ptr<TrackRecorder>, std::string> create_wav_writer(const fs::path& path) {
  // A recording is the user's alone; a link in its place is never written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto track = std::make_shared<TrackRecorder>();
  WavWriter writer;
  writer.fd = fd;
  writer.buffer.reserve(kWavBufferBytes);
  // The sizes stay zero while recording; finalize_wav writes the real ones over these 44 bytes.
  writer.buffer = wav_header(0);
  track->writer = std::move(writer);
  return track;
}

void append_track_samples(TrackRecorder& track, std::span<const float> samples) {
  if (track.writer) {
    WavWriter& w = *track.writer;
    bool ok = true;
    for (float s : samples) {
      const auto v = static_cast<uint16_t>(wav_sample(s));
      w.buffer.push_back(static_cast<uint8_t>(v));
      w.buffer.push_back(static_cast<uint8_t>(v >> 8));
      // Tested after both bytes, so a sample is never split between writes. The header takes 44
      // bytes of the first buffer, which fills after 4,074 samples; later ones take 4,096, or 256
      // ms.
      if (w.buffer.size() >= kWavBufferBytes && !flush(w)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      const uint64_t frames = uint64_t{w.frames} + samples.size();
      w.frames = frames > kMaxU32 ? kMaxU32 : static_cast<uint32_t>(frames);
    }
  }
  // Runs with or without a writer, and after a failed write too. Live and total grow by the same
  // count while pos stays, which keeps pos + live.size() == total.
  track.live.insert(track.live.end(), samples.begin(), samples.end());
  track.total += samples.size();
}

void finalize_wav(TrackRecorder& track) {
  if (!track.writer) return;
  WavWriter w = std::move(*track.writer);
  // A moved-from optional still holds a value; the reset is what makes later appends skip the file
  // and a second call return at once. The local writer closes the descriptor on every way out.
  track.writer.reset();
  if (!flush(w)) return;
  const uint64_t data = uint64_t{w.frames} * 2;
  const auto header = wav_header(data > kMaxU32 ? kMaxU32 : static_cast<uint32_t>(data));
  if (::lseek(w.fd, 0, SEEK_SET) != 0) return;
  (void)write_bytes(w.fd, header.data(), header.size());
}

// The sink owns a share of the track, so the track lives as long as the capture can still call it.
AudioSink track_audio_callback(std::shared_ptr<TrackRecorder> track) {
  return [track = std::move(track)](std::span<const float> block) {
    if (block.empty()) return;
    std::lock_guard lock(track->mutex);
    append_track_samples(*track, block);
  };
}

std::string start_local_text(uint64_t millis) {
  const auto secs = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  if (!localtime_r(&secs, &local)) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string call_title(std::string_view start_local) {
  // Cuts the leading "YYYY-": "2025-03-07 14:05" becomes "03-07 14:05". An empty start gives an
  // empty time.
  const std::string when(start_local.size() > 5 ? start_local.substr(5) : std::string_view());
  return translate("Call · {0}", {{"0", when}});
}

std::expected<std::string, std::string> start_meeting_recording(const ManagedStates& states) {
  auto taker = note_taker(states);
  if (!taker) return std::unexpected("not ready");
  {
    std::lock_guard lock(taker->recording_mutex);
    if (taker->recording) return std::unexpected("already recording");
  }
  if (taker->starting.exchange(true)) return std::unexpected("already recording");
  // Declared only after the flag was won, so a refused start can't clear the flag of the one under
  // way; every later return clears it.
  struct ClearStarting {
    std::atomic<bool>& flag;
    ~ClearStarting() { flag.store(false); }
  } clear_starting{taker->starting};

  if (!models_present(model_set(kRecognizerSet))) return std::unexpected("models");

  Note note;
  note.start = now_millis();
  note.startLocal = start_local_text(note.start);
  note.id = new_unique_id();
  note.title = call_title(note.startLocal);
  note.app = recording_app();
  note.status = NoteStatus::recording;

  const fs::path folder = note_dir(note.id);
  std::error_code ec = make_notes_folder(folder);
  if (ec) return std::unexpected(ec.message());

  auto mic_track = create_wav_writer(folder / "mic.wav");
  if (!mic_track) return std::unexpected(mic_track.error());
  auto rec = std::make_shared<ActiveRecording>();
  rec->note_id = note.id;
  rec->mic_track = *mic_track;

  const std::string mic = mic_preference(states);
  auto mic_capture = start_capture(mic.empty() ? CaptureSource::microphone() : CaptureSource::named(mic),
                                   track_audio_callback(rec->mic_track));
  // The microphone is required. The note is neither listed nor saved yet, so removing the folder
  // undoes the start.
  if (!mic_capture) {
    app_log("notes: microphone: " + mic_capture.error());
    rec.reset();
    fs::remove_all(folder, ec);
    return std::unexpected(translate("Nubix can't hear you: the microphone is not allowed or not available."));
  }
  rec->mic = std::move(*mic_capture);

  // The system sound is optional: without it the recording goes on with the microphone alone.
  if (auto system_track = create_wav_writer(folder / "system.wav")) {
    auto system_capture = start_capture(CaptureSource::system_sound(), track_audio_callback(*system_track));
    if (system_capture) {
      rec->system = std::move(*system_capture);
      rec->system_track = *system_track;
    } else {
      app_log("notes: system sound unavailable: " + system_capture.error());
      system_track->reset();
      // Processing treats a missing file as an empty track.
      fs::remove(folder / "system.wav", ec);
    }
  }

  {
    // Listed before the recording enters the slot, because a stop may take it from there at once
    // and change the note by its id.
    std::lock_guard lock(taker->notes_mutex);
    taker->notes.insert(taker->notes.begin(), note);
  }
  (void)save_note(note);
  {
    std::lock_guard lock(taker->recording_mutex);
    taker->recording = rec;
  }
  preload_recognizer("notes");
  // Not fatal: the tracks are still recorded, and the processing transcribes them whole after the
  // stop.
  if (!start_live_transcription(taker, note.id, rec->live_stop, rec->mic_track, rec->system_track))
    app_log("notes: the live transcript could not be started");
  update_pill([&](PillState& s) { s.noteStartedAt = note.start; });
  emit_notes_changed(note.id);
  app_log("notes: recording");
  return note.id;
}

std::expected<std::string, std::string> notes_start_task(const ManagedStates& states) {
  auto id = start_meeting_recording(states);
  if (!id && id.error() == "models")
    return std::unexpected(translate("Download the voice model first, in Nubix → Settings → Recognition."));
  return id;
}

void stop_meeting_recording(const ManagedStates& states) {
  auto taker = note_taker(states);
  if (!taker) return;
  auto rec = take_recording(*taker);
  if (!rec) return;
  close_recording(*taker, *rec);
  update_pill([](PillState& s) { s.noteStartedAt.reset(); });
  // Comes after close_recording because the processing reads the track files, which need their
  // last samples and final sizes.
  start_meeting_processing(states, rec->note_id);
}

void finish_recording_at_exit(const ManagedStates& states) {
  auto taker = note_taker(states);
  if (!taker) return;
  auto rec = take_recording(*taker);
  if (!rec) return;
  close_recording(*taker, *rec);
}
