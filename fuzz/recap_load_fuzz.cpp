// recap.json as the recap store reads it: any bytes to a history (or a refusal), then pruned and
// written back as the save writes it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/agents/recap_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto store = parse_recap_history(text);
  if (!store) return 0;
  prune_recap(*store, 1'765'000'000);
  const std::string written = recap_history_text(*store);
  // What the store writes, it reads back.
  if (!parse_recap_history(written)) __builtin_trap();
  return 0;
}
