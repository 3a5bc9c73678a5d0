#include <gtest/gtest.h>

#include <thread>

#include "app/foundation/catalogues.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "tests/support/temp_env.h"

namespace {

// Every test leaves the process on English with no requested tag.
class TranslateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_ui_language("en");
    set_system_languages({"en"});
    set_ui_language("");
  }
};

TEST(PickUiLanguage, RequestedCodeThenSystemTagsThenEnglish) {
  struct Case {
    const char* requested;
    std::vector<std::string> system;
    const char* chosen;
  };
  const Case cases[] = {
      {"de", {"fr_FR", "ru"}, "de"},
      {"pt-BR", {}, "pt-BR"},
      {"zh-Hans", {}, "zh-Hans"},
      {"DE", {"fr_FR.UTF-8"}, "fr"},  // not a code: the system decides
      {"de-AT", {}, "en"},
      {"klingon", {}, "en"},
      {"", {"pt_PT.UTF-8"}, "pt-BR"},
      {"", {"zh_CN"}, "zh-Hans"},
      {"", {"zh-SG"}, "zh-Hans"},
      {"", {"zh_TW", "fr_FR"}, "fr"},
      {"", {"zh-Hant-HK"}, "en"},
      {"", {"zh-HK", "zh-MO", "ZH-HANT"}, "en"},
      {"", {"es-419"}, "es"},
      {"", {"en-GB", "de"}, "en"},
      {"", {"", "-x", "AR_EG.utf8"}, "ar"},
      {"", {"tr_TR.ISO-8859-9", "de"}, "tr"},
      {"", {"sw", "nl_NL", "bn_IN"}, "bn"},
      {"", {"in"}, "en"},
      {"", {}, "en"},
  };
  for (const Case& c : cases) {
    std::string tags;
    for (const auto& t : c.system) tags += t + " ";
    EXPECT_EQ(pick_ui_language(c.requested, c.system), c.chosen) << "requested=" << c.requested << " system=" << tags;
  }
}

TEST(SystemLanguages, ReadFromTheEnvironmentInOrder) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::vector<std::string> tags;
    const char* chosen;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "pt_PT.UTF-8", {"pt_PT.UTF-8"}, "pt-BR"},
      {std::nullopt, std::nullopt, std::nullopt, "C", {}, "en"},
      {"::de::", std::nullopt, std::nullopt, std::nullopt, {"de"}, "de"},
      {"fr:de", "POSIX", "ru_RU.UTF-8", "tr_TR", {"fr", "de", "ru_RU.UTF-8", "tr_TR"}, "fr"},
      {"", "C", "", "id_ID.UTF-8", {"id_ID.UTF-8"}, "id"},
  };
  for (const Case& c : cases) {
    test::TempEnv env;
    env.set("LANGUAGE", c.language);
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    const auto tags = system_languages_from_env();
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(pick_ui_language("", tags), c.chosen);
  }
}

TEST_F(TranslateTest, SettingAndSystemTagsChooseTheLanguage) {
  set_system_languages({"ru_RU.UTF-8"});
  set_ui_language("");
  EXPECT_EQ(ui_language(), "ru");

  EXPECT_TRUE(set_ui_language("de"));
  EXPECT_FALSE(set_ui_language("de"));
  EXPECT_EQ(ui_language(), "de");

  // An unknown tag is not an error: the system tags decide.
  EXPECT_TRUE(set_ui_language("de-AT"));
  EXPECT_EQ(ui_language(), "ru");

  // An empty list keeps the tags; a list replaces them entirely.
  EXPECT_FALSE(set_system_languages({}));
  EXPECT_EQ(ui_language(), "ru");
  EXPECT_TRUE(set_system_languages({"zh-TW", "es-MX"}));
  EXPECT_EQ(ui_language(), "es");
  EXPECT_FALSE(set_system_languages({"es"}));
}

TEST_F(TranslateTest, EnglishFillsPlaceholdersWithoutBuildingATable) {
  set_ui_language("en");
  const size_t built = language_tables_built();
  EXPECT_EQ(translate("Network error: {error}", {{"error", "timed out"}}), "Network error: timed out");
  EXPECT_EQ(translate("The server's answer is too large."), "The server's answer is too large.");
  EXPECT_EQ(language_tables_built(), built);
}

TEST_F(TranslateTest, ChosenLanguageTranslatesAndMissingTextsStayEnglish) {
  set_ui_language("de");
  EXPECT_EQ(translate("Network error: {error}", {{"error", "timed out"}}), "Netzwerkfehler: timed out");
  EXPECT_EQ(translate("A text in no catalogue: {n} and {n}, {other}", {{"n", "1"}}),
            "A text in no catalogue: 1 and 1, {other}");
  set_ui_language("zh-Hans");
  EXPECT_EQ(translate("The server's answer is too large."), "服务器的响应过大。");
  set_ui_language("ar");
  EXPECT_EQ(translate("Network error: {error}", {{"error", "x"}}), "خطأ في الشبكة: x");

  // Switching back reuses the tables built once.
  const size_t built = language_tables_built();
  set_ui_language("de");
  set_ui_language("zh-Hans");
  translate("No change.");
  EXPECT_EQ(language_tables_built(), built);
}

