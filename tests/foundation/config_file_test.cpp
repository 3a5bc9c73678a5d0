/*
 * Checks a two-step change of configuration files. preview_config_edits runs each edit's planner
 * on the file's present bytes and returns the diff, backup names, paths and a fingerprint;
 * commit_config_edits takes the same edits with that fingerprint, runs the planners again, and
 * writes if the files still match. Other tests pin the parts beneath: fingerprints, the line diff,
 * JSON parsing, file reading and backup names. Tests that change files work under a TempEnv, and
 * the golden comparisons need NUBIX_SOURCE_DIR.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "app/foundation/config_file.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Compares with tests/foundation/golden/<name>; NUBIX_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const char* src = std::getenv("NUBIX_SOURCE_DIR");
  // A failed ASSERT leaves just this helper; the calling test runs on.
  ASSERT_NE(src, nullptr);
  const fs::path file = fs::path(src) / "tests/foundation/golden" / name;
  // The variable's presence is what counts, so even "0" rewrites the file. The comparison below
  // then reads back what was just written.
  if (std::getenv("NUBIX_UPDATE_GOLDEN")) test::write_file(file, actual);
  EXPECT_EQ(actual, test::read_file(file)) << "golden " << name;
}

// A planner that writes a fixed text (nullopt removes) and shows the file's bytes as the old side.
FileEdit set_to(const fs::path& path, std::optional<std::string> next) {
  // The text is captured by value because the edit outlives this call and its planner runs twice,
  // in the preview and in the commit. A missing file is shown as empty.
  return {path, [next](const std::optional<std::string>& cur) -> std::expected<EditOutcome, std::string> {
            return EditOutcome{cur.value_or(""), next};
          }};
}

// Replaces the temp root and the backup stamp so previews compare across runs.
std::string normalized(std::string text, const fs::path& root) {
  // Each search starts again from the front. It ends because "<root>" does not contain the path it
  // replaces.
  for (size_t at; (at = text.find(root.string())) != std::string::npos;) text.replace(at, root.string().size(), "<root>");
  return std::regex_replace(text, std::regex(R"(\.bak-\d{8}-\d{6})"), ".bak-<stamp>");
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // A directory iterator gives no fixed order, so the names are sorted for comparison.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigFingerprint, IsFnv1aOfTheBytesOrNone) {
  // A missing file and an empty one must differ: "none" cannot be mistaken for 16 hex digits, and
  // no bytes at all give the FNV-1a start value.
  EXPECT_EQ(content_fingerprint(std::nullopt), "none");
  EXPECT_EQ(content_fingerprint(std::string()), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a_hex("foobar"), "85944171f73967e8");
  // The length is given because a string built from the literal alone would end at the zero byte.
  EXPECT_EQ(fnv1a_hex(std::string("\0\xff", 2)).size(), 16u);
}

TEST(ConfigDiff, TableOfSmallCases) {
  struct Case {
    const char* old_side;
    const char* new_text;
    const char* diff;
  } cases[] = {
      {"a\nb\nc\n", "a\nB\nc\n", "  a\n- b\n+ B\n  c\n"},
      {"x", "y", "- x\n+ y\n"},                             // removal first on a tie
      {"a\nb\n", "a\nb", "No change."},                     // missing final line feed is no change
      {"a\r\nb\r\n", "a\nb\n", "No change."},               // CR before LF belongs to the line ending
      {"a\n", "a\nb\n\n\n", "  a\n+ b\n"},                  // no trailing empty "+ " lines
      {"a\n\n", "a\n", "  a\n- \n"},                        // an old empty last line is shown removed
      {"", "", "No change."},
      {"", "{}\n", "+ {}\n"},
      {"a\nb\n", "", "- a\n- b\n"},
      {"1\n2\n3\n4\n5\n6\n", "0\n1\n2\n3\n4\n5\n6\n", "+ 0\n  1\n  2\n  3\n  \u2026\n"},  // gap at the end
      {"1\n2\n3\n4\n5\n6\n", "1\n2\n3\n4\n5\n6\n7\n", "  \u2026\n  4\n  5\n  6\n+ 7\n"},   // gap at the start
  };
  for (const Case& c : cases) EXPECT_EQ(config_line_diff(c.old_side, c.new_text), c.diff) << c.old_side << "|" << c.new_text;
  // The first character decides, so a bare "-" is a change while an indented "- x" is a kept line.
  EXPECT_TRUE(is_change_line("+ x"));
  EXPECT_TRUE(is_change_line("-"));
  EXPECT_FALSE(is_change_line(""));
  EXPECT_FALSE(is_change_line("  - x"));
}

TEST(ConfigDiff, ThirtyLineFileWithOneReplacedLineMatchesGolden) {
  std::string old_text, new_text;
  for (int i = 1; i <= 30; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    // One changed line with 9 kept lines before it and 20 after, so both sides are long enough to
    // be folded.
    new_text += i == 10 ? std::string("line ten\n") : "line " + std::to_string(i) + "\n";
  }
  expect_golden("diff_thirty_lines.txt", config_line_diff(old_text, new_text));
}

TEST(ConfigDiff, ReorderedJsonMatchesGolden) {
  const std::string old_text = "{\n  \"a\": 1,\n  \"hooks\": {\n    \"Stop\": []\n  },\n  \"b\": 2,\n  \"c\": 3,\n  \"d\": 4\n}\n";
  // The hook entry is added and "b" moves to the end, which also changes commas: "d": 4 gains one
  // and "b": 2 loses one. The final line feed is gone too, which the diff does not count as a
  // change.
  const std::string new_text =
      "{\n  \"a\": 1,\n  \"hooks\": {\n    \"Stop\": [\n      \"nubix-hook\"\n    ]\n  },\n  \"c\": 3,\n  \"d\": 4,\n  \"b\": 2\n}";
  expect_golden("diff_json_hooks.txt", config_line_diff(old_text, new_text));
}

TEST(ConfigJson, ParsesOtherProgramsFilesStrictly) {
  EXPECT_EQ(*parse_config_json(std::nullopt, "x.json"), Json::object());
  // A byte order mark followed by blanks counts as an empty file, and like a missing one it gives
  // an empty object.
  EXPECT_EQ(*parse_config_json(std::string("\xEF\xBB\xBF\r\n \t\n"), "x.json"), Json::object());
  EXPECT_EQ(*parse_config_json(std::string(""), "x.json"), Json::object());

  auto kept = parse_config_json(std::string("\xEF\xBB\xBF{\"z\":1,\"a\":{\"y\":2,\"b\":3}}  \n"), "x.json");
  ASSERT_TRUE(kept);
  // The keys keep the order of the file, "z" before "a". Sorting them would fill the diff of a
  // small edit with moved lines.
  EXPECT_EQ(kept->dump(), R"({"z":1,"a":{"y":2,"b":3}})");

  // Valid JSON of another kind is refused as well, since settings can only be merged into an
  // object.
  auto array = parse_config_json(std::string("[]"), "settings.json");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), "settings.json isn't a JSON object \u2014 Nubix won't touch it.");

  // A trailing comma, text after the value and a cut-off word. The position and the parser's
  // wording differ between them, so the fixed start and end of the message are compared.
  for (std::string bad : {"{\"a\":1,}", "{\"a\":1} x", "{\n  \"a\": tru\n}"}) {
    auto r = parse_config_json(bad, "settings.json");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("settings.json isn't valid JSON (parse error at line ")) << r.error();
    EXPECT_TRUE(r.error().ends_with("). Fix or move it, then try again \u2014 Nubix won't overwrite it.")) << r.error();
  }
}

TEST(ConfigRead, MissingIsNoneAndAFolderIsAnError) {
  test::TempEnv env;
  auto missing = read_text_file(env.root() / "nope.json");
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // the file exists. A missing file is a success without a value.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The zero byte in the middle shows that the length is kept and the content is not cut like a C
  // string.
  test::write_file(env.root() / "f", std::string("a\0b", 3));
  EXPECT_EQ(**read_text_file(env.root() / "f"), std::string("a\0b", 3));
  // If a folder were taken for a missing file, an edit would be planned as if a new file could be
  // created there.
  auto folder = read_text_file(env.home());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Can't read " + env.home().string() + ": Is a directory");
}

TEST(ConfigNames, BackupPathAndStampShape) {
  // Number 0 adds no suffix; later numbers are appended after a hyphen.
  EXPECT_EQ(backup_path("/a/b/settings.json", "20260102-030405", 0), fs::path("/a/b/settings.json.bak-20260102-030405"));
  EXPECT_EQ(backup_path("/a/b/settings.json", "20260102-030405", 7), fs::path("/a/b/settings.json.bak-20260102-030405-7"));
  // A path ending in a slash has an empty file name, so the backup suffix becomes the whole name.
  EXPECT_EQ(backup_path("/a/b/", "S", 0), fs::path("/a/b/.bak-S"));
  EXPECT_TRUE(std::regex_match(backup_stamp(), std::regex(R"(\d{8}-\d{6})")));
}

TEST(ConfigPreview, EmptyListGivesEmptyTextsAndItsCommitIsOutOfDate) {
  auto p = preview_config_edits({});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->diff + p->backup + p->paths + p->fingerprint, "");
  // The empty fingerprint is the very one the preview gave, yet it is refused: a commit needs at
  // least one edit.
  auto c = commit_config_edits({}, p->fingerprint);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "The preview is out of date. Nothing was written \u2014 review the new diff.");
}

TEST(ConfigPreview, SeveralEditsMatchGoldenAndCommitDoesWhatItShowed) {
  test::TempEnv env;
  const fs::path dir = env.home() / ".agent";
  // One file for each outcome: changed, created in a folder that does not exist yet, removed, and
  // removed although it was never there.
  const fs::path edited = dir / "settings.json", created = dir / "new/hooks.json", removed = dir / "old.json",
                 untouched = dir / "missing.json";
  test::write_file(edited, "{\n  \"a\": 1\n}\n");
  test::write_file(removed, "x\ny\n");
  const std::vector<FileEdit> edits{set_to(edited, "{\n  \"a\": 2\n}\n"), set_to(created, "[1]\n"),
                                    set_to(removed, std::nullopt), set_to(untouched, std::nullopt)};
  auto p = preview_config_edits(edits);
  ASSERT_TRUE(p) << p.error();
  expect_golden("preview_several.txt", normalized("diff:\n" + p->diff + "\nbackup:\n" + p->backup + "\npaths:\n" +
                                                     p->paths + "\nfingerprint:\n" + p->fingerprint + "\n",
                                                 env.root()));
  auto made = commit_config_edits(edits, p->fingerprint);
  ASSERT_TRUE(made) << made.error();
  // Backups are made of the two files that existed and changed, in the order of the edits. The
  // created file and the missing one have nothing to save.
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ(test::read_file((*made)[0]), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(test::read_file((*made)[1]), "x\ny\n");
  EXPECT_EQ((*made)[0].parent_path(), dir);
  EXPECT_EQ(test::read_file(edited), "{\n  \"a\": 2\n}\n");
  EXPECT_EQ(test::read_file(created), "[1]\n");
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_FALSE(fs::exists(untouched));
  EXPECT_EQ(entries(dir / "new"), std::vector<fs::path>{"hooks.json"});  // no temporary file left
}

TEST(ConfigPreview, SingleEditHasNoHeaderAndRemovalSaysSo) {
  test::TempEnv env;
  const fs::path f = env.root() / "a.txt";
  // The file exists but is empty, so its removal has no lines to show and the sentence in front of
  // the diff is the sole sign of it.
  test::write_file(f, "");
  auto p = preview_config_edits(std::vector{set_to(f, std::nullopt)});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->diff, "The file is removed.\nNo change.");
  EXPECT_EQ(p->fingerprint, "cbf29ce484222325");
  EXPECT_EQ(p->paths, f.string());

  auto missing = preview_config_edits(std::vector{set_to(env.root() / "b.txt", std::nullopt)});
  ASSERT_TRUE(missing);
  // Removing a file that is not there is no change, so the removal sentence and the backup name
  // are left out.
  EXPECT_EQ(missing->diff, "No change.");
  EXPECT_EQ(missing->backup, "");
  EXPECT_EQ(missing->fingerprint, "none");
}

TEST(ConfigCommit, RefusesWhenAFileChangedSinceThePreviewAndWritesNothing) {
  test::TempEnv env;
  const fs::path a = env.root() / "a.json", b = env.root() / "b.json";
  test::write_file(a, "1\n");
  test::write_file(b, "2\n");
  const std::vector<FileEdit> edits{set_to(a, "one\n"), set_to(b, "two\n")};
  auto p = preview_config_edits(edits);
  ASSERT_TRUE(p);
  // The second file is changed on purpose: all fingerprints must be compared before the first
  // write, or the first file would already be replaced when the mismatch shows.
  test::write_file(b, "2 changed by its owner\n");
  auto c = commit_config_edits(edits, p->fingerprint);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), b.string() + " changed since the preview. Nothing was written \u2014 review the new diff.");
  EXPECT_EQ(test::read_file(a), "1\n");  // the earlier, unchanged file is not written either
  // Neither a backup nor a temporary file may appear; the four names after the JSON files are
  // folders of the TempEnv.
  EXPECT_EQ(entries(env.root()), (std::vector<fs::path>{"a.json", "b.json", "home", "local", "roaming", "run"}));

  // One fingerprint for two edits. It does match the first file, but the counts differ, so the
  // general message is given instead of a file's name.
  auto wrong_count = commit_config_edits(edits, content_fingerprint("1\n"));
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error(), "The preview is out of date. Nothing was written \u2014 review the new diff.");
}

TEST(ConfigCommit, TransformErrorsPassUnchanged) {
  test::TempEnv env;
  const std::vector<FileEdit> edits{{env.root() / "x", [](const std::optional<std::string>&) {
                                       return std::expected<EditOutcome, std::string>(std::unexpected("planner says no"));
                                     }}};
  EXPECT_EQ(preview_config_edits(edits).error(), "planner says no");
  // "none" is the right fingerprint for the missing file, so the error comes from the planner,
  // which the commit runs again.
  EXPECT_EQ(commit_config_edits(edits, "none").error(), "planner says no");
}

TEST(ConfigCommit, EqualBytesAreLeftAloneButHiddenChangesAreWritten) {
  test::TempEnv env;
  // The two files are opposites: the first is shown as changed but keeps its bytes, the second is
  // shown as unchanged but gets new ones. The bytes decide what is written, not the diff.
  const fs::path same = env.root() / "same.json", tidy = env.root() / "tidy.json";
  test::write_file(same, "{}\n");
  test::write_file(tidy, "{ \"a\":1 }");
  // The inode is compared later: moving a new file into place would change it even if the content
  // were the same.
  struct stat before{};
  ::stat(same.c_str(), &before);
  // The tidy planner shows the old side already re-formatted, so its diff reads "No change.".
  const FileEdit reformat{tidy, [](const std::optional<std::string>&) -> std::expected<EditOutcome, std::string> {
                            return EditOutcome{"{\n  \"a\": 1\n}\n", "{\n  \"a\": 1\n}\n"};
                          }};
  const FileEdit rewrite_same{same, [](const std::optional<std::string>&) -> std::expected<EditOutcome, std::string> {
                                return EditOutcome{"shown differently", "{}\n"};
                              }};
  const std::vector<FileEdit> edits{rewrite_same, reformat};
  auto p = preview_config_edits(edits);
  ASSERT_TRUE(p);
  // With more than one edit, each diff gets a header line with its path, and a blank line parts
  // them.
  EXPECT_EQ(p->diff, "\u2500\u2500 " + same.string() + "\n- shown differently\n+ {}\n\n\u2500\u2500 " + tidy.string() +
                         "\nNo change.");
  auto made = commit_config_edits(edits, p->fingerprint);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 1u);
  // "tidy.json.bak-" is 14 characters long; the rest of the name depends on the clock.
  EXPECT_EQ(made->front().filename().string().substr(0, 14), "tidy.json.bak-");
  struct stat after{};
  ::stat(same.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // never replaced
  EXPECT_EQ(test::read_file(tidy), "{\n  \"a\": 1\n}\n");
}

TEST(ConfigCommit, BackupsOfOneSecondAreNumberedUpToAHundred) {
  test::TempEnv env;
  const fs::path f = env.root() / "settings.json";
  // Two commits within one second give "<name>.bak-<stamp>" and "<name>.bak-<stamp>-1".
  for (int attempt = 0;; ++attempt) {
    // Both commits have to fall within one second for the numbering to show. A try that crosses
    // into the next second is dropped and repeated, up to twenty times.
    ASSERT_LT(attempt, 20) << "the clock kept crossing a second";
    fs::remove_all(env.root() / "b");
    const fs::path g = env.root() / "b" / "settings.json";
    test::write_file(g, "v0");
    // Read before the commits and compared after them: if the second is the same at both ends,
    // both backups carry this stamp.
    const std::string stamp = backup_stamp();
    std::vector<fs::path> made;
    for (const char* next : {"v1", "v2"}) {
      const std::vector edits{set_to(g, next)};
      // The preview is made anew each time, because the first commit changes the file from "v0" to
      // "v1" and so outdates its own fingerprint.
      auto r = commit_config_edits(edits, preview_config_edits(edits)->fingerprint);
      ASSERT_TRUE(r) << r.error();
      made.insert(made.end(), r->begin(), r->end());
    }
    if (backup_stamp() != stamp) continue;
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], backup_path(g, stamp, 0));
    EXPECT_EQ(made[1], backup_path(g, stamp, 1));
    EXPECT_EQ(test::read_file(made[0]), "v0");
    EXPECT_EQ(test::read_file(made[1]), "v1");
    break;
  }
  // With all hundred names of the second taken, the commit fails before writing. The names are
  // taken for the coming minute, so a slow machine cannot step past them.
  test::write_file(f, "old");
  const std::time_t start = std::time(nullptr);
  std::set<std::string> stamps;
  for (int s = 0; s < 60; ++s) {
    const std::time_t t = start + s;
    std::tm tm{};
    // Local time, to agree with backup_stamp(); the assertion after the loop confirms that the
    // formats match.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    stamps.insert(buf);
    // Numbers 0 to 99, where 0 is the name without a suffix. Over 60 seconds that makes 6000
    // files.
    for (unsigned n = 0; n < 100; ++n) test::write_file(backup_path(f, buf, n), "taken");
  }
  // Stops here if the stamps are formed differently or the prepared minute has run out; the commit
  // would then find a free name and fail the test for the wrong reason.
  ASSERT_TRUE(stamps.contains(backup_stamp()));
  const std::vector edits{set_to(f, "new")};
  // The fingerprint of a single edit is that of its file's content, so it can be computed without
  // a preview.
  auto r = commit_config_edits(edits, content_fingerprint("old"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Backup of " + f.string() + " failed, nothing was written: too many backups this second");
  EXPECT_EQ(test::read_file(f), "old");
}

TEST(ConfigCommit, WritesThroughASymbolicLinkAndBacksUpNextToTheLink) {
  test::TempEnv env;
  const fs::path real_dir = env.root() / "dotfiles", link_dir = env.home() / ".claude";
  test::write_file(real_dir / "settings.json", "{}\n");
  fs::create_directories(link_dir);
  fs::create_symlink(real_dir / "settings.json", link_dir / "settings.json");
  ::chmod((real_dir / "settings.json").c_str(), 0600);

  // The edit names the link, not the file behind it, and the backup name follows the link.
  const std::vector edits{set_to(link_dir / "settings.json", "{\"a\":1}\n")};
  auto p = preview_config_edits(edits);
  ASSERT_TRUE(p);
  auto made = commit_config_edits(edits, p->fingerprint);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ(made->front().parent_path(), link_dir);
  EXPECT_EQ(test::read_file(made->front()), "{}\n");
  // Moving a new file onto the link's own path would have turned the link into a plain file and
  // left the target unchanged.
  EXPECT_TRUE(fs::is_symlink(link_dir / "settings.json"));
  EXPECT_EQ(test::read_file(real_dir / "settings.json"), "{\"a\":1}\n");
  EXPECT_EQ(entries(real_dir), std::vector<fs::path>{"settings.json"});  // the temporary file was moved, not left
  // The replaced file and its backup keep the file's private permissions.
  EXPECT_EQ(fs::status(real_dir / "settings.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(made->front()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(resolve_symlink(link_dir / "settings.json"), real_dir / "settings.json");
  // A path that is not a link comes back as it was.
  EXPECT_EQ(resolve_symlink(real_dir / "settings.json"), real_dir / "settings.json");

  // Removing through the link deletes the target; the link stays, dangling.
  const std::vector removal{set_to(link_dir / "settings.json", std::nullopt)};
  auto r = commit_config_edits(removal, preview_config_edits(removal)->fingerprint);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(real_dir / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(link_dir / "settings.json"));
}

TEST(ConfigCommit, AWriteThatCannotHappenIsReported) {
  // Not even root can create folders or files in /proc.
  const fs::path inside = "/proc/nubix-config-test/settings.json";
  const std::vector edits{set_to(inside, "{}")};
  auto p = preview_config_edits(edits);
  // The preview only reads, and a file in a missing folder counts as a missing file, so the
  // failure first shows in the commit.
  ASSERT_TRUE(p) << p.error();
  auto r = commit_config_edits(edits, p->fingerprint);
  ASSERT_FALSE(r);
  // The system's reason follows the colon and may vary, so just the start is compared.
  EXPECT_TRUE(r.error().starts_with("Write to " + inside.string() + " failed: ")) << r.error();
}

}  // namespace
