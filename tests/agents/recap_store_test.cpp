#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "app/agents/recap_store.h"
#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace {

std::filesystem::path recap_path() { return local_data_dir() / "recap.json"; }
std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

std::vector<std::filesystem::path> corrupt_copies() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(local_data_dir()))
    if (e.path().filename().string().starts_with("recap.json.corrupt-")) out.push_back(e.path());
  return out;
}

const char* kTurn =
    R"({"agent":"integration_claude","project":"shop","start":1000,"end":1100,"filesChanged":1,"linesAdded":2,"linesRemoved":3,"commandsRun":4,"questions":5})";

TEST(RecapStore, LoadsPrefsOnlyAndWritesAllFourMembersBack) {
  test::TempEnv env;
  test::write_file(recap_path(), R"({"prefs":{"enabled":false}})");
  recap::Store store = load_recap(2000);
  EXPECT_TRUE(store.turns.empty());
  EXPECT_FALSE(store.prefs.enabled);
  EXPECT_FALSE(store.prefs.hide_projects);
  EXPECT_EQ(store.schema_version, 1u);
  ASSERT_TRUE(save_recap(store));
  EXPECT_EQ(test::read_file(recap_path()),
            R"({"schemaVersion":1,"turns":[],"decisions":[],"prefs":{"enabled":false,"hideProjects":false,"lastShownWeek":""}})");
}

TEST(RecapStore, RoundTripsRecordsInTheirOrderAndKeepsTheSchemaVersion) {
  test::TempEnv env;
  const std::string text = std::string(R"({"schemaVersion":7,"turns":[)") + kTurn +
                           R"(],"decisions":[{"agent":"agent_codex","date":1050,"decision":"deny"}],)"
                           R"("prefs":{"enabled":true,"hideProjects":true,"lastShownWeek":"2026-12-14"}})";
  test::write_file(recap_path(), text);
  recap::Store store = load_recap(2000);
  ASSERT_EQ(store.turns.size(), 1u);
  ASSERT_TRUE(save_recap(store));
  EXPECT_EQ(test::read_file(recap_path()), text);
  EXPECT_TRUE(corrupt_copies().empty());
}

TEST(RecapStore, UnusableFilesAreSetAside) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::string no_questions = kTurn;
  no_questions.replace(no_questions.find(",\"questions\":5"), 14, "");
  std::string dup = kTurn;
  dup.insert(1, R"("agent":"x",)");
  std::string negative = kTurn;
  negative.replace(negative.find("\"linesAdded\":2"), 14, "\"linesAdded\":-2");
  std::string fraction = kTurn;
  fraction.replace(fraction.find("\"start\":1000"), 12, "\"start\":1000.5");
  std::string too_big = kTurn;
  too_big.replace(too_big.find("\"commandsRun\":4"), 15, "\"commandsRun\":4294967296");
  const Case cases[] = {
      {"turn without questions", std::string(R"({"turns":[)") + no_questions + "]}"},
      {"duplicate member", std::string(R"({"turns":[)") + dup + "]}"},
      {"duplicate top-level member", R"({"prefs":{},"prefs":{}})"},
      {"negative count", std::string(R"({"turns":[)") + negative + "]}"},
      {"fractional time", std::string(R"({"turns":[)") + fraction + "]}"},
      {"count beyond 32 bits", std::string(R"({"turns":[)") + too_big + "]}"},
      {"decision without date", R"({"decisions":[{"agent":"a","decision":"allow"}]})"},
      {"prefs member of the wrong type", R"({"prefs":{"enabled":"yes"}})"},
      {"not an object", "[1,2]"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    test::TempEnv env;
    test::write_file(recap_path(), c.text);
    recap::Store store = load_recap(2000);
    EXPECT_TRUE(store.turns.empty() && store.decisions.empty() && store.prefs.enabled) << c.what;
    EXPECT_FALSE(std::filesystem::exists(recap_path())) << c.what;
    const auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u) << c.what;
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex(R"(recap\.json\.corrupt-\d{8}-\d{6})")));
    EXPECT_EQ(test::read_file(copies[0]), c.text);
    EXPECT_NE(log_text().find(recap_path().string() + " was not usable — kept as " + copies[0].string()),
              std::string::npos)
        << c.what;
  }
}

TEST(RecapStore, ATwentyMegabyteFileIsSetAsideUnread) {
  test::TempEnv env;
  test::write_file(recap_path(), std::string(20 * 1024 * 1024, ' '));
  recap::Store store = load_recap(2000);
  EXPECT_EQ(corrupt_copies().size(), 1u);
  EXPECT_TRUE(store.turns.empty());
}

