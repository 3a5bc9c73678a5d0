#pragma once
// Audio input in place of WASAPI: a PulseAudio (or PipeWire-Pulse) record stream of 32-bit float
// samples at the device's own rate and channel count. The default source stands for the default
// capture endpoint; the default sink's ".monitor" source stands for loopback capture of the default
// render endpoint; a device named by the user is the source whose description (the name the
// system shows) equals the name exactly, else the default source.
//
// Uses libpulse's threaded main loop rather than the simple API: the overflow signal (lost sound)
// and the device list need it. The block and error callbacks run on the main loop's own thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class AudioSourceKind { default_input, default_output_loopback, named_input };

struct AudioDevice {
  std::string source;  // the PulseAudio source name
  uint32_t rate = 0;   // its own sample rate
  uint32_t channels = 0;
};

struct AudioStreamCallbacks {
  // Interleaved float samples (frames × channels), valid during the call only.
  std::function<void(const float* samples, size_t count)> block;
  // A stream error; `overflow` marks sound lost because the reader fell behind.
  std::function<void(const std::string& text, bool overflow)> error;
};

class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;  // stops capturing
};

// The device for the kind (and name); nothing when the sound server has no such device or does
// not answer. Errors name why.
std::expected<AudioDevice, std::string> pick_audio_device(AudioSourceKind kind, const std::string& name);

// The capture devices as the sound server lists them: every source in its order, monitors of
// outputs included (the caller decides what to show), and the description of the default source
// (none when there is no default or it has no description).
struct AudioInput {
  std::string name;        // the description the system shows; "" when it has none
  std::string identifier;  // the source name
};
struct AudioInputList {
  std::optional<std::string> default_name;
  std::vector<AudioInput> inputs;
};
std::expected<AudioInputList, std::string> list_audio_inputs();

// Opens a running record stream. `buffer_frames` = 0 leaves the buffer size to the server; otherwise
// it is the stream's maximum buffer, delivered in pieces of about 20 ms.
std::expected<std::unique_ptr<AudioInputStream>, std::string> open_audio_input(const AudioDevice& device,
                                                                                uint32_t buffer_frames,
                                                                                AudioStreamCallbacks callbacks);

}  // namespace platform
