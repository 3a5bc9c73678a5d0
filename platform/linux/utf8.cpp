/*
 * Turns arbitrary bytes into valid UTF-8 and cuts text to a length counted in UTF-16 units; the
 * cut reads only lead bytes, so it relies on text that is already valid.
 */
#include "platform/utf8.h"

namespace platform {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Also decides how far to skip on failure: E2 82 41 gives good = 2, so one U+FFFD stands for
    // E2 82 and the 41 is then read as a letter of its own.
    size_t good = 1;  // bytes of the sequence that were valid so far
    bool ok = need > 0;
    for (size_t k = 1; ok && k <= need; ++k) {
      const bool in_range = i + k < n && (k == 1 ? (s[i + k] >= lo && s[i + k] <= hi) : (s[i + k] & 0xC0) == 0x80);
      if (!in_range) ok = false;
      else ++good;
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += need > 0 ? good : 1;
    }
  }
  return out;
}

std::string cut_utf16_units(std::string_view text, size_t units) {
  std::string out;
  size_t used = 0;
  size_t i = 0;
  while (i < text.size() && used < units) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const size_t need = len == 4 ? 2 : 1;
    // A four-byte character takes two units (a surrogate pair) and is not split: with units = 3,
    // "ab" and an emoji give "ab" plus U+FFFD, which fills the last unit.
    if (used + need > units) {
      out += "\xEF\xBF\xBD";
      break;
    }
    out.append(text.substr(i, len));
    used += need;
    i += len;
  }
  return out;
}

}  // namespace platform
