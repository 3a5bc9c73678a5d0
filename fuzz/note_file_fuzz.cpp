// note.json as the start-up read takes it: any bytes to a note (or a refusal), and the note written
// back as the save writes it (the same text), which must read back as the same note.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/notes/note.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto note = note_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!note) return 0;
  const auto again = note_from_text(note_json(*note).dump(2));
  if (!again || *again != *note) __builtin_trap();
  return 0;
}
