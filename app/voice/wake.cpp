/*
 * Finds the first wake phrase in a transcript and returns the words spoken after it. The
 * transcript is split on white space into raw words, and each is normalized on its own, so the raw
 * and normal lists share the same indexes. Matching reads the normal list; the question is then
 * rebuilt from the raw list at the same position, which keeps its capitals and accents. The only
 * shared data are constant tables, so calls do not affect one another.
 */
#include "app/voice/wake.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <utility>

namespace {

// The recognizer's ways of writing the name, current and former, in normal form.
constexpr std::array<std::string_view, 8> kNameForms = {"nubix", "nubics", "nubiks", "newbix",
                                                        "noobix", "nubex", "bravik", "bravic"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTwoWordNames = {{
    {"nu", "bix"}, {"new", "bix"}, {"noo", "bix"}, {"bra", "vik"}}};
// These are compared with whole normal words. "o k" can match because a single raw word may
// normalize to two parts: "O.K." becomes "o k".
constexpr std::array<std::string_view, 6> kWakeWords = {"ok", "oke", "hey", "o k", "okay", "okey"};

// The base letter of an accented lower-case Latin letter, 0 for any other character.
char base_letter(UChar32 c) {
  // Covers lower-case code points only, so the caller must lower-case the text first.
  switch (c) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: return 'a';
    case 0xE7: return 'c';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
    case 0xF1: return 'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: return 'o';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
    case 0xFD: case 0xFF: return 'y';
    default: return 0;
  }
}

bool is_numeric(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool kept_as_is(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c);
}

// The transcript's words split on Unicode white space, unchanged.
std::vector<std::string> raw_words(std::string_view text) {
  std::vector<std::string> words;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString word;
  // Steps by code point: U16_LENGTH is 2 for a surrogate pair, so a character outside the basic
  // plane is never cut in half.
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (!word.isEmpty()) {
        std::string out;
        words.push_back(word.toUTF8String(out));
        word.remove();
      }
      continue;
    }
    word.append(c);
  }
  // The last word has no white space after it to trigger the push above.
  if (!word.isEmpty()) {
    std::string out;
    words.push_back(word.toUTF8String(out));
  }
  return words;
}

// `first` may lie at or past the end, as when the name is the last word; the result is then "".
std::string join_from(const std::vector<std::string>& words, size_t first) {
  std::string out;
  for (size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

std::string_view trim_white(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The words after the name, with a comma or full stop written as a word of its own dropped.
std::string spoken_question(const std::vector<std::string>& raw, size_t first) {
  std::string text = join_from(raw, first);
  // "OK Nubix , what time?" leaves ", what time?" after the name, and this cuts it to "what
  // time?". If nothing but these marks remain, the question is "". Marks at the end stay.
  const size_t start = text.find_first_not_of(",.! ");
  return std::string(trim_white(start == std::string::npos ? std::string_view() : std::string_view(text).substr(start)));
}

bool is_two_word_name(std::string_view first, std::string_view second) {
  return std::any_of(kTwoWordNames.begin(), kTwoWordNames.end(),
                     [&](const auto& pair) { return pair.first == first && pair.second == second; });
}

}  // namespace

std::string normalize_transcript(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // would turn "I" into a dotless i and break the matches.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  bool space = false;  // a space is owed before the next kept character
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    std::string piece;
    if (const char base = base_letter(c)) {
      piece = base;
    } else if (kept_as_is(c)) {
      icu::UnicodeString one(c);
      one.toUTF8String(piece);
    } else {
      space = true;
      continue;
    }
    // The owed space is paid only between two kept characters. A run such as ", " therefore gives
    // one space, and marks at either end give none.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += piece;
  }
  return out;
}

std::vector<std::string> normalize_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(normalize_transcript(w));
  return out;
}

bool wake_phrase_match(std::string_view word) {
  return std::find(kNameForms.begin(), kNameForms.end(), word) != kNameForms.end();
}

std::optional<std::string> find_wake_phrase(std::string_view transcript) {
  const std::vector<std::string> raw = raw_words(transcript);
  const std::vector<std::string> norm = normalize_words(raw);
  for (size_t i = 0; i < norm.size(); ++i) {
    const std::string& word = norm[i];
    // Spoken form: a wake word, then the name in one or two words.
    std::optional<size_t> name_at;
    if (std::find(kWakeWords.begin(), kWakeWords.end(), word) != kWakeWords.end())
      name_at = i + 1;
    else if (word == "o" && i + 1 < norm.size() && norm[i + 1] == "k")
      name_at = i + 2;
    // A wake word at the end of the transcript has no name after it, so the index is checked
    // before use.
    if (name_at && *name_at < norm.size()) {
      const size_t n = *name_at;
      if (norm[n].find(' ') == std::string::npos && wake_phrase_match(norm[n])) return spoken_question(raw, n + 1);
      if (n + 1 < norm.size() && is_two_word_name(norm[n], norm[n + 1])) return spoken_question(raw, n + 2);
    }
    // Joined form: the wake word glued to the name.
    std::string_view rest;
    // "okay" is tested before "ok", which is also its prefix: "okaynubix" must leave "nubix", not
    // "aynubix".
    if (word.size() >= 4 && word.starts_with("okay"))
      rest = std::string_view(word).substr(4);
    else if (word.size() >= 2 && word.starts_with("ok"))
      rest = std::string_view(word).substr(2);
    else
      continue;
    // The trim serves a joined word with a mark inside: "OK-Nubix" normalizes to "ok nubix",
    // leaving " nubix". A bare "ok" leaves "", which is no name form, and the scan moves on.
    if (wake_phrase_match(trim_white(rest))) return std::string(trim_white(join_from(raw, i + 1)));
  }
  return std::nullopt;
}
