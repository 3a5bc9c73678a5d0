/*
 * Checks, repairs, cuts and trims UTF-8 text, and guards the JSON parser against deep nesting.
 * Validation and lossy decoding share one strict sequence scanner, while trimming decodes without
 * checks and so needs text that has already passed through that scanner or is otherwise valid.
 * Both JSON readers run the same nesting scan before parsing; they differ only in how a failure is
 * reported.
 */
#include "hook/text.h"

namespace hook {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at bytes[i], or 0 when none starts there. Follows the
// WHATWG decoder, so the bytes it rejects form the "maximal subparts" that each become one U+FFFD.
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t* invalid_run) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char c = byte(i);
  *invalid_run = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // These bounds apply to the second byte only, where overlong forms, surrogates and values above
  // U+10FFFF can be recognised.
  unsigned char lower = 0x80, upper = 0xBF;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 followed by less than A0 would encode a value that fits in two bytes; ED followed by more
    // than 9F would be a surrogate.
    if (c == 0xE0) lower = 0xA0;
    if (c == 0xED) upper = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lower = 0x90;
    if (c == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  std::size_t k = i + 1;
  for (std::size_t seen = 0; seen < need; ++seen, ++k) {
    if (k >= bytes.size()) {
      *invalid_run = k - i;
      return 0;
    }
    const unsigned char b = byte(k);
    // The offending byte is not part of the run, so it is examined again as a possible start. For
    // E2 82 41 the run is 2: E2 82 becomes one U+FFFD and 41 is kept as "A".
    if (b < lower || b > upper) {
      *invalid_run = k - i;
      return 0;
    }
    // From the third byte on, the full continuation range is allowed again.
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the scalar at text[i] of valid UTF-8 text; sets len to its byte length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t* len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  if (c < 0xE0) {
    *len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0) {
    *len = 3;
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  *len = 4;
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

// Start of the scalar that ends just before byte `end` of valid UTF-8 text.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs end > 0, otherwise the subtraction wraps around.
  std::size_t k = end - 1;
  while (k > 0 && is_continuation(static_cast<unsigned char>(text[k]))) --k;
  return k;
}

// A flat scan without recursion, so the depth of the input cannot exhaust the stack here. It only
// counts brackets outside strings; mismatched or unclosed ones are left for the parser to reject.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With the limit at 128, the 129th open bracket fails.
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // text[n] exists because the text is longer than n. If it is a continuation byte, the cut would
  // split a character, so k moves back to that character's lead byte. For "aé" (61 C3 A9) and n =
  // 2, k goes from 2 to 1 and the result is "a…".
  std::size_t k = n;
  while (k > 0 && is_continuation(static_cast<unsigned char>(text[k]))) --k;
  std::string out(text.substr(0, k));
  out += kEllipsis;
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = 0;
    const std::size_t len = sequence_length(bytes, i, &run);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = 0;
    const std::size_t len = sequence_length(bytes, i, &run);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // The run is at least 1, so the loop advances on every invalid byte.
      i += run;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

// Returns a view into the argument, so the caller must keep that text alive. Text made only of
// white space gives an empty view.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, &len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, start, &len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  // Each scalar has exactly one byte that is not a continuation byte.
  return n;
}

std::string write_compact(const Json& value) {
  // Non-ASCII characters are written as they are, and invalid UTF-8 inside a string becomes
  // U+FFFD, where the library's default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

JsonParse parse_json_explained(std::string_view text) {
  if (!nesting_within_limit(text)) return {std::nullopt, "nesting deeper than 128 levels"};
  try {
    return {Json::parse(text.begin(), text.end()), {}};
  } catch (const Json::exception& e) {
    return {std::nullopt, e.what()};
  }
}

std::optional<Json> parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  // With exceptions turned off, the parser reports bad input as a discarded value.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace hook