TEST_F(TranslateTest, SwitchingTheLanguageSettingChangesNativeTexts) {
  test::TempEnv env;
  install_live_settings(default_settings());
  set_ui_language(settings_snapshot().language);
  set_system_languages({"en_US.UTF-8"});
  EXPECT_EQ(translate("No change."), "No change.");

  auto saved = replace_settings(
      [](const Settings& old) {
        Settings next = old;
        next.language = "fr";
        return next;
      },
      [](const Settings& copy) { set_ui_language(copy.language); });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(translate("No change."), "Aucune modification.");
  EXPECT_EQ(translate("Write to {path} failed: {error}", {{"path", "/a"}, {"error", "full"}}),
            "L’écriture dans /a a échoué : full");
}

TEST(FillPlaceholders, PairsApplyInOrderToEveryOccurrence) {
  EXPECT_EQ(fill_placeholders("{a}-{a}-{b}", {{"a", "1"}, {"b", "2"}}), "1-1-2");
  EXPECT_EQ(fill_placeholders("{a} {b}", {{"a", "{b}"}, {"b", "x"}}), "x x");    // later pair applies to a value
  EXPECT_EQ(fill_placeholders("{a} {b}", {{"b", "{a}"}, {"a", "x"}}), "x x");
  EXPECT_EQ(fill_placeholders("{b} {a}", {{"a", "{b}"}}), "{b} {b}");           // no pair: stays
  EXPECT_EQ(fill_placeholders("{ {} {a", {{"a", "x"}, {"", "e"}}), "{ e {a");
}

TEST(LanguageTable, LaterCatalogueWinsAndPluralsGiveTheirOtherForm) {
  const EmbeddedCatalogue catalogues[] = {
      {"de", "first.json",
       R"({"strings": {"One": "Eins", "Models": {"one": "{count} Modell", "other": "{count} Modelle"},
                        "Only one": {"one": "Nur eins"}, "Number": 3, "Empty": {}, "Nested": {"other": {"x": 1}}}})"},
      {"fr", "other.json", R"({"strings": {"One": "Un"}})"},
      {"de", "second.json", R"({"strings": {"One": "Eins!"}})"},
  };
  const LanguageTable table = build_language_table("de", catalogues);
  EXPECT_EQ(lookup_translation(table, "One"), "Eins!");
  EXPECT_EQ(lookup_translation(table, "Models"), "{count} Modelle");
  EXPECT_EQ(lookup_translation(table, "Only one"), "Nur eins");
  EXPECT_EQ(lookup_translation(table, "Number"), "Number");
  EXPECT_EQ(lookup_translation(table, "Empty"), "Empty");
  EXPECT_EQ(lookup_translation(table, "Nested"), "Nested");
  EXPECT_EQ(lookup_translation(table, "Missing"), "Missing");
}

TEST(LanguageTable, UnusableCataloguesAreLoggedAndLeaveEnglish) {
  test::TempEnv env;
  const EmbeddedCatalogue catalogues[] = {
      {"ru", "broken.json", R"({"strings": {"One": )"},
      {"ru", "array.json", R"(["One"])"},
      {"ru", "nostrings.json", R"({"strings": ["One"]})"},
      {"ru", "good.json", R"({"strings": {"Two": "Два"}})"},
  };
  const LanguageTable table = build_language_table("ru", catalogues);
  EXPECT_EQ(lookup_translation(table, "One"), "One");
  EXPECT_EQ(lookup_translation(table, "Two"), "Два");
  const std::string log = test::read_file(local_data_dir() / "nubix.log");
  EXPECT_NE(log.find("i18n: broken.json unreadable ("), std::string::npos) << log;
  EXPECT_NE(log.find("); ru shows in English"), std::string::npos) << log;
  EXPECT_NE(log.find("i18n: array.json is not a JSON object; ru shows in English"), std::string::npos) << log;
  EXPECT_NE(log.find("i18n: nostrings.json has no \"strings\" object; ru shows in English"), std::string::npos) << log;
}

TEST_F(TranslateTest, ManyThreadsTranslateWhileTheLanguageChanges) {
  const std::vector<std::string> allowed = {"No change.", "Keine Änderung.", "Aucune modification.", "Değişiklik yok."};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop)
        if (std::find(allowed.begin(), allowed.end(), translate("No change.")) == allowed.end()) ++bad;
    });
  for (int i = 0; i < 300; ++i) set_ui_language(std::array{"en", "de", "fr", "tr"}[i % 4]);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
