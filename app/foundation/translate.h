#pragma once
// User-visible texts of the native side in the user-interface language.
//
// Texts are written in the code as English sentences and passed through translate() when shown;
// the sentence itself is the catalogue key, placeholders ("{error}", "{path}") included. The
// catalogues (app/foundation/i18n/<code>.json, one per language) are compiled into the program.
// Every literal passed to translate() must be in i18n/en.json and in the eleven other files; a
// test checks that, and that each translation keeps the English text's placeholders.
// Log lines are never translated.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TextArg = std::pair<std::string_view, std::string_view>;

// The supported languages, in this order. English is the language of the keys.
inline constexpr std::array<std::string_view, 12> kUiLanguages = {
    "en", "zh-Hans", "hi", "es", "ar", "fr", "bn", "pt-BR", "ru", "id", "de", "tr"};

// The sentence in the chosen language with its placeholders filled. Never fails: a text missing
// from the catalogue (or a malformed entry) comes back in English, placeholders filled. A plural
// entry always yields its "other" form. Callable from any thread.
std::string translate(std::string_view english, std::initializer_list<TextArg> args = {});

// For each (name, value) in order, replaces every "{name}" in the text by value; a value that
// holds a later pair's placeholder is replaced by that pair too. Placeholders without a pair stay.
std::string fill_placeholders(std::string_view text, std::initializer_list<TextArg> args);

// The choice rule: requested when it is exactly one of the twelve codes; else the first system tag
// that maps to one (encoding suffix dropped, "_" read as "-", case ignored; "zh" -> "zh-Hans"
// except traditional tags zh-Hant/zh-TW/zh-HK/zh-MO, which are passed over; "pt" -> "pt-BR");
// else "en".
std::string pick_ui_language(std::string_view requested, const std::vector<std::string>& system_tags);

// Stores the requested tag (the settings' `language`), chooses again, and returns whether the
// chosen language changed (the caller relabels the tray then).
bool set_ui_language(std::string_view requested);

// The set_system_languages command: a non-empty list replaces the system tags (an empty one keeps
// them); the language is chosen again. Returns whether the choice changed.
bool set_system_languages(const std::vector<std::string>& tags);

// The language in use: one of kUiLanguages.
std::string ui_language();

// The system's preferred tags from the environment: LANGUAGE split at ":", then LC_ALL,
// LC_MESSAGES and LANG (each when set and neither "C" nor "POSIX"). The process-wide state starts
// from these on first use.
std::vector<std::string> system_languages_from_env();

// How many language tables have been built (each at most once, on first need). For diagnostics.
size_t language_tables_built();
