#include "tests/support/speech_assets.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace test {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string source_dir() {
  const char* dir = std::getenv("NUBIX_SOURCE_DIR");
  return dir ? dir : ".";
}

}  // namespace

bool make_tiny_recognizer(const std::filesystem::path& dir, const std::filesystem::path& table, const std::string& url_base,
                          const std::string& tokens) {
  std::string command = "/usr/bin/python3 " + quoted(source_dir() + "/tests/support/make_speech_models.py") + " " +
                        quoted(dir.string()) + " --table " + quoted(table.string());
  if (!url_base.empty()) command += " --url " + quoted(url_base);
  if (!tokens.empty()) command += " --tokens " + quoted(tokens);
  return std::system(command.c_str()) == 0;
}

bool make_speech_clip(const std::filesystem::path& wav, double silence_secs, const std::string& text) {
  const std::string spoken = text.empty() ? "Hello world. This is a test of the speech recognizer." : text;
  const std::string raw = wav.string() + ".espeak.wav";
  std::string command = "espeak-ng -v en-us -s 150 -w " + quoted(raw) + " " + quoted(spoken) + " && ";
  if (silence_secs > 0) {
    const std::string quiet = wav.string() + ".silence.wav";
    const std::string speech = wav.string() + ".speech.wav";
    command += "sox " + quoted(raw) + " -r 16000 -c 1 -b 16 -e signed-integer " + quoted(speech) + " && sox -n -r 16000 -c 1 -b 16 " +
               quoted(quiet) + " trim 0 " + std::to_string(silence_secs) + " && sox " + quoted(quiet) + " " + quoted(speech) + " " +
               quoted(wav.string());
  } else {
    command += "sox " + quoted(raw) + " -r 16000 -c 1 -b 16 -e signed-integer " + quoted(wav.string());
  }
  return std::system(command.c_str()) == 0;
}

std::vector<float> read_wav_s16(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  std::vector<float> out;
  if (!in.seekg(44)) return out;
  char pair[2];
  while (in.read(pair, 2)) {
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(pair[0])) |
                                        static_cast<uint16_t>(static_cast<uint8_t>(pair[1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

ClipMatch match_clip(const std::vector<float>& clip, const std::vector<float>& recorded) {
  constexpr long kPiece = 4'000;
  const auto onset = [](const std::vector<float>& v) {
    for (size_t i = 0; i < v.size(); ++i)
      if (std::abs(v[i]) > 0.02f) return static_cast<long>(i);
    return 0L;
  };
  const auto dot = [](const float* a, const float* b, long n) {
    double sum = 0;
    for (long i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
    return sum;
  };
  ClipMatch match;
  std::vector<double> gains;
  size_t matched = 0;
  long lag = onset(recorded) - onset(clip);
  long low = lag - 1'600, high = lag + 1'600;
  for (long start = 0; start + kPiece <= static_cast<long>(clip.size()); start += kPiece) {
    const float* piece = clip.data() + start;
    const double energy = dot(piece, piece, kPiece);
    if (energy < 1e-2) continue;
    double best = -1, best_gain = 0;
    long best_lag = lag;
    for (long l = std::max(low, -start); l <= high; ++l) {
      if (start + l + kPiece > static_cast<long>(recorded.size())) break;
      const float* at = recorded.data() + start + l;
      const double e = dot(at, at, kPiece);
      if (e <= 0) continue;
      const double d = dot(piece, at, kPiece);
      const double value = d / std::sqrt(energy * e);
      if (value > best) {
        best = value;
        best_gain = d / energy;
        best_lag = l;
      }
    }
    ++match.pieces;
    if (best >= 0.95) ++matched;
    gains.push_back(best_gain);
    lag = best_lag;
    low = lag - 400;
    high = lag + kPiece;
  }
  if (match.pieces == 0) return match;
  match.matched_share = static_cast<double>(matched) / static_cast<double>(match.pieces);
  std::sort(gains.begin(), gains.end());
  match.median_gain = gains[gains.size() / 2];
  return match;
}

}  // namespace test
