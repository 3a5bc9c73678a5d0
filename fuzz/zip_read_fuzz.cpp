// The ZIP reader (libzip over bytes in memory) on whatever a download may hold: it never fails but
// by its answer; every entry name it gives is UTF-8; an entry it reads has exactly its declared
// size and never more than the cap asked for; reading twice gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/foundation/zip.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  auto entries = read_zip_directory(archive);
  if (!entries) {
    if (entries.error().empty()) __builtin_trap();
    return 0;
  }
  constexpr uint64_t kCap = 1 << 20;
  size_t read = 0;
  for (const ZipEntry& entry : *entries) {
    if (platform::utf8_lossy(entry.name) != entry.name) __builtin_trap();
    if (++read > 16) break;  // enough of one archive
    auto bytes = read_zip_entry(archive, entry, kCap);
    if (!bytes) {
      if (bytes.error().empty()) __builtin_trap();
      continue;
    }
    if (entry.uncompressed_size > kCap || bytes->size() != entry.uncompressed_size) __builtin_trap();
    auto again = read_zip_entry(archive, entry, kCap);
    if (!again || *again != *bytes) __builtin_trap();
  }
  return 0;
}
