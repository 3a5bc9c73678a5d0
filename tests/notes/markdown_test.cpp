// The Markdown of a note, the export file names and folder, and the edits of one note: rename,
// speaker rename, to-do ticks and the delete that only ever removes one child of the Notes folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/foundation/paths.h"
#include "app/notes/note.h"
#include "app/notes/note_commands.h"
#include "app/notes/recording.h"
#include "tests/support/failing_folder.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// A finished note of two minutes with two speakers and two lines. The start is also held as local
// text, which keeps the expected Markdown independent of the machine's time zone.
Note weekly_sync() {
  Note n;
  n.id = "w1";
  n.title = "Weekly sync";
  n.start = 1741338300000;
  n.end = n.start + 120000;
  n.status = NoteStatus::ready;
  n.startLocal = "2025-03-07 09:05";
  n.speakers = {{"me", "Me", 0, true}, {"s1", "Person 2", 1, false}};
  // Line times are seconds from the start of the call. The second one lies past an hour, beyond
  // the note's own length, just to exercise the hour format.
  n.lines = {{"l1", "me", 7.9, 9.0, "hello"}, {"l2", "s1", 3725.9, 3727.0, "hi"}};
  return n;
}

TEST(NotesMarkdown, WeeklySyncFixture) {
  // The two spaces before the line break are Markdown's hard break. They are written only when a
  // line of speakers follows, as the next test shows.
  EXPECT_EQ(notes_markdown_text(weekly_sync()),
            "# Weekly sync\n\n_2025-03-07 09:05 · 2 min_  \n_Me, Person 2_\n\n## Transcript\n\n**Me** (0:07) : hello\n\n"
            "**Person 2** (1:02:05) : hi\n");
}

TEST(NotesMarkdown, SectionsAppearOnlyWithContent) {
  Note n = weekly_sync();
  n.speakers.clear();
  n.lines.clear();
  EXPECT_EQ(notes_markdown_text(n), "# Weekly sync\n\n_2025-03-07 09:05 · 2 min_\n\n");

  n.summary = "";  // an empty summary is left out too
  n.keyPoints = {"Budget", "Hiring"};
  // The three to-dos cover an owner alone, a due date alone and both. An empty due date is treated
  // like a missing one, so the first gives "(Ada)" without a comma.
  n.todos = {{"t1", "Send the deck", "Ada", "", false}, {"t2", "Book room", std::nullopt, "Friday", true},
             {"t3", "Call Bo", "Bo", "Monday", false}};
  n.lines = {{"l1", "others", 65, 66, "yes"}};  // live lines show their speaker id
  EXPECT_EQ(notes_markdown_text(n),
            "# Weekly sync\n\n_2025-03-07 09:05 · 2 min_\n\n"
            "## Key points\n\n- Budget\n- Hiring\n\n"
            "## To do\n\n- [ ] Send the deck (Ada)\n- [x] Book room (Friday)\n- [ ] Call Bo (Bo, Monday)\n\n"
            "## Transcript\n\n**others** (1:05) : yes\n");

  n.keyPoints.clear();
  n.todos.clear();
  n.lines.clear();
  // A summary followed by no other section still ends with an empty line, while a transcript ends
  // with a single line break.
  n.summary = "We agreed.";
  EXPECT_EQ(notes_markdown_text(n), "# Weekly sync\n\n_2025-03-07 09:05 · 2 min_\n\n## Summary\n\nWe agreed.\n\n");
}

TEST(NotesMarkdown, MinutesRoundAndNeverGoBelowOne) {
  struct Case {
    std::optional<int64_t> length_ms;
    const char* minutes;
  };
  // Halves round up: 89999 ms is just under 1.5 minutes and gives 1, 90000 gives 2 and 150000,
  // exactly 2.5, gives 3. Less than half a minute would round to 0 and is raised to 1, as are a
  // missing end and one before the start.
  const Case cases[] = {{std::nullopt, "1"}, {0, "1"}, {-60000, "1"}, {29999, "1"}, {89999, "1"},
                        {90000, "2"},        {150000, "3"}, {3600000, "60"}};
  for (const Case& c : cases) {
    Note n = weekly_sync();
    n.speakers.clear();
    n.lines.clear();
    // The times are unsigned, so for -60000 the end lies before the start. A plain subtraction of
    // the two would wrap round to a huge length.
    n.end = c.length_ms ? std::optional<uint64_t>(n.start + *c.length_ms) : std::nullopt;
    EXPECT_EQ(notes_markdown_text(n), "# Weekly sync\n\n_2025-03-07 09:05 · " + std::string(c.minutes) + " min_\n\n")
        << (c.length_ms ? *c.length_ms : -1);
  }
}

