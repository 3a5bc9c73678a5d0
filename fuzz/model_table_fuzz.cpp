// The speech model table file (NUBIX_MODEL_TABLE) as every look-up of the sets reads it: any bytes
// over the built-in table, which keeps its sets and files whatever the file says, then the
// status the settings page gets.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/speech/models.h"

namespace {

std::filesystem::path table_path;
std::vector<ModelSet> built_in;

void set_up_once() {
  static const bool done = [] {
    const auto root = std::filesystem::temp_directory_path() / ("nubix-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::setenv("APPDATA", (root / "roaming").c_str(), 1);
    ::unsetenv("NUBIX_MODEL_TABLE");
    built_in = model_sets();
    table_path = root / "model-table.json";
    ::setenv("NUBIX_MODEL_TABLE", table_path.c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  {
    std::ofstream out(table_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::vector<ModelSet> sets = model_sets();
  if (sets.size() != built_in.size()) __builtin_trap();
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].name != built_in[i].name || sets[i].files.size() != built_in[i].files.size()) __builtin_trap();
    for (size_t j = 0; j < sets[i].files.size(); ++j)
      if (sets[i].files[j].name != built_in[i].files[j].name) __builtin_trap();
    (void)models_present(sets[i]);
  }
  (void)speech_models_status().dump();
  return 0;
}
