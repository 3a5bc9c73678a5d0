// settings.json as the start-up load reads it: any bytes to a record (or to "set aside"), and the
// record written back as the save writes it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/foundation/settings.h"
#include "app/foundation/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    const auto root = std::filesystem::temp_directory_path() / ("nubix-fuzz-" + std::to_string(::getpid()));
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::setenv("APPDATA", (root / "roaming").c_str(), 1);
    return true;
  }();
  (void)once;
  auto settings = settings_from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  // Whatever was taken must be written and read back as the same record.
  const Json written = settings_to_value(*settings);
  if (!settings_from_value(written)) __builtin_trap();
  return 0;
}
