/*
 * Corrects dictated text in two phases around an optional outside cleaning step.
 * prepare_dictation_text puts marks in place of snippet triggers, applies replacements and then
 * vocabulary corrections; finish_dictation_text picks the cleaned or the prepared text and expands
 * the marks. Text arrives and leaves as UTF-8 but is matched as UTF-32, so that word positions are
 * plain character indexes. Matching runs on lowercased words, while the output is cut from the
 * original characters, which keeps case and punctuation outside a match. There is no shared state.
 */
#include "app/flow/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "platform/utf8.h"

namespace {

constexpr char32_t kMarkOpen = U'\u27E6';
constexpr char32_t kMarkClose = U'\u27E7';

// Malformed bytes are replaced first because ICU's conversion reports an error on them. UTF-16
// never needs more units than UTF-8 has bytes, so the buffer suffices, with one unit for the
// terminator.
std::u16string to_u16(std::string_view utf8) {
  const std::string valid = platform::utf8_lossy(utf8);
  std::u16string out(valid.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len, valid.data(),
                static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string from_u16(const std::u16string& text) {
  // Three bytes per UTF-16 unit is the worst case: a surrogate pair takes two units but only four
  // bytes.
  std::string out(text.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(text.data()),
              static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

// One of ICU's whole-string case mappings (root locale, so no language-specific rules).
template <typename Map>
std::string map_case(std::string_view utf8, Map map) {
  const std::u16string in = to_u16(utf8);
  // Full mappings grow a text by at most three times.
  std::u16string out(in.size() * 3 + 1, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t len = map(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                          reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &err);
  // When the mapping fails, the text comes back with its case unchanged rather than empty.
  if (U_FAILURE(err)) return std::string(utf8);
  out.resize(static_cast<size_t>(len));
  return from_u16(out);
}

// Takes character indexes, with to exclusive; from must not exceed to or the length of c.
std::u32string_view slice(std::u32string_view c, size_t from, size_t to) { return c.substr(from, to - from); }

std::vector<std::string> lower_words(std::string_view phrase) {
  std::vector<std::string> words = split_words(phrase);
  for (auto& w : words) w = lowercase(w);
  return words;
}

// Whether the characters between two neighbouring words are only white space and hyphens.
bool joined_by_space_or_hyphen(std::u32string_view between) {
  for (char32_t ch : between)
    if (!is_white_space(ch) && ch != U'-') return false;
  return true;
}

// Within one edit: equal length and one differing position, or one character more in the longer.
bool within_one_edit(const std::u32string& a, const std::u32string& b) {
  const std::u32string& longer = a.size() >= b.size() ? a : b;
  const std::u32string& shorter = a.size() >= b.size() ? b : a;
  // The sizes are ordered, so this unsigned subtraction cannot wrap.
  if (longer.size() - shorter.size() > 1) return false;
  if (longer.size() == shorter.size()) {
    size_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
    // Equal texts give false here; the caller has already accepted those by direct comparison.
    return diff == 1;
  }
  // Skips the common start, drops one character of the longer text and compares the rest. For
  // "memfis" and "memfiss" i stops at 6, and both remainders are empty, so they match.
  size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i]) ++i;
  return longer.substr(i + 1) == shorter.substr(i);
}

// Replaces words that sound like the single-word entry w (key K) by w.
std::string sound_alike_pass(const std::string& w, const std::u32string& key, const std::vector<std::string>& tokens,
                             const std::string& text) {
  const std::u32string c = to_u32(text);
  const std::vector<WordSpan> s = word_spans(c);
  // Tests whether the m words from i on sound like the entry together. With the key "memfis", the
  // words "mem fiss" give "mem" + "fis" and pass as a pair, so one replacement covers both.
  auto window_passes = [&](size_t i, size_t m) {
    if (i + m > s.size()) return false;
    for (size_t j = i; j + 1 < i + m; ++j)
      if (!joined_by_space_or_hyphen(slice(c, s[j].end, s[j + 1].first))) return false;
    std::string joined;
    for (size_t j = i; j < i + m; ++j) {
      // A word that belongs to a vocabulary entry is left alone; otherwise one entry could
      // overwrite the correct spelling of another that sounds the same.
      if (std::find(tokens.begin(), tokens.end(), s[j].word) != tokens.end()) return false;
      joined += sound_key(s[j].word);
    }
    const std::u32string got = to_u32(joined);
    if (got == key) return true;
    // The looser comparison is kept for single words and keys of seven or more characters, since
    // one edit in a short key easily reaches an unrelated word. "memfis" has six and needs an
    // exact match.
    return m == 1 && key.size() >= 7 && within_one_edit(got, key);
  };
  const std::u32string replacement = to_u32(w);
  std::u32string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t taken = 0;
    // The widest window goes first, so that a name heard as several words is replaced whole before
    // one of its pieces can match alone.
    for (size_t m : {3u, 2u, 1u}) {
      if (window_passes(i, m)) {
        taken = m;
        break;
      }
    }
    if (taken == 0) {
      ++i;
      continue;
    }
    // copied is the index after the last replaced word; the characters from there up to this match
    // go out untouched.
    out += slice(c, copied, s[i].first);
    out += replacement;
    copied = s[i + taken - 1].end;
    i += taken;
  }
  out += slice(c, copied, c.size());
  return to_utf8(out);
}

}  // namespace

bool is_word_char(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::u32string to_u32(std::string_view utf8) {
  const std::string valid = platform::utf8_lossy(utf8);
  std::u32string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // These ranges rely on utf8_lossy leaving well-formed text: a stray continuation byte would be
    // taken here for the start of a two-byte character.
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n && i + k < valid.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // Surrogates and values above U+10FFFF have no valid UTF-8 form, so they become U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string trim_white_space(std::string_view text) {
  const std::u32string chars = to_u32(text);
  size_t first = 0, last = chars.size();
  while (first < last && is_white_space(chars[first])) ++first;
  while (last > first && is_white_space(chars[last - 1])) --last;
  return to_utf8(std::u32string_view(chars).substr(first, last - first));
}

std::string lowercase(std::string_view utf8) { return map_case(utf8, u_strToLower); }

std::string upper_first(std::string_view utf8) {
  const std::u32string c = to_u32(utf8);
  if (c.empty()) return {};
  // Only the first character is mapped, and it may grow: "ßa" becomes "SSa".
  return map_case(to_utf8(c.substr(0, 1)), u_strToUpper) + to_utf8(c.substr(1));
}

// Counts by white space alone, unlike split_words: "don't" is one word here but two there, because
// the apostrophe is not a word character.
uint64_t count_words(std::string_view utf8) {
  uint64_t n = 0;
  bool in_word = false;
  for (char32_t c : to_u32(utf8)) {
    const bool space = is_white_space(c);
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  const std::u32string c = to_u32(text);
  // Cuts the words from the original characters, since the span's own word is lowercased.
  for (const WordSpan& s : word_spans(c)) out.push_back(to_utf8(slice(c, s.first, s.end)));
  return out;
}

std::vector<WordSpan> word_spans(std::u32string_view chars) {
  std::vector<WordSpan> out;
  size_t i = 0;
  while (i < chars.size()) {
    if (!is_word_char(chars[i])) {
      ++i;
      continue;
    }
    const size_t first = i;
    while (i < chars.size() && is_word_char(chars[i])) ++i;
    // The indexes refer to the original characters. They stay right even where lowercasing changes
    // a word's length, as it does for "İ".
    out.push_back({lowercase(to_utf8(slice(chars, first, i))), first, i});
  }
  return out;
}

std::string replace_phrase(std::string_view phrase, std::string_view replacement, std::string_view text) {
  const std::vector<std::string> p = lower_words(phrase);
  // An empty phrase would match at every position without moving i forward, so the loop below
  // depends on this return.
  if (p.empty()) return std::string(text);
  const std::u32string c = to_u32(text);
  const std::vector<WordSpan> s = word_spans(c);
  const std::u32string with = to_u32(replacement);
  std::u32string out;
  size_t copied = 0;
  size_t i = 0;
  // Written as a sum because s.size() - p.size() would wrap when the text has fewer words than the
  // phrase.
  while (i + p.size() <= s.size()) {
    bool match = true;
    for (size_t j = 0; j < p.size() && match; ++j) match = s[i + j].word == p[j];
    if (!match) {
      ++i;
      continue;
    }
    // With "new york" to be replaced by "NYC", "in New-York, now" matches characters 3 to 11: "in
    // " is copied, "NYC" added, and copying resumes at the comma. Inserted text is not searched
    // again, as the spans come from the input.
    out += slice(c, copied, s[i].first);
    out += with;
    copied = s[i + p.size() - 1].end;
    i += p.size();
  }
  out += slice(c, copied, c.size());
  return to_utf8(out);
}

bool is_vocab_word(std::string_view w) {
  size_t word_chars = 0;
  for (char32_t c : to_u32(w)) {
    if (is_word_char(c)) {
      ++word_chars;
    } else if (c != U' ' && c != U'\'' && c != U'-' && c != U'\u2019') {
      return false;
    }
  }
  // "C3" passes with two word characters; "C++" has already failed on its plus sign.
  return word_chars >= 2;
}

// Folds letters first, then letter pairs, then repeats. The order matters: "Mickey" becomes
// "miccei" once k is c and y is i, and only then can the doubled c shrink, giving "micei".
std::string sound_key(std::string_view word) {
  std::u32string kept;
  for (char32_t c : to_u32(lowercase(word))) {
    if (!is_word_char(c)) continue;
    switch (c) {
      case U'k': case U'q': case U'ç': c = U'c'; break;
      case U'y': case U'ì': case U'í': case U'î': case U'ï': c = U'i'; break;
      case U'à': case U'á': case U'â': case U'ã': case U'ä': c = U'a'; break;
      case U'è': case U'é': case U'ê': case U'ë': c = U'e'; break;
      case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': c = U'o'; break;
      case U'ù': case U'ú': case U'û': case U'ü': c = U'u'; break;
      default: break;
    }
    kept += c;
  }
  auto replace_all = [](const std::u32string& in, std::u32string_view from, std::u32string_view to) {
    std::u32string out;
    for (size_t i = 0; i < in.size();) {
      if (in.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += in[i++];
      }
    }
    return out;
  };
  kept = replace_all(replace_all(kept, U"ph", U"f"), U"cc", U"c");
  std::u32string collapsed;
  for (char32_t c : kept)
    if (collapsed.empty() || collapsed.back() != c) collapsed += c;
  return to_utf8(collapsed);
}

std::vector<std::string> vocab_tokens(const std::vector<std::string>& vocabulary) {
  std::vector<std::string> out;
  for (const std::string& w : vocabulary) {
    if (!is_vocab_word(w)) continue;
    for (std::string& word : lower_words(w)) out.push_back(std::move(word));
  }
  return out;
}

PreparedText prepare_dictation_text(std::string_view raw, const std::vector<Snippet>& snippets,
                                    const std::vector<Replacement>& replacements,
                                    const std::vector<std::string>& vocabulary) {
  PreparedText out{std::string(raw), {}};
  std::string& text = out.text;
  // The number is the snippet's position in the list, so skipped snippets leave gaps. The closing
  // bracket keeps the mark of snippet 1 from being found inside that of snippet 12.
  for (size_t n = 1; n <= snippets.size(); ++n) {
    const Snippet& snippet = snippets[n - 1];
    if (snippet.text.empty()) continue;
    const std::string mark = to_utf8(std::u32string(1, kMarkOpen)) + std::to_string(n) +
                             to_utf8(std::u32string(1, kMarkClose));
    std::string replaced = replace_phrase(snippet.trigger, mark, text);
    // Only marks that were put into the text are recorded, because finish_dictation_text rejects a
    // cleaned text that lacks a recorded one.
    if (replaced == text) continue;
    out.marks[mark] = snippet.text;
    text = std::move(replaced);
  }
  // Each replacement works on the result of the one before, so list order counts. An empty target
  // is skipped and does not delete the phrase.
  for (const Replacement& r : replacements)
    if (!r.to.empty()) text = replace_phrase(r.from, r.to, text);

  const std::vector<std::string> tokens = vocab_tokens(vocabulary);
  for (const std::string& w : vocabulary) {
    if (!is_vocab_word(w)) continue;
    // Replacing an entry by itself restores its spelling: with the entry "New York", "new-york"
    // becomes "New York".
    text = replace_phrase(w, w, text);
    if (split_words(w).size() != 1) continue;
    const std::u32string key = to_u32(sound_key(w));
    // Short keys would match too many ordinary words. "Anna" has the key "ana", three characters,
    // and gets only the exact correction above.
    if (key.size() >= 4) text = sound_alike_pass(w, key, tokens, text);
  }
  return out;
}

Style dictation_style(const std::optional<std::string>& app_id, const std::vector<AppStyle>& styles,
                      Style default_style) {
  if (!app_id) return default_style;
  // The first row with exactly this id wins.
  for (const AppStyle& row : styles)
    if (row.id == *app_id) return row.style;
  return default_style;
}

std::string finish_dictation_text(std::string_view prepared, const std::optional<std::string>& cleaned,
                                  const MarkTable& marks) {
  // With no marks a cleaned text is accepted as it is, even an empty one. A single missing mark
  // rejects all of it, since that snippet would otherwise be lost.
  bool keep_cleaned = cleaned.has_value();
  for (const auto& [mark, _] : marks)
    if (keep_cleaned && cleaned->find(mark) == std::string::npos) keep_cleaned = false;
  std::string text = keep_cleaned ? *cleaned : std::string(prepared);
  for (const auto& [mark, snippet] : marks) {
    std::string out;
    size_t from = 0;
    // Expands each occurrence and resumes behind it, so a snippet that contains its own mark
    // cannot make this loop endless.
    for (size_t at; (at = text.find(mark, from)) != std::string::npos; from = at + mark.size()) {
      out.append(text, from, at - from);
      out += snippet;
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}
