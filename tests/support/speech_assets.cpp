/*
 * Makes speech fixtures by running python, espeak-ng and sox through the shell, and measures how
 * well recorded audio matches a clip. The makers report success as a bool taken from the exit
 * status, with paths and text passed through quoted(). The recognizer set is cached for the life
 * of the process, while the diarizer set and the clips are made anew on each call. read_wav_s16()
 * turns a file into the float samples that match_clip() compares.
 */
#include "tests/support/speech_assets.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace test {
namespace {

// Inside single quotes the shell expands nothing, so just the quote itself needs care: it is
// closed, escaped and reopened. For example, it's becomes 'it'\''s'.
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
  namespace fs = std::filesystem;
  // The generator takes seconds (python and onnx start slowly), so each token list is made once
  // per test program and copied from there.
  struct Cache {
    fs::path root;
    std::map<std::string, fs::path> made;
    Cache() {
      // mkdtemp writes the chosen name over the X's, so it needs a writable string. root stays
      // empty on failure, which the caller checks.
      std::string tmpl = (fs::temp_directory_path() / "nubix-speech-models-XXXXXX").string();
      if (mkdtemp(tmpl.data())) root = tmpl;
    }
    ~Cache() {
      std::error_code ignored;
      if (!root.empty()) fs::remove_all(root, ignored);
    }
  };
  static Cache cache;
  static std::mutex mutex;
  // Held for the whole call, so two threads asking for the same tokens can't both run the
  // generator or change the map together.
  std::lock_guard lock(mutex);
  if (cache.root.empty()) return false;
  auto found = cache.made.find(tokens);
  if (found == cache.made.end()) {
    // Folders are numbered by the sets made so far: 0, then 1. A failed run adds no entry, so the
    // next attempt gets the same number.
    const fs::path out = cache.root / std::to_string(cache.made.size());
    std::string command = "/usr/bin/python3 " + quoted(source_dir() + "/tests/support/make_speech_models.py") + " " +
                          quoted(out.string()) + " --table " + quoted((out / "table.json").string());
    if (!tokens.empty()) command += " --tokens " + quoted(tokens);
    if (std::system(command.c_str()) != 0) return false;
    found = cache.made.emplace(tokens, out).first;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ifstream in(found->second / "table.json");
  // With exceptions off, a missing or malformed table gives a discarded value, which is not an
  // array and so returns false below.
  nlohmann::json rows = nlohmann::json::parse(in, nullptr, false);
  if (!rows.is_array()) return false;
  // The cached table is shared, so the addresses are filled into this call's copy, since url_base
  // can differ between calls.
  for (auto& row : rows) {
    const std::string name = row["file"];
    fs::copy_file(found->second / name, dir / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    row["url"] = url_base.empty() ? "" : url_base + "/" + name;
  }
  std::ofstream(table) << rows.dump(1);
  return true;
}

bool make_tiny_diarizer(const std::filesystem::path& dir, const std::filesystem::path& table) {
  const std::string command = "/usr/bin/python3 " + quoted(source_dir() + "/tests/support/make_diarizer_models.py") + " " +
                              quoted(dir.string()) + " --table " + quoted(table.string());
  return std::system(command.c_str()) == 0;
}

bool make_speech_clip(const std::filesystem::path& wav, double silence_secs, const std::string& text) {
  const std::string spoken = text.empty() ? "Hello world. This is a test of the speech recognizer." : text;
  const std::string raw = wav.string() + ".espeak.wav";
  std::string command = "espeak-ng -v en-us -s 150 -w " + quoted(raw) + " " + quoted(spoken) + " && ";
  // Speech and silence are brought to the same rate, channel count and sample size first, because
  // sox needs matching rates and channels to join files end to end.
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
  // Skips the header; the seek also fails when the file could not be opened, giving an empty
  // result.
  if (!in.seekg(44)) return out;
  char pair[2];
  while (in.read(pair, 2)) {
    // Samples are little-endian, and the uint8_t casts stop a byte above 127 from being
    // sign-extended. Bytes 00 C0 make 0xC000, which is -16384 as int16_t and -0.5 as a float.
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(pair[0])) |
                                        static_cast<uint16_t>(static_cast<uint8_t>(pair[1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// Walks the clip in pieces and slides each over a window of the recording. The lag found for one
// piece sets the window for the next, so delays can add up without widening the search.
ClipMatch match_clip(const std::vector<float>& clip, const std::vector<float>& recorded) {
  constexpr long kPiece = 4'000;
  // Index of the first sample louder than 0.02, or 0 when there is none.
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
  // The first window is 1,600 samples either side of the onset difference. Onsets at 1,000 and
  // 9,000 give lag 8,000 and a window of 6,400 to 9,600.
  long low = lag - 1'600, high = lag + 1'600;
  for (long start = 0; start + kPiece <= static_cast<long>(clip.size()); start += kPiece) {
    const float* piece = clip.data() + start;
    const double energy = dot(piece, piece, kPiece);
    // A nearly silent piece has no shape to correlate, and its tiny energy would be a divisor
    // below.
    if (energy < 1e-2) continue;
    double best = -1, best_gain = 0;
    long best_lag = lag;
    // Starting no lower than -start keeps the index into the recording from going negative.
    for (long l = std::max(low, -start); l <= high; ++l) {
      if (start + l + kPiece > static_cast<long>(recorded.size())) break;
      const float* at = recorded.data() + start + l;
      const double e = dot(at, at, kPiece);
      if (e <= 0) continue;
      const double d = dot(piece, at, kPiece);
      // Dividing by both energies makes the score independent of volume. A recording at half level
      // scores 1 here, while its gain d / energy is 0.5.
      const double value = d / std::sqrt(energy * e);
      if (value > best) {
        best = value;
        best_gain = d / energy;
        best_lag = l;
      }
    }
    // A piece that found no position in the recording still counts, with gain 0, so a cut-off
    // recording lowers matched_share.
    ++match.pieces;
    if (best >= 0.95) ++matched;
    gains.push_back(best_gain);
    lag = best_lag;
    // From lag 8,000 the next window is 7,600 to 12,000.
    low = lag - 400;
    high = lag + kPiece;
  }
  if (match.pieces == 0) return match;
  match.matched_share = static_cast<double>(matched) / static_cast<double>(match.pieces);
  std::sort(gains.begin(), gains.end());
  // For an even count this is the upper of the two middle values: index 2 of 4.
  match.median_gain = gains[gains.size() / 2];
  return match;
}

}  // namespace test
