#pragma once
// Hearing the assistant's name however the recognizer writes it ("OK Nubix", "okay, nu bix",
// "OKNubix", "hey newbix" …), and the normal form of text that the voice assistant compares words
// in. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Lower-case, accents of Latin letters removed (é → e, ç → c, ñ → n …), every character that is
// neither a letter nor a digit turned into a space, single spaces between words, none at the ends.
// "L'été, Ça VA!" → "l ete ca va"; text of punctuation alone → "".
std::string normalize_transcript(std::string_view text);

// normalize_transcript of each word: same order, same count (a word may become "" or "o k").
std::vector<std::string> normalize_words(const std::vector<std::string>& words);

// True exactly when a normal word is one of the one-word written forms of the name.
bool wake_phrase_match(std::string_view word);

// The question after the first wake phrase of the transcript, as the recognizer wrote it (capitals
// and punctuation kept); "" when the phrase ends the transcript; nullopt when there is none.
// A wake word ("ok", "okay", "okey", "oke", "hey", "o k", or "o" then "k") followed by a name form
// of one or two words, or a wake word glued to the name ("OKNubix").
std::optional<std::string> find_wake_phrase(std::string_view transcript);
