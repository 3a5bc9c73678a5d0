#pragma once
// Speech material made at test time: the tiny recognizer set (tests/support/make_speech_models.py,
// run with Debian's python3 and python3-onnx) and spoken clips from espeak-ng and sox.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test {

// Writes encoder/decoder/joiner/tokens into `dir` and a NUBIX_MODEL_TABLE file at `table` whose
// rows name `url_base` + "/" + file (no address when url_base is empty). False when the generator
// failed. `tokens`: the words the model reads out of any loud clip.
bool make_tiny_recognizer(const std::filesystem::path& dir, const std::filesystem::path& table,
                          const std::string& url_base = "", const std::string& tokens = "");

// "Hello world. This is a test of the speech recognizer." as 16 kHz mono 16-bit WAV, optionally
// after `silence_secs` of silence. False when espeak-ng or sox failed.
bool make_speech_clip(const std::filesystem::path& wav, double silence_secs = 0, const std::string& text = "");

// The samples of a 16-bit PCM WAV (44-byte header) as floats in -1..1; empty when unreadable.
std::vector<float> read_wav_s16(const std::filesystem::path& wav);

// The largest normalised cross-correlation of `recorded` against `clip` over lags 0..max_lag
// (the recording may start up to max_lag samples late), and the gain at that lag.
struct Correlation {
  double value = 0;
  long lag = 0;
  double gain = 0;
};
Correlation best_correlation(const std::vector<float>& clip, const std::vector<float>& recorded, long max_lag);

}  // namespace test
