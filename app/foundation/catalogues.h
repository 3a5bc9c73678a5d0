#pragma once
// The translation catalogues compiled into the program, and the table built from them for one
// language. Used by translate(); tests feed their own catalogues to build_language_table().
#include <span>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>

#include "app/foundation/json.h"

struct EmbeddedCatalogue {
  std::string_view code;       // "de"
  std::string_view file_name;  // "de.json"
  std::string_view text;       // the file's bytes
};

// The files of app/foundation/i18n, English first, then the others in kUiLanguages order
// (generated at build time).
std::span<const EmbeddedCatalogue> embedded_catalogues();

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// English text -> the language's value (a text, or a plural object of category -> text).
using LanguageTable = std::unordered_map<std::string, Json, TextHash, std::equal_to<>>;

// Builds the table for one code from the catalogues in order. A catalogue is
// {"strings": {English: value, ...}} and applies when its code is the one asked for; a later
// catalogue's value replaces an earlier one. A catalogue that is not JSON, not an object or has no
// "strings" object is logged ("i18n: ...") and skipped, so its texts show in English.
LanguageTable build_language_table(std::string_view code, std::span<const EmbeddedCatalogue> catalogues);

// The translation of english in a table: its text, or a plural object's "other" form (else its
// first form); english itself when the entry is missing or not usable.
std::string_view lookup_translation(const LanguageTable& table, std::string_view english);

// The table of one code from the embedded catalogues.
LanguageTable load_catalogues(std::string_view code);