TEST(RecapStore, MissingAndUnreadableFiles) {
  test::TempEnv env;
  recap::Store fresh = load_recap(2000);
  EXPECT_EQ(fresh.path, recap_path());
  EXPECT_TRUE(log_text().empty());

  std::filesystem::create_directories(recap_path());  // a folder cannot be read as the file
  recap::Store store = load_recap(2000);
  EXPECT_TRUE(store.turns.empty());
  EXPECT_NE(log_text().find("can't read " + recap_path().string() + ": "), std::string::npos);
  EXPECT_TRUE(corrupt_copies().empty());
  EXPECT_TRUE(std::filesystem::is_directory(recap_path()));  // left alone

  // Saving over a folder fails: logged, the temporary file is gone, the store remembers.
  EXPECT_FALSE(save_recap(store));
  EXPECT_TRUE(store.unsaved);
  EXPECT_NE(log_text().find("could not save the weekly recap history: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(local_data_dir() / ("recap.json.bravik-" + std::to_string(getpid()))));
}

TEST(RecapStore, PrunesByAgeAndCount) {
  const int64_t now = 100'000'000;
  recap::Store store;
  store.decisions.push_back({"a", now - recap::kKeepSeconds, "allow"});
  store.decisions.push_back({"b", now - recap::kKeepSeconds - 1, "deny"});
  store.turns.push_back({"a", "p", now - recap::kKeepSeconds - 1, now, 0, 0, 0, 0, 0});
  prune_recap(store, now);
  ASSERT_EQ(store.decisions.size(), 1u);
  EXPECT_EQ(store.decisions[0].agent, "a");
  EXPECT_TRUE(store.turns.empty());

  // 10,005 turns appended out of time order: the five oldest go, equal starts keep their order.
  for (int i = 0; i < 10'005; ++i) store.turns.push_back({"t" + std::to_string(i), "p", now - (i % 2 ? i : 20'000), now});
  prune_recap(store, now);
  ASSERT_EQ(store.turns.size(), 10'000u);
  EXPECT_EQ(store.turns.front().agent, "t10");  // the five dropped are t0, t2, t4, t6, t8 (start now-20,000)
  EXPECT_EQ(store.turns.back().agent, "t1");
}

TEST(RecapCommands, AnswerFromTheManagedStore) {
  test::TempEnv env;
  EXPECT_FALSE(recap_prefs().has_value());  // nothing managed yet
  recap::Store store = load_recap(5000);
  store.turns.push_back({"a", "p", 100, 200});
  store.turns.push_back({"b", "q", 300, 400});
  store.decisions.push_back({"a", 250, "allow"});
  store.tallies["open"] = recap::SessionTally{};
  store.approval_agents["1-1"] = "a";
  manage_recap_store(std::move(store));

  EXPECT_EQ(recap_history(0)->at("turns").size(), 2u);
  const Json later = *recap_history(300);
  EXPECT_EQ(later.dump(),
            R"({"turns":[{"agent":"b","project":"q","start":300,"end":400,"filesChanged":0,"linesAdded":0,"linesRemoved":0,"commandsRun":0,"questions":0}],"decisions":[],"prefs":{"enabled":true,"hideProjects":false,"lastShownWeek":""}})");
  EXPECT_EQ(recap_history(1000)->at("turns").size(), 0u);

  EXPECT_EQ(*recap_mark_shown("2026-1-14"), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(recap_path()));  // ignored: nothing saved
  recap_mark_shown("2026-12-14");
  EXPECT_EQ(recap_prefs()->at("lastShownWeek"), "2026-12-14");
  recap_set_hide_projects(true);
  recap_set_enabled(false);
  with_recap_store([](recap::Store& s) {
    EXPECT_TRUE(s.tallies.empty());
    EXPECT_TRUE(s.approval_agents.empty());
    EXPECT_EQ(s.turns.size(), 2u);
  });
  recap_clear();
  EXPECT_EQ(test::read_file(recap_path()),
            R"({"schemaVersion":1,"turns":[],"decisions":[],"prefs":{"enabled":false,"hideProjects":true,"lastShownWeek":"2026-12-14"}})");
  unmanage_recap_store();
}

TEST(RecapCommands, FlushWritesWhatAnEarlierSaveCouldNot) {
  test::TempEnv env;
  recap::Store store = load_recap(5000);
  store.turns.push_back({"a", "p", 100, 200});
  store.unsaved = true;
  manage_recap_store(std::move(store));
  flush_recap();
  auto on_disk = parse_recap_history(test::read_file(recap_path()));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->turns.size(), 1u);
  std::filesystem::remove(recap_path());
  flush_recap();  // nothing unsaved: no write
  EXPECT_FALSE(std::filesystem::exists(recap_path()));
  unmanage_recap_store();
}

}  // namespace
