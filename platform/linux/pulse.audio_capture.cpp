/*
 * Records sound through PulseAudio and tells which input devices exist. Each public function works
 * over a PulseConnection of its own and turns the server's asynchronous replies into plain return
 * values: a request goes out, the caller waits on the main loop, and a callback on the loop thread
 * stores the reply and signals. pick_audio_device yields the source name, rate and channel count
 * that open_audio_input takes to open a stream. From then on on_read hands float samples to the
 * caller's block callback on the loop thread until the stream is destroyed.
 */
#include <pulse/pulseaudio.h>

#include <cmath>
#include <utility>
#include <vector>

#include "platform/audio_capture.h"

namespace platform {
namespace {

// One connection to the sound server with its own main-loop thread. Every pa_* call on the
// context or its streams happens with the loop locked.
class PulseConnection {
 public:
  PulseConnection() = default;
  ~PulseConnection() {
    // The thread is stopped first, so nothing runs beside the calls below and they need no lock;
    // the loop is freed last because the context uses its API. The lock must be released before
    // this point, since stopping waits for the loop thread to end.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  std::expected<void, std::string> connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected("could not start the sound server connection");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Nubix");
    if (!context_) return std::unexpected("could not start the sound server connection");
    pa_context_set_state_callback(context_, &PulseConnection::on_state, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(pa_strerror(pa_context_errno(context_)));
    // Locked before the thread starts, so no state change can slip in between reading the state
    // and waiting for the next one; pa_threaded_mainloop_wait gives up the lock while it sleeps.
    Lock lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected("could not start the sound server connection");
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(pa_strerror(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  struct Lock {
    pa_threaded_mainloop* loop;
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
  };

  // Runs an operation to its end with the loop locked by the caller.
  void wait_for(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

 private:
  static void on_state(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Filled by the callbacks on the loop thread. It has to outlive the operation it is passed to,
// which holds because wait_for returns only once that operation is no longer running.
struct Query {
  pa_threaded_mainloop* loop;
  std::string default_source, default_sink;
  std::vector<std::pair<std::string, std::string>> inputs;  // name, description (monitors left out)
  std::optional<AudioDevice> device;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* q = static_cast<Query*>(data);
  if (info) {
    q->default_source = info->default_source_name ? info->default_source_name : "";
    q->default_sink = info->default_sink_name ? info->default_sink_name : "";
  }
  pa_threaded_mainloop_signal(q->loop, 0);
}

// Called with eol at 0 for each source, then once with eol nonzero for the end of the list or an
// error; only that last call wakes the waiter.
void on_source_list(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX)
    q->inputs.emplace_back(info->name ? info->name : "", info->description ? info->description : "");
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol == 0 && info) q->device = AudioDevice{info->name, info->sample_spec.rate, info->sample_spec.channels};
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

struct InputQuery {
  pa_threaded_mainloop* loop;
  std::string default_source;
  std::vector<AudioInput> inputs;
};

void on_default_source(pa_context*, const pa_server_info* info, void* data) {
  auto* q = static_cast<InputQuery*>(data);
  if (info && info->default_source_name) q->default_source = info->default_source_name;
  pa_threaded_mainloop_signal(q->loop, 0);
}

// Unlike on_source_list, this keeps the monitors of outputs in the list.
void on_any_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<InputQuery*>(data);
  if (eol == 0 && info)
    q->inputs.push_back(AudioInput{info->description ? info->description : "", info->name ? info->name : ""});
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

class PulseInputStream final : public AudioInputStream {
 public:
  explicit PulseInputStream(AudioStreamCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  ~PulseInputStream() override {
    if (stream_) {
      PulseConnection::Lock lock(connection_.loop());
      // Cleared under the lock before the disconnect, so that no callback can reach this object
      // while it is torn down. The lock ends with this block, before connection_ is destroyed and
      // stops its thread.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

  std::expected<void, std::string> open(const AudioDevice& device, uint32_t buffer_frames) {
    if (auto ok = connection_.connect(); !ok) return ok;
    PulseConnection::Lock lock(connection_.loop());
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, device.rate, static_cast<uint8_t>(device.channels)};
    stream_ = pa_stream_new(connection_.context(), "Nubix capture", &spec, nullptr);
    if (!stream_) return std::unexpected(pa_strerror(pa_context_errno(connection_.context())));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseInputStream::on_overflow, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
    if (buffer_frames > 0) {
      // A small fragment: with the server's default the first second and a half of sound is lost.
      const size_t frame = pa_frame_size(&spec);
      // Held below UINT32_MAX, which would ask for the server's default. With 48,000 frames of
      // stereo float, 8 bytes each, this gives 384,000 bytes.
      attr.maxlength = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{buffer_frames} * frame, UINT32_MAX - 1));
      // This is 20 ms of sound: at 48,000 Hz in stereo, 960 frames of 8 bytes, or 7,680 bytes.
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &spec));
      flags = PA_STREAM_ADJUST_LATENCY;
    }
    if (pa_stream_connect_record(stream_, device.source.c_str(), &attr, flags) < 0)
      return std::unexpected(pa_strerror(pa_context_errno(connection_.context())));
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(pa_strerror(pa_context_errno(connection_.context())));
      pa_threaded_mainloop_wait(connection_.loop());
    }
  }

 private:
  // The signal at the end wakes open(), which then reads the state again. A failed stream is
  // reported with false, whereas on_overflow passes true for a stream that goes on.
  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseInputStream*>(self);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED && me->callbacks_.error)
      me->callbacks_.error(pa_strerror(pa_context_errno(pa_stream_get_context(s))), false);
    pa_threaded_mainloop_signal(me->connection_.loop(), 0);
  }

  static void on_overflow(pa_stream*, void* self) {
    auto* me = static_cast<PulseInputStream*>(self);
    if (me->callbacks_.error) me->callbacks_.error("the recording buffer overflowed; sound was lost", true);
  }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseInputStream*>(self);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      // Loops until the buffer is empty, as one call may find several fragments waiting. Zero
      // bytes means nothing was peeked, so there is nothing to drop.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // The count is of samples across all channels, not of frames: 7,680 bytes give 1,920 floats,
      // or 960 stereo frames. The data is valid only until pa_stream_drop, so the callback has to
      // copy what it keeps, and a slow callback holds up the loop thread.
      if (data && me->callbacks_.block) me->callbacks_.block(static_cast<const float*>(data), bytes / sizeof(float));
      pa_stream_drop(s);  // a hole (data == nullptr) is dropped as well
    }
  }

