// The dictation text pipeline on the cases users meet: snippet marks, replacements, vocabulary
// spelling and sound-alike correction, and the clean-up check.
#include <gtest/gtest.h>

#include "app/flow/text.h"

namespace {

std::string prepare(const std::string& text, std::vector<Snippet> snippets = {}, std::vector<Replacement> repl = {},
                    std::vector<std::string> vocab = {}) {
  return prepare_dictation_text(text, snippets, repl, vocab).text;
}

TEST(FlowText, WordCharactersSpacesAndLowercasingFollowUnicode) {
  EXPECT_EQ(split_words("Olá, mundo! 3º R2-D2 ⟦1⟧ naïve—x"),
            (std::vector<std::string>{"Olá", "mundo", "3º", "R2", "D2", "1", "naïve", "x"}));
  EXPECT_TRUE(is_word_char(U'٣'));   // Arabic-Indic digit
  EXPECT_TRUE(is_word_char(U'Ⅻ'));   // letter number
  EXPECT_FALSE(is_word_char(U'_'));
  EXPECT_TRUE(is_white_space(U'\u00A0'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero width space is not White_Space
  EXPECT_EQ(lowercase("ÀÉÎ STRASSE İ"), "àéî strasse i\u0307");
  EXPECT_EQ(upper_first("ßtraße"), "SStraße");
  EXPECT_EQ(upper_first("notepad"), "Notepad");
  EXPECT_EQ(count_words("  one\u00A0two\tthree\n"), 3u);
  EXPECT_EQ(count_words(" \n "), 0u);

  const auto spans = word_spans(U"Héllo, Wörld");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].word, "wörld");
  EXPECT_EQ(spans[1].first, 7u);  // characters, not bytes
  EXPECT_EQ(spans[1].end, 12u);
}

TEST(FlowText, ReplacePhraseMatchesWordsWhateverSeparatesThem) {
  struct Case {
    const char *phrase, *with, *text, *want;
  } cases[] = {
      {"my address", "X", "Send it to my Address, please", "Send it to X, please"},
      {"my address", "X", "my, address", "X"},
      {"my address", "X", "my\naddress and my  address", "X and X"},
      {"open ai", "OpenAI", "I use open-ai daily", "I use OpenAI daily"},
      {"...", "X", "dots ... stay", "dots ... stay"},
      {"a a", "b", "a a a", "b a"},  // left to right, no overlap
      {"ab", "X", "abc ab", "abc X"},  // whole words only
  };
  for (const Case& c : cases) EXPECT_EQ(replace_phrase(c.phrase, c.with, c.text), c.want) << c.text;
}

TEST(FlowText, SnippetsBecomeMarksThatSurviveACleanUpAndExpandAtTheEnd) {
  const std::vector<Snippet> one = {{"s1", "my address", "221B Baker Street"}};
  const PreparedText p = prepare_dictation_text("Send it to my Address, please", one, {}, {});
  EXPECT_EQ(p.text, "Send it to ⟦1⟧, please");
  EXPECT_EQ(finish_dictation_text(p.text, std::nullopt, p.marks), "Send it to 221B Baker Street, please");
  EXPECT_EQ(finish_dictation_text(p.text, std::string("Please send it to ⟦1⟧."), p.marks),
            "Please send it to 221B Baker Street.");
  // A clean-up that lost the mark is thrown away as a whole.
  EXPECT_EQ(finish_dictation_text(p.text, std::string("Please send it to my address."), p.marks),
            "Send it to 221B Baker Street, please");

  // Twelve snippets, the 2nd and the 10th said: ⟦10⟧ comes before ⟦2⟧ and is expanded first.
  std::vector<Snippet> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back({"", "trigger" + std::to_string(i), "text" + std::to_string(i)});
  const PreparedText q = prepare_dictation_text("trigger2 then trigger10", twelve, {}, {});
  EXPECT_EQ(q.text, "⟦2⟧ then ⟦10⟧");
  ASSERT_EQ(q.marks.size(), 2u);
  EXPECT_EQ(q.marks.begin()->first, "⟦10⟧");
  EXPECT_EQ(finish_dictation_text(q.text, std::nullopt, q.marks), "text2 then text10");

  // An empty snippet text is skipped but keeps its number.
  const PreparedText r = prepare_dictation_text("alpha beta", {{"", "alpha", ""}, {"", "beta", "B"}}, {}, {});
  EXPECT_EQ(r.text, "alpha ⟦2⟧");
}

TEST(FlowText, ReplacementsWithoutATargetAreSkipped) {
  EXPECT_EQ(prepare("I use open-ai daily", {}, {{"", "open ai", "OpenAI"}}), "I use OpenAI daily");
  EXPECT_EQ(prepare("keep this word", {}, {{"", "this", ""}}), "keep this word");
}

TEST(FlowText, SoundKeysAndVocabularyEntries) {
  EXPECT_EQ(sound_key("Memphis"), "memfis");
  EXPECT_EQ(sound_key("Kubernetes"), "cubernetes");
  EXPECT_EQ(sound_key("yacc"), "iac");
  EXPECT_EQ(sound_key("Tokyo"), "tocio");
  EXPECT_EQ(sound_key("Ça ôté"), "caote");
  EXPECT_FALSE(is_vocab_word("C#"));
  EXPECT_TRUE(is_vocab_word("R2-D2"));
  EXPECT_TRUE(is_vocab_word("O\u2019Brien"));
  EXPECT_FALSE(is_vocab_word("a.b.c"));
  EXPECT_EQ(vocab_tokens({"C#", "New York", "R2-D2"}), (std::vector<std::string>{"new", "york", "r2", "d2"}));
}

TEST(FlowText, VocabularyFixesSpellingAndSoundAlikesButOnlyCloseOnes) {
  struct Case {
    const char *entry, *text, *want;
  } cases[] = {
      {"Kubernetes", "deploy to kubernetes now", "deploy to Kubernetes now"},
      {"Kubernetes", "deploy to cooper nettis", "deploy to cooper nettis"},  // key copernetis
      {"Kubernetes", "deploy to cubernetes", "deploy to Kubernetes"},
      {"Memphis", "memfi and memfis", "memfi and Memphis"},  // one edit needs a key of 7 or more
      {"Anthropic", "ask anthropik", "ask Anthropic"},       // equal key
      {"Anthropic", "ask antropic", "ask Anthropic"},        // one edit
      {"Anthropic", "ask antrophic", "ask antrophic"},       // key antrofic: two edits
      {"Tokyo", "fly to tokio or tokia", "fly to Tokyo or tokia"},  // key of 5: equal keys only
      {"Kubernetes", "cuber - netes", "Kubernetes"},         // space, hyphen, space joins a window
      {"Kubernetes", "cuber, netes", "cuber, netes"},        // a comma does not
      {"C#", "c sharp", "c sharp"},
      {"R2-D2", "r2 d2 beeps", "R2-D2 beeps"},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare(c.text, {}, {}, {c.entry}), c.want) << c.entry << " / " << c.text;
  // Words that are vocabulary words themselves are never replaced by another entry.
  EXPECT_EQ(prepare("anthropic and antropic", {}, {}, {"antropic", "Anthropic"}), "Anthropic and antropic");
}

TEST(FlowText, StyleComesFromTheApplicationsRowElseTheDefault) {
  const std::vector<AppStyle> styles = {{"slack", "Slack", Style::verbatim}, {"slack", "Slack", Style::polished}};
  EXPECT_EQ(dictation_style(std::string("slack"), styles, Style::natural), Style::verbatim);
  EXPECT_EQ(dictation_style(std::string("Slack"), styles, Style::natural), Style::natural);
  EXPECT_EQ(dictation_style(std::nullopt, styles, Style::polished), Style::polished);
}

}  // namespace
