// A note's track file (mic.wav, system.wav) as meeting processing reads it: any bytes in the file
// to its samples or a refusal. No speech model is installed here, so a file that reads comes back
// as the download hint, one that does not as its own error.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/notes/processing.h"

namespace {

std::filesystem::path track_path() {
  static const std::filesystem::path path = [] {
    const auto root = std::filesystem::temp_directory_path() / ("nubix-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::setenv("APPDATA", (root / "roaming").c_str(), 1);
    return root / "mic.wav";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path = track_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto track = read_wav_16k(path);
  // Without a model nothing is transcribed: a track never comes back.
  if (track) __builtin_trap();
  return 0;
}
