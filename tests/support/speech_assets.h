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

// Writes segmentation.int8.onnx and embedding.onnx (tests/support/make_diarizer_models.py) into
// `dir` and adds their "diarizer" rows to the NUBIX_MODEL_TABLE file at `table` (its other rows
// kept). The set tells a 300 Hz tone from a 2 kHz one. False when the generator failed.
bool make_tiny_diarizer(const std::filesystem::path& dir, const std::filesystem::path& table);

// "Hello world. This is a test of the speech recognizer." as 16 kHz mono 16-bit WAV, optionally
// after `silence_secs` of silence. False when espeak-ng or sox failed.
bool make_speech_clip(const std::filesystem::path& wav, double silence_secs = 0, const std::string& text = "");

// The samples of a 16-bit PCM WAV (44-byte header) as floats in -1..1; empty when unreadable.
std::vector<float> read_wav_s16(const std::filesystem::path& wav);

// How well a recording holds a clip, by normalised cross-correlation of the clip's quarter-second
// pieces (quiet pieces left out), each against the recording at its best lag. Each piece's lag is
// searched near the one before, a little earlier or up to a quarter second later: a player that
// falls behind on a busy machine leaves short silences in what a sound server records.
struct ClipMatch {
  size_t pieces = 0;
  double matched_share = 0;  // pieces whose correlation is at least 0.95
  double median_gain = 0;    // recorded level / clip level at the best lags
};
ClipMatch match_clip(const std::vector<float>& clip, const std::vector<float>& recorded);

}  // namespace test
