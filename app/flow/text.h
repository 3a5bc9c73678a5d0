#pragma once
// The dictation text pipeline: the user's snippets, replacements and vocabulary applied to a raw
// transcript, and the style chosen for the application that receives it. Pure functions over
// Unicode characters (code points); word characters are the letters and digits of the Unicode
// tables (Alphabetic or a numeric general category), white space is Unicode White_Space, and
// lowercasing is the full Unicode mapping.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/flow/lists.h"

// Character classes and case mapping used by the pipeline (and by word counting elsewhere).
bool is_word_char(char32_t c);
bool is_white_space(char32_t c);
std::u32string to_u32(std::string_view utf8);  // invalid UTF-8 becomes U+FFFD
std::string to_utf8(std::u32string_view text);
// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view text);
std::string lowercase(std::string_view utf8);
// The text with its first character in upper case (full mapping), the rest unchanged.
std::string upper_first(std::string_view utf8);

// Number of runs of characters between white space.
uint64_t count_words(std::string_view utf8);

// One word of a text: lowercased, with the index of its first character and the index after its
// last (counted in characters).
struct WordSpan {
  std::string word;
  size_t first = 0;
  size_t end = 0;
};

// The maximal runs of word characters, in order, unchanged.
std::vector<std::string> split_words(std::string_view text);
std::vector<WordSpan> word_spans(std::u32string_view chars);

// Every occurrence of the phrase's words (whatever their case and whatever separates them) becomes
// the replacement, from the start of the first word to the end of the last; left to right, no
// overlaps. A phrase without words changes nothing.
std::string replace_phrase(std::string_view phrase, std::string_view replacement, std::string_view text);

// Whether a vocabulary entry takes part in correction: at least two word characters and nothing
// but word characters, spaces, apostrophes (' and U+2019) and hyphens.
bool is_vocab_word(std::string_view w);
// The key sound-alike words are compared by ("Memphis" -> "memfis").
std::string sound_key(std::string_view word);
// The lowercased words of every usable vocabulary entry, duplicates kept.
std::vector<std::string> vocab_tokens(const std::vector<std::string>& vocabulary);

// Snippet marks ("⟦1⟧") to the snippet text they stand for, in byte order of the marks.
using MarkTable = std::map<std::string, std::string>;

struct PreparedText {
  std::string text;
  MarkTable marks;
};

// Snippet triggers become numbered marks, then replacements, then vocabulary spelling and
// sound-alike correction.
PreparedText prepare_dictation_text(std::string_view text, const std::vector<Snippet>& snippets,
                                    const std::vector<Replacement>& replacements,
                                    const std::vector<std::string>& vocabulary);

// The style of the application's own row, else the default.
Style dictation_style(const std::optional<std::string>& app_id, const std::vector<AppStyle>& styles,
                      Style default_style);

// Takes the cleaned text only when it still holds every mark, then expands the marks.
std::string finish_dictation_text(std::string_view prepared, const std::optional<std::string>& cleaned,
                                  const MarkTable& marks);
