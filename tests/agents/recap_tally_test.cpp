/*
 * Checks how hook events become per-turn activity counts. The first tests call plain functions:
 * line diffing with its size bounds, and the rules that derive agent, key and project from an
 * event. The fixture tests then feed events with made-up times through one Store, where a prompt
 * opens an entry in tallies, and a stop, a long idle gap or a full map turns it into an entry in
 * turns. Passing the time in lets the limits be hit exactly, without waiting.
 */
#include <gtest/gtest.h>

#include "app/agents/recap_tally.h"
#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace {

// Pairs hold added first, removed second. In the last case b and d survive in order, so one of the
// three new lines is added and two of the four old ones are removed.
TEST(RecapLines, CountsAndDiffsLines) {
  struct Case {
    const char* old_text;
    const char* new_text;
    uint32_t added, removed;
  };
  const Case cases[] = {
      {"a\nb\nc\n", "a\nb\nc\n", 0, 0},       // equal
      {"a\nb\nc", "a\nX\nc", 1, 1},           // middle line replaced
      {"", "one\ntwo\nthree\n", 3, 0},        // all new
      {"a\r\nb\r\n", "a\nb\n", 0, 0},         // CR before LF is not part of the line
      {"x\n\n", "x", 0, 0},                   // one line followed by two breaks is one line
      {"a\nb\nc\nd", "b\nd\ne", 1, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(count_line_changes(c.old_text, c.new_text), std::make_pair(c.added, c.removed))
        << c.old_text << " -> " << c.new_text;
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(count_lines("a\nb\n"), 2u);
  EXPECT_EQ(count_lines("\n"), 0u);
}

// The lines are identical on purpose: a real diff of 2,001 against 2,000 would give 0 added and 1
// removed, so whole counts on both sides show that no diff ran.
TEST(RecapLines, LargeInputsFallBackToWholeCounts) {
  std::string many_old, many_new;
  for (int i = 0; i < 2001; ++i) many_old += "same\n";
  for (int i = 0; i < 2000; ++i) many_new += "same\n";
  // 4,001 lines in all: no diff, every line counts.
  EXPECT_EQ(count_line_changes(many_old, many_new), std::make_pair(2000u, 2001u));
  const std::string big(204'801, 'x');
  EXPECT_EQ(count_line_changes(big, ""), std::make_pair(0u, 1u));
  // 1,001 x 1,000 cells exceed the table bound even under 4,000 lines.
  std::string a, b;
  for (int i = 0; i < 1001; ++i) a += "l\n";
  for (int i = 0; i < 1000; ++i) b += "l\n";
  EXPECT_EQ(count_line_changes(a, b), std::make_pair(1000u, 1001u));
  // Two characters are one whole line with its break. The resulting 1,000,000 cells are still
  // within the bound, and equal texts diff to nothing.
  a.resize(a.size() - 2);  // 1,000 x 1,000: diffed
  EXPECT_EQ(count_line_changes(a, b), std::make_pair(0u, 0u));
}

TEST(RecapTally, AgentKeyAndProject) {
  struct AgentCase {
    Json event;
    const char* agent;
  };
  // A capital letter or a 25-character name falls back to the default id. A recognised term_editor
  // wins over bravik_agent, while another one changes nothing.
  const AgentCase agents[] = {
      {{{"bravik_agent", "gemini"}}, "agent_gemini"},
      {{{"bravik_agent", "Gemini"}}, "integration_claude"},
      {{{"bravik_agent", "claude"}, {"term_editor", "cursor"}}, "agent_cursor"},
      {{{"bravik_agent", "claude"}}, "integration_claude"},
      {{{"bravik_agent", std::string(25, 'a')}}, "integration_claude"},
      {{{"term_editor", "vscode"}}, "integration_claude"},
  };
  for (const auto& c : agents) EXPECT_EQ(agent_id_of_event(c.event), c.agent) << c.event.dump();

  // A usable session id is the whole key. For "unknown" or an empty id, agent and folder are
  // joined by a plus, which stays even when the event has no cwd.
  EXPECT_EQ(tally_key_of_event({{"session_id", "s1"}, {"cwd", "/w"}}, "integration_claude"), "s1");
  EXPECT_EQ(tally_key_of_event({{"session_id", "unknown"}, {"cwd", "C:\\work\\shop"}}, "integration_claude"),
            "integration_claude+C:\\work\\shop");
  EXPECT_EQ(tally_key_of_event({{"session_id", ""}}, "agent_x"), "agent_x+");

  EXPECT_EQ(project_name_of("C:\\work\\shop\\"), "shop");
  EXPECT_EQ(project_name_of("/home/me/nubix"), "nubix");
  EXPECT_EQ(project_name_of("plain"), "plain");
  // Tab, DEL and the two-byte U+0085 are dropped while the accented letter stays. The literal is
  // split so that c and d are not read as further digits of the hex escapes.
  EXPECT_EQ(project_name_of("/x/a\tb\x7f" "c\xc2\x85" "d\xc3\xa9"), "abcd\xc3\xa9");
  EXPECT_EQ(project_name_of("/x/" + std::string(70, 'p')), std::string(64, 'p'));
  EXPECT_EQ(project_name_of(""), "");
}

class TallyTest : public ::testing::Test {
 protected:
  void SetUp() override { store.path = local_data_dir() / "recap.json"; }
  // Takes the event by value, so adding the hook name leaves the caller's Json as it was for the
  // next event.
  void feed(const char* name, Json event, int64_t now) {
    event["hook_event_name"] = name;
    tally_hook_event_at(store, event, name, now);
  }
  test::TempEnv env;
  recap::Store store;
};

TEST_F(TallyTest, CountsATurnUntilStop) {
  const Json s = {{"session_id", "s1"}, {"cwd", "/w/shop"}};
  feed("UserPromptSubmit", s, 1000);
  Json bash = s;
  bash["tool_name"] = "Bash";
  feed("PreToolUse", bash, 1001);
  Json ask = s;
  ask["tool_name"] = "AskUserQuestion";
  feed("PreToolUse", ask, 1002);
  Json edit = s;
  edit["tool_name"] = "Edit";
  edit["tool_input"] = {{"file_path", "/w/shop/a.txt"}, {"old_string", "1\n2\n3"}, {"new_string", "1\nX\n3"}};
  feed("PostToolUse", edit, 1003);
  Json same = edit;
  same["tool_input"]["new_string"] = "1\n2\n3";
  same["tool_input"]["file_path"] = "/w/shop/b.txt";
  feed("PostToolUse", same, 1004);  // equal strings: touched, nothing counted, file not recorded
  Json write = s;
  write["tool_name"] = "Write";
  write["tool_input"] = {{"file_path", "/w/shop/c.txt"}, {"content", "a\nb\nc\n"}};
  feed("PostToolUse", write, 1005);
  Json multi = s;
  multi["tool_name"] = "MultiEdit";
  multi["tool_input"] = {{"file_path", "/w/shop/d.txt"}, {"edits", Json::array()}};
  feed("PostToolUse", multi, 1006);
  Json no_path = s;
  no_path["tool_name"] = "Edit";
  no_path["tool_input"] = {{"old_string", "a"}, {"new_string", "b"}};
  feed("PostToolUse", no_path, 1007);
  ASSERT_EQ(store.tallies.size(), 1u);
  EXPECT_EQ(store.tallies.at("s1").last, 1007);

  feed("Stop", s, 1010);
  ASSERT_EQ(store.turns.size(), 1u);
  const auto& t = store.turns[0];
  EXPECT_EQ(t.agent, "integration_claude");
  EXPECT_EQ(t.project, "shop");
  EXPECT_EQ(t.start, 1000);
  EXPECT_EQ(t.end, 1010);
  // Only a.txt and c.txt count: b.txt had equal strings, d.txt an empty edit list, and the last
  // edit no path. Added lines are 1 from the edit plus 3 from the write; counting the edit without
  // a path would give 5.
  EXPECT_EQ(t.files_changed, 2u);
  EXPECT_EQ(t.lines_added, 4u);
  EXPECT_EQ(t.lines_removed, 1u);
  EXPECT_EQ(t.commands_run, 1u);
  EXPECT_EQ(t.questions, 1u);
  EXPECT_TRUE(store.tallies.empty());
  EXPECT_TRUE(std::filesystem::exists(store.path));

  // A Stop without an open tally appends and saves nothing.
  std::filesystem::remove(store.path);
  feed("Stop", s, 1020);
  EXPECT_EQ(store.turns.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(store.path));
}

TEST_F(TallyTest, IdleTalliesCloseAtTheirLastActivity) {
  const Json s = {{"session_id", "s1"}};
  feed("UserPromptSubmit", s, 1000);
  feed("UserPromptSubmit", s, 1500);
  // The gap is 7,201 s, so the old tally closes first. Its end is 1500, the last activity, not
  // 8701, when the gap was noticed; this prompt then opens a new tally under the same key.
  feed("UserPromptSubmit", s, 1500 + 7201);
  ASSERT_EQ(store.turns.size(), 1u);
  EXPECT_EQ(store.turns[0].start, 1000);
  EXPECT_EQ(store.turns[0].end, 1500);
  ASSERT_EQ(store.tallies.count("s1"), 1u);
  EXPECT_EQ(store.tallies.at("s1").start, 1500 + 7201);

  // Exactly 7,200 s idle is not idle yet.
  feed("SessionStart", {{"session_id", "other"}}, 1500 + 7201 + 7200);
  EXPECT_EQ(store.turns.size(), 1u);
}

TEST_F(TallyTest, UnknownSessionsShareATallyAndOffMeansNothing) {
  feed("UserPromptSubmit", {{"session_id", "unknown"}, {"cwd", "/w/a"}}, 10);
  feed("PreToolUse", {{"session_id", "unknown"}, {"cwd", "/w/a"}, {"tool_name", "bash"}}, 11);
  ASSERT_EQ(store.tallies.size(), 1u);
  EXPECT_EQ(store.tallies.begin()->first, "integration_claude+/w/a");
  EXPECT_EQ(store.tallies.begin()->second.commands_run, 1u);

  store.prefs.enabled = false;
  feed("UserPromptSubmit", {{"session_id", "x"}}, 12);
  EXPECT_EQ(store.tallies.size(), 1u);
}

TEST_F(TallyTest, TheLeastRecentOf256IsClosedAndWrittenAtOnce) {
  for (int i = 0; i < 256; ++i) feed("UserPromptSubmit", {{"session_id", "s" + std::to_string(i)}}, 5000 + i);
  EXPECT_FALSE(std::filesystem::exists(store.path));
  feed("UserPromptSubmit", {{"session_id", "s0"}}, 6000);  // s0 becomes the most recent
  // The map is full, so this key pushes out the entry with the oldest activity. s0 has moved to
  // 6000, which leaves s1 at 5001; a single prompt was its whole life, hence equal start and end.
  feed("UserPromptSubmit", {{"session_id", "new"}}, 6001);
  ASSERT_EQ(store.turns.size(), 1u);
  EXPECT_EQ(store.turns[0].start, 5001);  // s1 was the least recently active
  EXPECT_EQ(store.turns[0].end, 5001);
  EXPECT_EQ(store.tallies.size(), 256u);
  // The pushed-out turn is on disk already, not waiting for some later save.
  auto on_disk = parse_recap_history(test::read_file(store.path));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->turns.size(), 1u);
}

}  // namespace