TEST(NotesMarkdown, TranscriptTimes) {
  // Fractions are cut off, not rounded, so 3599.99 stays 59:59. Hours appear from 3600 on, and
  // then the minutes get two digits. 3725.9 is one hour, two minutes and five seconds, and a
  // negative time counts as zero.
  const std::pair<double, const char*> cases[] = {{7.9, "0:07"}, {0, "0:00"}, {-3, "0:00"}, {725, "12:05"},
                                                  {3599.99, "59:59"}, {3600, "1:00:00"}, {3725.9, "1:02:05"},
                                                  {36005, "10:00:05"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(transcript_time(secs), text) << secs;
}

TEST(NotesExport, FileStems) {
  // Runs of punctuation and white space become one space, the ends are trimmed, and letters
  // outside ASCII stay. When nothing is left a fixed name is used. Because slashes and dots go as
  // well, "a/../b" cannot lead out of the export folder.
  const std::pair<const char*, const char*> cases[] = {
      {"Call · 03-07 09:05", "Call 03-07 09 05"}, {"  Weekly   sync!! ", "Weekly sync"}, {"?!… ·:/", "Nubix notes"},
      {"", "Nubix notes"}, {"Réunion été 2025", "Réunion été 2025"}, {"a/../b", "a b"}, {"会议\t记录", "会议 记录"}};
  for (const auto& [title, stem] : cases) EXPECT_EQ(export_stem(title), stem) << title;
}

// Holds two notes in memory and records the events. Nothing is on disk until a test saves or edits
// a note, so tests that need the file call save_note first.
class NotesEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    events = std::make_shared<test::RecordingEmitter>();
    set_event_emitter(events);
    // xdg-open stands in for the file manager: it notes what it was asked to show.
    const fs::path bin = env.root() / "bin";
    test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (env.root() / "shown").string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The folder with the script comes first in PATH and hides a real xdg-open. The old value
    // stays behind it, so that the other programs are still found.
    env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    taker.notes.push_back(weekly_sync());
    Note call = weekly_sync();
    call.id = "c1";
    call.title = "Call · 03-07 09:05";
    // Only this note has a to-do. On w1 the id t1 is therefore unknown, which the failing edits
    // below make use of.
    call.todos = {{"t1", "Send the deck", "Ada", std::nullopt, false}};
    taker.notes.push_back(call);
  }
  void TearDown() override { set_event_emitter(nullptr); }

  // The emitter is new for each test, so this counts the announcements since SetUp.
  size_t changes() const { return events->named("notes-changed").size(); }

  test::TempEnv env;
  std::shared_ptr<test::RecordingEmitter> events;
  NoteTaker taker;
};

