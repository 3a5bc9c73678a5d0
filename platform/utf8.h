#pragma once
// Text decoding shared by both programs: bytes from other programs (tool output, window titles,
// folder names) become valid UTF-8 without ever failing.
#include <string>
#include <string_view>

namespace platform {

// The bytes as UTF-8 text, each maximal invalid part replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Cuts valid UTF-8 text to at most `units` UTF-16 code units, the way a fixed UTF-16 buffer cut
// the text on Windows: a character that needs a surrogate pair and finds one unit left leaves
// only its first half behind, which decodes to U+FFFD.
std::string cut_utf16_units(std::string_view text, size_t units);

}  // namespace platform
