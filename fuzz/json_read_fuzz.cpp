// The JSON reader against the JSON library's own parser: whatever the text, both accept or both
// refuse it (a document deeper than the reader's limit is refused by the reader alone, for that
// reason), and what both accept reads as the same value: same types, same numbers, members in the
// same order, a repeated key in its first place with its last value. Refusing repeats changes
// nothing but the answer to a text that has them.
// One difference is meant: the library takes a NUL byte outside a string as the end of the text and
// ignores whatever follows; the reader refuses such a text, and reads what comes before the NUL
// as the library reads the whole.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/foundation/json_read.h"

namespace {

bool deeper_than(const Json& value, int levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const Json& item : value)
    if (deeper_than(item, levels - 1)) return true;
  return false;
}

// Equal as values and as types (Json's == takes 1 and 1.0, or 1 signed and unsigned, as equal).
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json expected = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const auto read = read_json(text);
  if (expected.is_discarded()) {
    if (read) __builtin_trap();
    if (!read.error().starts_with("parse error at line ") && read.error() != kJsonTooDeep) __builtin_trap();
    return 0;
  }
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    if (read) __builtin_trap();
    const auto before = read_json(text.substr(0, nul));
    if (deeper_than(expected, kMaxJsonDepth) ? before || before.error() != kJsonTooDeep : !before || !same(*before, expected))
      __builtin_trap();
    return 0;
  }
  if (deeper_than(expected, kMaxJsonDepth)) {
    if (read || read.error() != kJsonTooDeep) __builtin_trap();
    return 0;
  }
  if (!read || !same(*read, expected)) __builtin_trap();
  if (read_json_or_discarded(text).is_discarded()) __builtin_trap();

  const auto strict = read_json(text, {.refuse_duplicates = true});
  if (strict ? !same(*strict, expected) : !strict.error().starts_with("duplicate member \"")) __builtin_trap();
  return 0;
}