TEST_F(NotesEdit, ExportNamesFilesAfterTheTitleWithoutOverwriting) {
  fs::create_directories(env.home() / "Documents");
  auto first = export_note(taker, "c1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (env.home() / "Documents" / "Call 03-07 09 05.md").string());
  EXPECT_EQ(test::read_file(*first), notes_markdown_text(*find_note(taker, "c1")));
  // The export is readable and writable by its owner alone, like the note itself.
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto second = export_note(taker, "c1");
  ASSERT_TRUE(second);
  // A taken name gets a number, beginning with (2). The next free one is used, so the folder made
  // below pushes the third export on to (4).
  EXPECT_EQ(*second, (env.home() / "Documents" / "Call 03-07 09 05 (2).md").string());
  fs::create_directories(env.home() / "Documents" / "Call 03-07 09 05 (3).md");  // a folder takes the name too
  EXPECT_EQ(*export_note(taker, "c1"), (env.home() / "Documents" / "Call 03-07 09 05 (4).md").string());
  // The file manager is started without waiting for it, so the script's output may arrive later.
  // It is asked to show the folder, not the file.
  EXPECT_TRUE(test::eventually([&] { return test::read_file(env.root() / "shown").find(env.home().string() + "/Documents\n") != std::string::npos; }));

  EXPECT_EQ(export_note(taker, "nope").error(), "no such note");
  // A title without a single usable character leads to the fixed file name.
  rename_note(taker, "c1", "?!");
  EXPECT_EQ(*export_note(taker, "c1"), (env.home() / "Documents" / "Nubix notes.md").string());
}

// A link planted where the save puts its temporary file (the old fixed name, and the first names
// of this process's own pattern) is never written through; the note file and its folders are the
// user's alone, older wider folders included.
TEST_F(NotesEdit, SavesNeverWriteThroughALinkAndNotesAreTheUsersAlone) {
  const fs::path victim = env.root() / "victim.txt";
  test::write_file(victim, "precious");
  // The folders are made first and opened up to 0755, so that the save has to narrow existing
  // folders and not just create new ones correctly.
  fs::create_directories(note_dir("c1"));
  ::chmod(notes_dir().c_str(), 0755);
  ::chmod(note_dir("c1").c_str(), 0755);
  const std::string pid = std::to_string(::getpid());
  const std::vector<fs::path> links{note_dir("c1") / "note.json.tmp", note_dir("c1") / ("note.json.bravik-" + pid + "-0"),
                                    note_dir("c1") / ("note.json.bravik-" + pid + "-1")};
  for (const fs::path& link : links) fs::create_symlink(victim, link);
  rename_note(taker, "c1", "Planning");
  EXPECT_EQ(test::read_file(victim), "precious");
  const fs::path saved = note_dir("c1") / "note.json";
  // symlink_status does not follow links. A save that went through one of them, or renamed one
  // into place, would be noticed here.
  ASSERT_EQ(fs::symlink_status(saved).type(), fs::file_type::regular);
  EXPECT_EQ(note_from_text(test::read_file(saved))->title, "Planning");
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(note_dir("c1")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(notes_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The links are still there: the save neither wrote through them nor removed them, but went on
  // to another name.
  for (const fs::path& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
}

TEST_F(NotesEdit, ExportFallsBackToHomeWithoutDocuments) {
  // The name exists but is no folder, so existence alone must not decide where the export goes.
  test::write_file(env.home() / "Documents", "a file, not a folder");
  auto path = export_note(taker, "w1");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (env.home() / "Weekly sync.md").string());

  fs::remove(env.home() / "Documents");
  fs::permissions(env.home(), fs::perms::owner_read | fs::perms::owner_exec);
  auto refused = export_note(taker, "c1");
  // The permissions are given back before the checks, so that a failure does not leave a home
  // folder the clean-up cannot empty.
  fs::permissions(env.home(), fs::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_FALSE(refused);  // root writes anyway
  }
}

TEST_F(NotesEdit, RenameTrimsAndMarksTheTitleEdited) {
  // After trimming the title equals the old one. The note still counts as edited by the user, and
  // the change is announced.
  rename_note(taker, "w1", "  Weekly sync  ");
  EXPECT_EQ(find_note(taker, "w1")->title, "Weekly sync");
  EXPECT_TRUE(find_note(taker, "w1")->titleEdited);
  EXPECT_EQ(changes(), 1u);
  // The last character is the ideographic space, which is trimmed like ASCII white space. A blank
  // title and an unknown note are both ignored, so the count stays at 1.
  rename_note(taker, "c1", " \t\u3000 ");
  rename_note(taker, "zz", "New");
  EXPECT_EQ(find_note(taker, "c1")->title, "Call · 03-07 09:05");
  EXPECT_FALSE(find_note(taker, "c1")->titleEdited);
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(note_from_text(test::read_file(note_dir("w1") / "note.json"))->titleEdited, true);

  rename_note_speaker(taker, "w1", "s1", "  Ada ");
  EXPECT_EQ(find_note(taker, "w1")->speakers[1].name, "Ada");
  rename_note_speaker(taker, "w1", "nobody", "Bo");  // nothing changes, still saved and announced
  rename_note_speaker(taker, "w1", "s1", "   ");     // blank: nothing at all
  // One rename of the title and two of speakers make three. The blank name added none.
  EXPECT_EQ(changes(), 3u);
  EXPECT_EQ(find_note(taker, "w1")->speakers[1].name, "Ada");
}

// An edit that could not be saved (a folder no file can enter, a full disk) is the answer; the note
// stays as it was in memory and on disk. A title or a name past its limit is refused.
TEST_F(NotesEdit, AnEditThatCannotBeSavedIsTheAnswerAndChangesNothing) {
  // The folder must exist before it can be frozen or filled, and the saved text is what the failed
  // edits are measured against.
  ASSERT_TRUE(save_note(*find_note(taker, "w1")));
  const std::string on_disk = test::read_file(note_dir("w1") / "note.json");
  const Note before = *find_note(taker, "w1");
  const size_t changes_before = changes();
  // Runs the three kinds of edit against the same obstacle. They have all been carried out before
  // the first result is checked, so the comparison with the earlier note covers their combined
  // effect.
  auto check_all = [&](const std::string& how) {
    for (const auto& edit : std::vector<std::expected<void, std::string>>{
             rename_note(taker, "w1", "Planning"), rename_note_speaker(taker, "w1", "s1", "Ada"),
             toggle_note_todo(taker, "w1", "t1")}) {
      ASSERT_FALSE(edit) << how;
      EXPECT_TRUE(edit.error().starts_with("could not save the note: ")) << how << ": " << edit.error();
    }
    // The edit must reach memory only if the save succeeds, or be taken back. Otherwise the page
    // would show a change that is lost at the next start.
    EXPECT_EQ(*find_note(taker, "w1"), before) << how;
    EXPECT_EQ(changes(), changes_before) << how;
  };
  {
    // The block limits how long the folder is frozen, since the second obstacle and the successful
    // rename at the end need it writable again.
    test::ImmutableFolder frozen(note_dir("w1"));
    if (!frozen.ready()) GTEST_SKIP() << "chattr +i is not possible here";
    check_all("immutable folder");
  }
  EXPECT_EQ(test::read_file(note_dir("w1") / "note.json"), on_disk);
  {
    test::FullDisk full(note_dir("w1"));
    if (!full.ready()) GTEST_SKIP() << "no tmpfs can be mounted here";
    check_all("full disk");
  }
  EXPECT_EQ(test::read_file(note_dir("w1") / "note.json"), on_disk);

  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(rename_note(taker, "w1", huge).error(), "the title is too long (at most 1024 bytes)");
  EXPECT_EQ(rename_note_speaker(taker, "w1", "s1", huge).error(), "the name is too long (at most 256 bytes)");
  // The limit is inclusive: 1024 bytes are still accepted.
  EXPECT_TRUE(rename_note(taker, "w1", std::string(1024, 'y')));
  EXPECT_EQ(find_note(taker, "w1")->title, std::string(1024, 'y'));
}

TEST_F(NotesEdit, ToggleTwiceRestoresAndUnknownTodoStillAnnounces) {
  toggle_note_todo(taker, "c1", "t1");
  EXPECT_TRUE(find_note(taker, "c1")->todos[0].done);
  toggle_note_todo(taker, "c1", "t1");
  EXPECT_FALSE(find_note(taker, "c1")->todos[0].done);
  // An unknown to-do changes nothing but is still announced, which makes three. An unknown note is
  // not, so the count stays there.
  toggle_note_todo(taker, "c1", "t9");
  EXPECT_EQ(changes(), 3u);
  toggle_note_todo(taker, "nope", "t1");
  EXPECT_EQ(changes(), 3u);
}

TEST_F(NotesEdit, DeleteRemovesOnlyThatNotesFolder) {
  ASSERT_TRUE(save_note(*find_note(taker, "w1")));
  ASSERT_TRUE(save_note(*find_note(taker, "c1")));
  test::write_file(local_data_dir() / "Flow" / "prefs.json", "{}");
  test::write_file(env.root() / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(env.root() / "outside", notes_dir() / "link");

  // These ids would lead to the Notes folder itself, to its parent, to a neighbour or to an
  // absolute path. The last one is three bytes long with a zero at the end: cut off there, as a C
  // string would be, it would name w1.
  for (const std::string& id : {std::string(".."), std::string("."), std::string(), std::string("/x"),
                                std::string("../Flow"), std::string("c1/.."), std::string("w1\0", 3)})
    delete_note(taker, id);
  EXPECT_TRUE(fs::exists(local_data_dir() / "Flow" / "prefs.json"));
  EXPECT_TRUE(fs::exists(note_dir("w1") / "note.json"));
  EXPECT_TRUE(fs::exists(note_dir("c1") / "note.json"));
  EXPECT_EQ(taker.notes.size(), 2u);

  delete_note(taker, "link");  // the link goes, never what it points to
  // Plain exists would follow the link, so the link itself is examined.
  EXPECT_FALSE(fs::exists(fs::symlink_status(notes_dir() / "link")));
  EXPECT_EQ(test::read_file(env.root() / "outside" / "keep.txt"), "keep");

  const size_t before = changes();
  delete_note(taker, "w1");
  EXPECT_FALSE(fs::exists(note_dir("w1")));
  EXPECT_FALSE(find_note(taker, "w1"));
  EXPECT_TRUE(fs::exists(note_dir("c1")));
  delete_note(taker, "never-was");  // still announced
  // The two deletes since the count was taken, of w1 and of an id without a note, are both
  // announced.
  EXPECT_EQ(changes(), before + 2);
  EXPECT_EQ(events->named("notes-changed").back().payload, Json("never-was"));
}

TEST_F(NotesEdit, TheNoteBeingRecordedCannotBeDeleted) {
  ASSERT_TRUE(save_note(*find_note(taker, "c1")));
  // An active recording blocks the delete by its note id alone. Its folder is still being written
  // to, and the refusal is silent: no event is sent.
  auto rec = std::make_shared<ActiveRecording>();
  rec->note_id = "c1";
  taker.recording = rec;
  delete_note(taker, "c1");
  EXPECT_TRUE(find_note(taker, "c1"));
  EXPECT_TRUE(fs::exists(note_dir("c1") / "note.json"));
  EXPECT_EQ(changes(), 0u);
  // Once the recording is gone the same call succeeds, so nothing but the recording had stood in
  // the way.
  taker.recording.reset();
  delete_note(taker, "c1");
  EXPECT_FALSE(find_note(taker, "c1"));
  EXPECT_FALSE(fs::exists(note_dir("c1")));
}

}  // namespace
