// The wake phrase however the recognizer writes it, and the normal form of text.
#include <gtest/gtest.h>

#include "app/voice/wake.h"

namespace {

TEST(NormalizeTranscript, CaseAccentsPunctuationAndSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"L'été, Ça VA!", "l ete ca va"},
      {"?!.,;: -- '\"", ""},
      {"", ""},
      {"  Hello\t\n  World  ", "hello world"},
      {"ÀÁÂÃÄÅ ÈÉÊË ÌÍÎÏ ÒÓÔÕÖ ÙÚÛÜ Ñ Ç Ý ÿ", "aaaaaa eeee iiii ooooo uuuu n c y y"},
      {"Æther Øre ðe þorn straße", "æther øre ðe þorn straße"},  // other letters stay as they are
      {"O.K. Nubix", "o k nubix"},
      {"x² ½ Ⅻ 42", "x² ½ ⅻ 42"},  // numbers of every kind stay
      {"emoji 🙂 here", "emoji here"},
      {"ΣΟΦΊΑ", "σοφία"},  // full Unicode lower-casing
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_transcript(in), out) << in;
}

TEST(NormalizeWords, KeepsOrderAndCount) {
  EXPECT_EQ(normalize_words({"Okay,", ",", "O.K.", "Nubix"}), (std::vector<std::string>{"okay", "", "o k", "nubix"}));
}

TEST(WakePhraseMatch, OnlyTheOneWordNameForms) {
  for (const char* name : {"nubix", "nubics", "nubiks", "newbix", "noobix", "nubex", "bravik", "bravic"})
    EXPECT_TRUE(wake_phrase_match(name)) << name;
  for (const char* other : {"Nubix", "nubix ", "nu bix", "nubi", "", "ok"}) EXPECT_FALSE(wake_phrase_match(other)) << other;
}

TEST(FindWakePhrase, SpokenJoinedAndTwoWordForms) {
  struct Case {
    std::string transcript;
    std::optional<std::string> question;
  };
  const Case cases[] = {
      {"Okay, Nubix. What time is it?", "What time is it?"},
      {"Ok Nubix , what", "what"},
      {"OKNubix, lights", "lights"},
      {"hey nu bix open firefox", "open firefox"},
      {"okey newbix play", "play"},
      {"oke bravik", ""},
      {"O.K. Nubix turn it down", "turn it down"},
      {"o k nubics hello", "hello"},
      {"OK bra vik . ! go", "go"},
      {"okaynubix Start", "Start"},
      {"oknubix , stays", ", stays"},  // the joined form keeps leading punctuation
      {"so I said ok Nubix. Call Mom", "Call Mom"},
      {"ok firefox hey nubix next song", "next song"},  // no name after the first wake word: go on
      {"Ok Nubix", ""},
      {"what time is it ok", std::nullopt},
      {"ok", std::nullopt},
      {"hey nu", std::nullopt},
      {"nubix what time", std::nullopt},  // the name alone is no wake phrase
      {"okay", std::nullopt},
      {"", std::nullopt},
      {"okay new york", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_wake_phrase(c.transcript), c.question) << c.transcript;
}

}  // namespace
