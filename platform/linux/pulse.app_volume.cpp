/*
 * Lists and sets the volume of one program's playback streams on the default PulseAudio output.
 * Each public call opens its own Session, connects, and runs requests one after another. Replies
 * arrive in callbacks that fill a Found or a flag while Session turns the loop on the calling
 * thread. One deadline covers the whole call, connecting included.
 */
#include <pulse/pulseaudio.h>

#include <cmath>
#include <optional>

#include "platform/app_volume.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One connection on a plain main loop that the calling thread runs, so every wait has a deadline.
class Session {
 public:
  explicit Session(std::chrono::milliseconds limit) : deadline_(Clock::now() + limit) {}
  // Also handles a connect that stopped halfway. The context goes before the loop, whose interface
  // it uses.
  ~Session() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::expected<void, std::string> connect() {
    loop_ = pa_mainloop_new();
    if (!loop_) return std::unexpected("could not start the sound server connection");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Nubix");
    if (!context_) return std::unexpected("could not start the sound server connection");
    // NOAUTOSPAWN means a server that isn't running gives an error instead of being started.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(pa_strerror(pa_context_errno(context_)));
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(pa_strerror(pa_context_errno(context_)));
      if (auto turned = turn(); !turned) return turned;
    }
  }

  pa_context* context() const { return context_; }

  // Runs the loop until the operation ends or the deadline passes.
  std::expected<void, std::string> finish(pa_operation* op) {
    if (!op) return std::unexpected(pa_strerror(pa_context_errno(context_)));
    std::expected<void, std::string> result;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      result = turn();
      if (!result) {
        // Cancelled so that the callback can't run later with a pointer to a caller's variable
        // that is gone.
        pa_operation_cancel(op);
        break;
      }
    }
    pa_operation_unref(op);
    return result;
  }

 private:
  // One pass of the loop, waiting at most until the deadline.
  std::expected<void, std::string> turn() {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    // Zero or less must not reach the loop, where a negative timeout means waiting without end.
    if (left.count() <= 0) return std::unexpected("the sound server did not answer in time");
    if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0)
      return std::unexpected("the sound server connection failed");
    return {};
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct Found {
  std::string binary;
  std::string default_sink;
  // Stays empty until on_sink has run, and on_input ignores streams as long as it is.
  std::optional<uint32_t> sink_index;
  std::vector<AppStream> streams;
  std::vector<pa_cvolume> volumes;  // beside streams
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
  if (info && info->default_sink_name) static_cast<Found*>(data)->default_sink = info->default_sink_name;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  // The server ends a list with an extra call whose eol is not zero and which carries no entry.
  if (eol == 0 && info) static_cast<Found*>(data)->sink_index = info->index;
}

void on_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  auto* f = static_cast<Found*>(data);
  if (eol != 0 || !info || !f->sink_index || info->sink != *f->sink_index) return;
  const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (!binary || f->binary != binary) return;
  // The channel average as a share of normal volume: an average of half PA_VOLUME_NORM gives 0.5.
  // Values above 1 are possible.
  f->streams.push_back({info->index, static_cast<double>(pa_cvolume_avg(&info->volume)) / PA_VOLUME_NORM});
  f->volumes.push_back(info->volume);
}

// Three requests in a fixed order, as each needs the last one's answer: the default output's name,
// its index, then the streams on it. Without a default output the result is an empty list, not an
// error.
std::expected<Found, std::string> find_streams(Session& s, std::string_view binary) {
  Found f;
  f.binary = std::string(binary);
  if (auto ok = s.finish(pa_context_get_server_info(s.context(), on_server, &f)); !ok) return std::unexpected(ok.error());
  if (f.default_sink.empty()) return f;
  if (auto ok = s.finish(pa_context_get_sink_info_by_name(s.context(), f.default_sink.c_str(), on_sink, &f)); !ok)
    return std::unexpected(ok.error());
  if (!f.sink_index) return f;
  if (auto ok = s.finish(pa_context_get_sink_input_info_list(s.context(), on_input, &f)); !ok)
    return std::unexpected(ok.error());
  return f;
}

void on_done(pa_context*, int success, void* data) { *static_cast<bool*>(data) = success != 0; }

}  // namespace

std::expected<std::vector<AppStream>, std::string> app_streams(std::string_view binary,
                                                              std::chrono::milliseconds limit) {
  Session s(limit);
  if (auto ok = s.connect(); !ok) return std::unexpected(ok.error());
  auto found = find_streams(s, binary);
  if (!found) return std::unexpected(found.error());
  return std::move(found->streams);
}

std::expected<int, std::string> set_app_streams_level(std::string_view binary, double level,
                                                      std::chrono::milliseconds limit) {
  Session s(limit);
  if (auto ok = s.connect(); !ok) return std::unexpected(ok.error());
  auto found = find_streams(s, binary);
  if (!found) return std::unexpected(found.error());
  // NaN, infinities and negative levels all become silence.
  const double clamped = std::isfinite(level) ? std::max(0.0, level) : 0.0;
  // The cap is applied before the cast, so a huge level can't overflow the integer. With
  // PA_VOLUME_NORM at 65536, level 0.5 gives 32768.
  const auto value = static_cast<pa_volume_t>(std::min<double>(std::lround(clamped * PA_VOLUME_NORM), PA_VOLUME_MAX));
  int took = 0;
  for (size_t i = 0; i < found->streams.size(); ++i) {
    // Starts from the stream's own volume to keep its channel count; each channel then gets the
    // same value.
    pa_cvolume volume = found->volumes[i];
    pa_cvolume_set(&volume, volume.channels, value);
    bool success = false;
    auto done = s.finish(pa_context_set_sink_input_volume(s.context(), found->streams[i].index, &volume, on_done, &success));
    // Once a stream has changed, running out of time returns the count so far, so an error means
    // that none was confirmed.
    if (!done) return took ? std::expected<int, std::string>(took) : std::unexpected(done.error());
    if (success) ++took;
  }
  return took;
}

}  // namespace platform
