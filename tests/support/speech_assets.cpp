#include "tests/support/speech_assets.h"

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

Correlation best_correlation(const std::vector<float>& clip, const std::vector<float>& recorded, long max_lag) {
  Correlation best;
  double clip_energy = 0;
  for (float v : clip) clip_energy += static_cast<double>(v) * v;
  for (long lag = 0; lag <= max_lag; ++lag) {
    if (static_cast<size_t>(lag) + clip.size() > recorded.size()) break;
    double dot = 0, energy = 0;
    for (size_t i = 0; i < clip.size(); ++i) {
      const double r = recorded[static_cast<size_t>(lag) + i];
      dot += clip[i] * r;
      energy += r * r;
    }
    if (energy <= 0 || clip_energy <= 0) continue;
    const double value = dot / std::sqrt(clip_energy * energy);
    if (value > best.value) best = {value, lag, dot / clip_energy};
  }
  return best;
}

}  // namespace test
