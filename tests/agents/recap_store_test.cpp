/*
 * Checks the recap history from file to memory and back: loading, setting aside what cannot be
 * used, saving, pruning, and the commands that work on the managed store. A load that finds an
 * unusable recap.json renames it to a dated corrupt copy and returns the defaults. Two flags carry
 * trouble from one call to the next: keep_existing makes a save move the old file first or refuse,
 * and unsaved makes a later flush write. The command tests hand a store over with
 * manage_recap_store and release it at the end, so that the next test starts without one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <regex>

#include "app/agents/recap_store.h"
#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace {

// Worked out on each call, because each test has its own TempEnv and with it another data folder.
std::filesystem::path recap_path() { return local_data_dir() / "recap.json"; }
std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

// Finds set-aside files and folders alike by their name. The data folder must exist, since
// directory_iterator throws otherwise.
std::vector<std::filesystem::path> corrupt_copies() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(local_data_dir()))
    if (e.path().filename().string().starts_with("recap.json.corrupt-")) out.push_back(e.path());
  return out;
}

// The members stand in the order and spacing that a save writes, because the round trip below
// compares whole texts. The damaged variants also search for exact pieces of this string.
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
  // Version 7 differs from the default of 1, so the comparison shows that the loaded version is
  // written back and not replaced.
  const std::string text = std::string(R"({"schemaVersion":7,"turns":[)") + kTurn +
                           R"(],"decisions":[{"agent":"agent_codex","date":1050,"decision":"deny"}],)"
                           R"("prefs":{"enabled":true,"hideProjects":true,"lastShownWeek":"2026-12-14"}})";
  test::write_file(recap_path(), text);
  // The time passed in is 2000, soon after the turn's start at 1000, so the turn is too young to
  // be pruned.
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
  // The 14 characters are the comma, the quoted name, the colon and the digit, so the object stays
  // well-formed and lacks just this member.
  no_questions.replace(no_questions.find(",\"questions\":5"), 14, "");
  std::string dup = kTurn;
  // Position 1 is right after the opening brace, which gives the object two "agent" members.
  dup.insert(1, R"("agent":"x",)");
  std::string negative = kTurn;
  negative.replace(negative.find("\"linesAdded\":2"), 14, "\"linesAdded\":-2");
  std::string fraction = kTurn;
  fraction.replace(fraction.find("\"start\":1000"), 12, "\"start\":1000.5");
  std::string too_big = kTurn;
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit count can hold.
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
    // A new environment for each case, so that exactly one corrupt copy can be expected every
    // time.
    test::TempEnv env;
    test::write_file(recap_path(), c.text);
    recap::Store store = load_recap(2000);
    // One bad member spoils the whole file: the valid parts are not kept either, and the store
    // holds the defaults, with enabled set.
    EXPECT_TRUE(store.turns.empty() && store.decisions.empty() && store.prefs.enabled) << c.what;
    EXPECT_FALSE(std::filesystem::exists(recap_path())) << c.what;
    const auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u) << c.what;
    // The suffix is eight digits for the date and six for the time, separated by a dash.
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

TEST(RecapStore, MissingFileGivesTheDefaultsQuietly) {
  test::TempEnv env;
  recap::Store fresh = load_recap(2000);
  EXPECT_EQ(fresh.path, recap_path());
  // No file is the normal first start: there is nothing to protect, so the first save may write at
  // once.
  EXPECT_FALSE(fresh.keep_existing);
  EXPECT_TRUE(log_text().empty());
}

// Runs fn in a child process as an ordinary user (uid 65534 when this test runs as root, so that
// file modes apply); returns the child's exit code.
template <typename F>
int as_ordinary_user(const test::TempEnv& env, F fn) {
  // As root, the whole tree is first given to uid 65534, or the child could not work in its own
  // data folder. The codes 97, 98 and 99 stand for a failed change of owner, a child that did not
  // exit normally and a failed change of user, so fn should return other values.
  if (::getuid() == 0) {
    // lchown changes a symbolic link itself and not the file it points to, which may lie outside
    // the tree.
    for (const auto& e : std::filesystem::recursive_directory_iterator(env.root()))
      if (::lchown(e.path().c_str(), 65534, 65534) != 0) return 97;
    if (::chown(env.root().c_str(), 65534, 65534) != 0) return 97;
  }
  const pid_t pid = ::fork();
  // The child leaves through _exit on both paths, so it never returns into the test runner and
  // runs no exit handlers inherited from the parent.
  if (pid == 0) {
    // Group before user, because the right to change the group is gone after setuid.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// One turn after a start that could not read recap.json: the old history survives whole, set
// aside, and recap.json holds the new turn.
TEST(RecapStore, AFileThatCannotBeReadIsSetAsideAndNeverOverwritten) {
  const std::string old_text = std::string(R"({"schemaVersion":1,"turns":[)") + kTurn + R"(],"decisions":[]})";
  // Agent, project, start and end; the counts keep their defaults.
  const recap::Turn new_turn{"agent_codex", "site", 3000, 3100};

  {  // a folder where the file should be: the read fails (EISDIR)
    test::TempEnv env;
    std::filesystem::create_directories(recap_path());
    // The file inside shows later that the folder was moved whole, with its contents.
    test::write_file(recap_path() / "inside", old_text);
    recap::Store store = load_recap(2000);
    EXPECT_NE(log_text().find("can't read " + recap_path().string() + ": "), std::string::npos);
    EXPECT_TRUE(store.turns.empty());
    store.turns.push_back(new_turn);
    ASSERT_TRUE(save_recap(store));
    const auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_file(copies[0] / "inside"), old_text);
    auto saved = parse_recap_history(test::read_file(recap_path()));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->turns.size(), 1u);
    EXPECT_EQ(saved->turns[0].agent, "agent_codex");
  }

  {  // mode 0200 for an ordinary user: EACCES
    test::TempEnv env;
    test::write_file(recap_path(), old_text);
    ::chmod(recap_path().c_str(), 0200);
    // Root may read a file whatever its mode, so the load has to run as an ordinary user to be
    // refused. The child returns 1 if turns were loaded and 2 if the save failed; the parent then
    // checks the files it left.
    const int rc = as_ordinary_user(env, [&] {
      recap::Store store = load_recap(2000);
      if (!store.turns.empty()) return 1;
      store.turns.push_back(new_turn);
      return save_recap(store) ? 0 : 2;
    });
    ASSERT_EQ(rc, 0);
    const auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_file(copies[0]), old_text);
    auto saved = parse_recap_history(test::read_file(recap_path()));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->turns.size(), 1u);
    EXPECT_EQ(saved->turns[0].agent, "agent_codex");
  }
}

// A FIFO in recap.json's place held the start for good, a link to /dev/zero was read to its limit:
// both are unreadable files, set aside at once.
TEST(RecapStore, AFileThatIsNoFileIsSetAsideAtOnce) {
  for (const std::string kind : {"fifo", "zero"}) {
    test::TempEnv env;
    // Neither mkfifo nor create_symlink creates parent folders.
    std::filesystem::create_directories(recap_path().parent_path());
    if (kind == "fifo")
      ASSERT_EQ(::mkfifo(recap_path().c_str(), 0600), 0);
    else
      std::filesystem::create_symlink("/dev/zero", recap_path());
    recap::Store store = load_recap(2000);
    EXPECT_TRUE(store.turns.empty());
    EXPECT_NE(log_text().find("can't read " + recap_path().string() + ": not a usable file"), std::string::npos)
        << log_text();
    EXPECT_EQ(corrupt_copies().size(), 1u) << kind;
    // symlink_status looks at the link itself. Following it would find /dev/zero, which exists
    // whether or not the link was moved away.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(recap_path()))) << kind;
  }
}

// When the unreadable file cannot even be moved aside, no save replaces it; once it can be moved,
// the next save moves it and writes.
TEST(RecapStore, AnUnreadableFileThatCannotBeMovedIsKept) {
  test::TempEnv env;
  std::filesystem::create_directories(recap_path());
  test::write_file(recap_path() / "inside", "history");
  // Every set-aside name of the next minute is taken by a folder that is not empty.
  std::vector<std::filesystem::path> blockers;
  const std::time_t now = std::time(nullptr);
  // The set-aside name carries the time in seconds, so one name for each of the next 60 seconds is
  // blocked, starting with the current one. The load has to happen within that minute.
  for (int i = 0; i < 60; ++i) {
    const std::time_t t = now + i;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    blockers.push_back(local_data_dir() / (std::string("recap.json.corrupt-") + stamp));
    // The file inside matters: a folder can be renamed over an empty folder, but not over one with
    // contents.
    test::write_file(blockers.back() / "taken", "x");
  }
  recap::Store store = load_recap(2000);
  EXPECT_TRUE(store.keep_existing);
  EXPECT_NE(log_text().find("was not usable and could not be set aside"), std::string::npos);
  store.turns.push_back({"a", "p", 2100, 2200});
  // The save tries the move again and is refused again. It reports the error, sets unsaved and
  // leaves the old contents where they are.
  auto refused = save_recap(store);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("could not save the weekly recap history: "), std::string::npos);
  EXPECT_TRUE(store.unsaved);
  EXPECT_EQ(test::read_file(recap_path() / "inside"), "history");

  for (const auto& b : blockers) std::filesystem::remove_all(b);
  // With the names free, the same call first moves the old folder aside, then writes the new file
  // and clears keep_existing.
  ASSERT_TRUE(save_recap(store));
  EXPECT_FALSE(store.keep_existing);
  const auto copies = corrupt_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::read_file(copies[0] / "inside"), "history");
  EXPECT_EQ(parse_recap_history(test::read_file(recap_path()))->turns.size(), 1u);
}

TEST(RecapStore, AFailedSaveIsLoggedAndRemembered) {
  test::TempEnv env;
  // Loaded before the folder appears, so keep_existing is not set and the failure comes from the
  // write itself, not from a refusal to replace an unreadable file.
  recap::Store store = load_recap(2000);
  // Saving over a folder fails: logged, the temporary file is gone, the store remembers.
  std::filesystem::create_directories(recap_path() / "x");
  auto failed = save_recap(store);
  ASSERT_FALSE(failed);
  // rfind with position 0 matches only at the start, so the message has to begin with this text.
  EXPECT_EQ(failed.error().rfind("could not save the weekly recap history: ", 0), 0u);
  EXPECT_TRUE(store.unsaved);
  EXPECT_NE(log_text().find("could not save the weekly recap history: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(local_data_dir() / ("recap.json.bravik-" + std::to_string(getpid()) + "-0")));
}

TEST(RecapStore, PrunesByAgeAndCount) {
  const int64_t now = 100'000'000;
  recap::Store store;
  // An entry exactly kKeepSeconds old stays, and one that is a second older goes.
  store.decisions.push_back({"a", now - recap::kKeepSeconds, "allow"});
  store.decisions.push_back({"b", now - recap::kKeepSeconds - 1, "deny"});
  // A turn's age is counted from its start: this one ends now but started one second too early, so
  // it goes.
  store.turns.push_back({"a", "p", now - recap::kKeepSeconds - 1, now, 0, 0, 0, 0, 0});
  prune_recap(store, now);
  ASSERT_EQ(store.decisions.size(), 1u);
  EXPECT_EQ(store.decisions[0].agent, "a");
  EXPECT_TRUE(store.turns.empty());

  // 10,005 turns appended out of time order: the five oldest go, equal starts keep their order.
  for (int i = 0; i < 10'005; ++i) store.turns.push_back({"t" + std::to_string(i), "p", now - (i % 2 ? i : 20'000), now});
  // Turns with odd i start at now - i, the 5,003 with even i all start at now - 20,000. Sorted by
  // start, the even ones come first in the order they were added, and t1, at now - 1, is the
  // newest.
  prune_recap(store, now);
  ASSERT_EQ(store.turns.size(), 10'000u);
  EXPECT_EQ(store.turns.front().agent, "t10");  // the five dropped are t0, t2, t4, t6, t8 (start now-20,000)
  EXPECT_EQ(store.turns.back().agent, "t1");
}

TEST(RecapCommands, AnswerFromTheManagedStore) {
  test::TempEnv env;
  // Without a managed store a command returns an error instead of default values.
  EXPECT_FALSE(recap_prefs().has_value());  // nothing managed yet
  recap::Store store = load_recap(5000);
  store.turns.push_back({"a", "p", 100, 200});
  store.turns.push_back({"b", "q", 300, 400});
  store.decisions.push_back({"a", 250, "allow"});
  // Placed here so that the effect of switching the recap off on unfinished sessions and open
  // requests can be seen below.
  store.tallies["open"] = recap::SessionTally{};
  store.approval_agents["1-1"] = "a";
  manage_recap_store(std::move(store));

  EXPECT_EQ(recap_history(0)->at("turns").size(), 2u);
  // The limit is inclusive: the turn starting at exactly 300 stays, while the turn from 100 and
  // the decision from 250 fall out.
  const Json later = *recap_history(300);
  EXPECT_EQ(later.dump(),
            R"({"turns":[{"agent":"b","project":"q","start":300,"end":400,"filesChanged":0,"linesAdded":0,"linesRemoved":0,"commandsRun":0,"questions":0}],"decisions":[],"prefs":{"enabled":true,"hideProjects":false,"lastShownWeek":""}})");
  EXPECT_EQ(recap_history(1000)->at("turns").size(), 0u);

  // A month with one digit is not a week. The command still succeeds with null, but changes
  // nothing.
  EXPECT_EQ(*recap_mark_shown("2026-1-14"), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(recap_path()));  // ignored: nothing saved
  recap_mark_shown("2026-12-14");
  EXPECT_EQ(recap_prefs()->at("lastShownWeek"), "2026-12-14");
  recap_set_hide_projects(true);
  recap_set_enabled(false);
  // Switching off drops the unfinished state, the tallies and the agents of open requests, but
  // keeps the completed turns.
  with_recap_store([](recap::Store& s) {
    EXPECT_TRUE(s.tallies.empty());
    EXPECT_TRUE(s.approval_agents.empty());
    EXPECT_EQ(s.turns.size(), 2u);
  });
  recap_clear();
  // Clearing empties the turns and decisions and leaves the preferences as they were set.
  EXPECT_EQ(test::read_file(recap_path()),
            R"({"schemaVersion":1,"turns":[],"decisions":[],"prefs":{"enabled":false,"hideProjects":true,"lastShownWeek":"2026-12-14"}})");
  unmanage_recap_store();
}

// With the save blocked every changing command answers the save's error; the change stays in
// memory, the shutdown's flush writes it once the block is gone, and a restart finds it.
TEST(RecapCommands, ABlockedSaveIsAnsweredAsAnErrorAndFlushedLater) {
  test::TempEnv env;
  test::write_file(recap_path(), std::string(R"({"turns":[)") + kTurn + "]}");
  manage_recap_store(load_recap(5000));
  const auto temp = local_data_dir() / ("recap.json.bravik-" + std::to_string(getpid()) + "-0");
  // A save writes to this temporary name first. A folder in that place makes it fail before
  // recap.json is touched.
  std::filesystem::create_directories(temp / "blocker");  // the temporary file cannot be written

  struct Case {
    const char* what;
    std::function<std::expected<Json, std::string>()> run;
  };
  const Case cases[] = {
      {"recap_clear", [] { return recap_clear(); }},
      {"recap_set_hide_projects", [] { return recap_set_hide_projects(true); }},
      {"recap_mark_shown", [] { return recap_mark_shown("2026-12-14"); }},
      {"recap_set_enabled", [] { return recap_set_enabled(true); }},
  };
  // recap_set_enabled(true) leaves the value as it was, yet it saves and so fails like the others.
  for (const auto& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_NE(result.error().find("could not save the weekly recap history: "), std::string::npos) << c.what;
  }
  // An ignored week saves nothing, so nothing can fail.
  EXPECT_TRUE(recap_mark_shown("not a week").has_value());
  // The clear took effect in memory although its save failed.
  EXPECT_EQ(recap_history(0)->at("turns").size(), 0u);

  std::filesystem::remove_all(temp);
  // Flushed while the store is still managed, since the flush works on the managed store. One
  // write carries all the changes that failed above.
  flush_recap();
  unmanage_recap_store();
  // A new load sees only what is on disk, so these checks prove that the flush wrote the cleared
  // turns and both preferences.
  recap::Store restarted = load_recap(5000);
  EXPECT_TRUE(restarted.turns.empty());
  EXPECT_TRUE(restarted.prefs.hide_projects);
  EXPECT_EQ(restarted.prefs.last_shown_week, "2026-12-14");
}

TEST(RecapCommands, FlushWritesWhatAnEarlierSaveCouldNot) {
  test::TempEnv env;
  recap::Store store = load_recap(5000);
  store.turns.push_back({"a", "p", 100, 200});
  // Set by hand, in place of a save that failed earlier.
  store.unsaved = true;
  manage_recap_store(std::move(store));
  flush_recap();
  auto on_disk = parse_recap_history(test::read_file(recap_path()));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->turns.size(), 1u);
  // The first flush cleared the flag. With the file removed, a second write would show by bringing
  // it back.
  std::filesystem::remove(recap_path());
  flush_recap();  // nothing unsaved: no write
  EXPECT_FALSE(std::filesystem::exists(recap_path()));
  unmanage_recap_store();
}

}  // namespace