  AudioStreamCallbacks callbacks_;
  PulseConnection connection_;
  pa_stream* stream_ = nullptr;
};

}  // namespace

std::expected<AudioDevice, std::string> pick_audio_device(AudioSourceKind kind, const std::string& name) {
  PulseConnection connection;
  if (auto ok = connection.connect(); !ok) return std::unexpected(ok.error());
  // Declared after the connection, so it is unlocked before the connection's destructor stops the
  // loop.
  PulseConnection::Lock lock(connection.loop());
  Query q{connection.loop(), {}, {}, {}, {}};
  connection.wait_for(pa_context_get_server_info(connection.context(), &on_server_info, &q));
  // The default input stands unless a branch below replaces it, so a named input whose description
  // matches nothing ends up with it too.
  std::string source = q.default_source;
  if (kind == AudioSourceKind::default_output_loopback) {
    if (q.default_sink.empty()) return std::unexpected("no default output device");
    // PulseAudio offers what a sink plays as a source named after it with .monitor added, so the
    // sink out1 is recorded from out1.monitor.
    source = q.default_sink + ".monitor";
  } else if (kind == AudioSourceKind::named_input) {
    connection.wait_for(pa_context_get_source_info_list(connection.context(), &on_source_list, &q));
    for (const auto& [source_name, description] : q.inputs) {
      // The name is compared with the readable description, and of several devices that share one
      // the first wins.
      if (description == name) {
        source = source_name;
        break;
      }
    }
  }
  if (source.empty()) return std::unexpected("no default input device");
  connection.wait_for(pa_context_get_source_info_by_name(connection.context(), source.c_str(), &on_source_info, &q));
  if (!q.device) return std::unexpected("no such device: " + source);
  return *q.device;
}

std::expected<AudioInputList, std::string> list_audio_inputs() {
  PulseConnection connection;
  if (auto ok = connection.connect(); !ok) return std::unexpected(ok.error());
  PulseConnection::Lock lock(connection.loop());
  InputQuery q{connection.loop(), {}, {}};
  connection.wait_for(pa_context_get_server_info(connection.context(), &on_default_source, &q));
  connection.wait_for(pa_context_get_source_info_list(connection.context(), &on_any_source, &q));
  AudioInputList list;
  for (const AudioInput& input : q.inputs) {
    // The server names its default by identifier, so it is translated to the description here,
    // before the list is moved away.
    if (input.identifier == q.default_source && !input.name.empty()) list.default_name = input.name;
  }
  list.inputs = std::move(q.inputs);
  return list;
}

std::expected<std::unique_ptr<AudioInputStream>, std::string> open_audio_input(const AudioDevice& device,
                                                                                uint32_t buffer_frames,
                                                                                AudioStreamCallbacks callbacks) {
  auto stream = std::make_unique<PulseInputStream>(std::move(callbacks));
  // On failure the half-opened stream is destroyed on return, which also closes its connection.
  if (auto ok = stream->open(device, buffer_frames); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<AudioInputStream>(std::move(stream));
}

}  // namespace platform
