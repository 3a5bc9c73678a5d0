// The note record and its file: the writer's key order and nulls, the strict reader's defaults and
// refusals, saves serialised per note, the start-up read, and the change road's event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/notes/note.h"
#include "app/notes/recording.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Names come out in the object's own iteration order, so comparing the result with a list checks
// order as well as presence. The lists expected below are not alphabetical, so a Json type that
// sorted its keys would fail them.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Sets only the id, the start and two fixed texts. The other fields keep the Note defaults, which
// the first test relies on: status recording, no end, no app and empty lists. The title and
// startLocal do not follow `start`, so a note with start 100 still reads 09:05.
Note recording_note(std::string id, uint64_t start) {
  Note n;
  n.id = std::move(id);
  n.title = "Call · 03-07 09:05";
  n.start = start;
  n.startLocal = "2025-03-07 09:05";
  return n;
}

TEST(NoteFile, WriterKeepsKeyOrderWithNullsAndEmptyLists) {
  test::TempEnv env;
  const Note note = recording_note("n1", 1741338300000);
  ASSERT_TRUE(save_note(note));
  // The raw text is kept beside the parsed document because indentation and the form of an empty
  // list are lost once it is parsed.
  const std::string text = test::read_file(note_dir("n1") / "note.json");
  const Json doc = Json::parse(text);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"id", "title", "titleEdited", "start", "end", "app", "status", "speakers",
                                                     "lines", "summary", "keyPoints", "todos", "error", "startLocal"}));
  EXPECT_TRUE(doc["end"].is_null());
  EXPECT_TRUE(doc["app"].is_null());
  EXPECT_TRUE(doc["summary"].is_null());
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["status"], "recording");
  EXPECT_NE(text.find("\"speakers\": []"), std::string::npos) << text;  // pretty, two spaces, [] for empty
  EXPECT_NE(text.find("\n  \"title\": "), std::string::npos);
  // The save goes through a sibling file whose name carries the process id and a number. It must
  // not stay in the note's folder once the save has succeeded.
  EXPECT_FALSE(fs::exists(note_dir("n1") / ("note.json.bravik-" + std::to_string(::getpid()) + "-0")));

  // Every optional field of the note itself is now filled and each list has an entry, so the
  // nested objects can be checked too. Times are in milliseconds, which puts the end two minutes
  // after the start.
  Note full = note;
  full.end = note.start + 120000;
  full.app = "Zoom";
  full.status = NoteStatus::ready;
  full.speakers = {{"me", "Me", 0, true}, {"s1", "Person 2", 3, false}};
  full.lines = {{"l1", "me", 0.5, 2.25, "hello"}};
  full.summary = "We met.";
  full.keyPoints = {"one"};
  // The due date is left empty on purpose: a missing value inside a nested object must also be
  // written as null, not dropped.
  full.todos = {{"t1", "Send the deck", "Ada", std::nullopt, true}};
  full.error = "late";
  const Json written = note_json(full);
  EXPECT_EQ(keys_of(written["speakers"][0]), (std::vector<std::string>{"id", "name", "color", "isMe"}));
  EXPECT_EQ(keys_of(written["lines"][0]), (std::vector<std::string>{"id", "speaker", "start", "end", "text"}));
  EXPECT_EQ(keys_of(written["todos"][0]), (std::vector<std::string>{"id", "text", "owner", "due", "done"}));
  EXPECT_TRUE(written["todos"][0]["due"].is_null());
  auto back = note_from_text(written.dump(2));
  ASSERT_TRUE(back) << back.error();
  // Whole-record equality also covers the fields that have no check of their own, such as the
  // speaker's colour and the line's times.
  EXPECT_EQ(*back, full);
}

TEST(NoteFile, ReaderFillsDefaultsAndMakesMissingIds) {
  // The keys are out of the writer's order and `extra` is unknown, and neither is an error. `end`
  // and `app` are explicit nulls while `summary` is absent; both forms must read as an empty
  // optional.
  auto note = note_from_text(R"({"status":"processing","start":5,"title":"T","id":"a","extra":{"x":1},
    "lines":[{"speaker":"others","start":1,"end":2.5,"text":"hi"}],
    "todos":[{"text":"do it","owner":null}], "end":null, "app":null})");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->id, "a");
  EXPECT_FALSE(note->titleEdited);
  EXPECT_FALSE(note->end);
  EXPECT_FALSE(note->app);
  EXPECT_EQ(note->status, NoteStatus::processing);
  EXPECT_TRUE(note->speakers.empty());
  EXPECT_FALSE(note->summary);
  EXPECT_TRUE(note->keyPoints.empty());
  EXPECT_EQ(note->startLocal, "");
  ASSERT_EQ(note->lines.size(), 1u);
  EXPECT_FALSE(note->lines[0].id.empty());  // a fresh id; "others" needs no Speaker
  EXPECT_EQ(note->lines[0].speaker, "others");
  ASSERT_EQ(note->todos.size(), 1u);
  EXPECT_FALSE(note->todos[0].id.empty());
  // Ids made by the reader must differ from each other, even between the two lists.
  EXPECT_NE(note->todos[0].id, note->lines[0].id);
  EXPECT_FALSE(note->todos[0].done);
  EXPECT_FALSE(note->todos[0].owner);
}

TEST(NoteFile, ReaderRefusesWhatBreaksTheRules) {
  // The required members without braces, so that a case can append one more member and close the
  // object itself. For the duplicate key this gives an object that holds `title` twice.
  const std::string base = R"("id":"a","title":"T","start":1,"status":"ready")";
  struct Case {
    const char* what;
    std::string text;
    // A part of the expected message. An empty string is found in any text, so those cases check
    // only that the reader refuses.
    const char* error_part;
  };
  const Case cases[] = {
      {"unknown status", R"({"id":"a","title":"T","start":1,"status":"done"})", "unknown variant `done`"},
      {"no id", R"({"title":"T","start":1,"status":"ready"})", "missing field `id`"},
      {"no title", R"({"id":"a","start":1,"status":"ready"})", "missing field `title`"},
      {"no start", R"({"id":"a","title":"T","status":"ready"})", "missing field `start`"},
      {"no status", R"({"id":"a","title":"T","start":1})", "missing field `status`"},
      {"negative start", R"({"id":"a","title":"T","start":-1,"status":"ready"})", ""},
      {"duplicate key", "{" + base + R"(,"title":"U"})", "duplicate"},
      {"duplicate nested key", "{" + base + R"(,"todos":[{"text":"a","text":"b"}]})", "duplicate"},
      {"line without speaker", "{" + base + R"(,"lines":[{"start":1,"end":2,"text":"x"}]})", "missing field `speaker`"},
      {"speaker without color", "{" + base + R"(,"speakers":[{"id":"s","name":"n"}]})", "missing field `color`"},
      {"todo without text", "{" + base + R"(,"todos":[{"id":"t"}]})", "missing field `text`"},
      {"title not text", R"({"id":"a","title":3,"start":1,"status":"ready"})", "invalid type"},
      {"not an object", "[]", ""},
  };
  for (const Case& c : cases) {
    auto note = note_from_text(c.text);
    EXPECT_FALSE(note) << c.what;
    if (!note) {
      EXPECT_NE(note.error().find(c.error_part), std::string::npos) << c.what << ": " << note.error();
    }
  }
}

TEST(NoteFile, ConcurrentSavesOfOneNoteAlwaysLeaveOneWholeCopy) {
  test::TempEnv env;
  Note note = recording_note("busy", 10);
  // Two hundred lines of 200 characters make a file of over 40,000 bytes, large enough for a torn
  // or mixed write to show when it is read back.
  for (int i = 0; i < 200; ++i) note.lines.push_back({"l" + std::to_string(i), "me", double(i), i + 1.0, std::string(200, 'x')});
  // Holds the threads back until all four have been created, so that their saves overlap instead
  // of running one after another.
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread saves its own copy under its own title, so the file is the only thing the
      // writers compete for.
      Note mine = note;
      mine.title = "writer " + std::to_string(t);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 40; ++i)
        if (!save_note(mine)) ++failures;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The strict reader doubles as the check for a whole file, since cut or interleaved JSON would
  // not parse. Which writer comes last is not fixed, so only the start of the title is compared.
  auto back = note_from_text(test::read_file(note_dir("busy") / "note.json"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->lines.size(), 200u);
  EXPECT_EQ(back->title.rfind("writer ", 0), 0u);
}

TEST(NoteFile, AFailedSaveIsLoggedAndReturned) {
  test::TempEnv env;
  // A file where the Notes folder should be: the note's folder cannot be made.
  test::write_file(notes_dir(), "in the way");
  const Note note = recording_note("x1", 1);
  auto saved = save_note(note);
  ASSERT_FALSE(saved);
  // The log line must carry the same reason that the caller got back, together with the note's id.
  const std::string log = test::read_file(local_data_dir() / "nubix.log");
  EXPECT_NE(log.find("notes: could not save x1: " + saved.error()), std::string::npos) << log;
}

TEST(NoteTakerState, StartUpReadsNewestFirstSkipsBrokenAndNamesUnfinished) {
  test::TempEnv env;
  // Saved in the order 100, 300, 200, and the ids do not sort by start either, so newest first can
  // only come from the start times.
  Note old_note = recording_note("old", 100);
  old_note.status = NoteStatus::ready;
  Note newest = recording_note("new", 300);
  Note middle = recording_note("mid", 200);
  middle.status = NoteStatus::processing;
  for (const Note* n : {&old_note, &newest, &middle}) ASSERT_TRUE(save_note(*n));
  // An unknown status makes the reader refuse this note, and the next folder has no note.json at
  // all. Neither may stop the load or appear in the list.
  test::write_file(notes_dir() / "broken" / "note.json", R"({"id":"broken","title":"T","start":1,"status":"odd"})");
  fs::create_directories(notes_dir() / "empty");

  ManagedStates states;
  EXPECT_FALSE(notes_is_recording(states));  // nothing registered yet
  auto unfinished = load_notes(states);
  // The order of the returned ids is not part of what is tested, so they are sorted before the
  // comparison.
  std::sort(unfinished.begin(), unfinished.end());
  EXPECT_EQ(unfinished, (std::vector<std::string>{"mid", "new"}));
  auto taker = note_taker(states);
  ASSERT_TRUE(taker);
  std::vector<std::string> order;
  for (const Note& n : taker->notes) order.push_back(n.id);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_FALSE(notes_is_recording(states));

  const Json snapshot = notes_snapshot_json(*taker);
  EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"notes", "recording", "working"}));
  EXPECT_TRUE(snapshot["recording"].is_null());
  EXPECT_EQ(snapshot["notes"].size(), 3u);
  EXPECT_EQ(snapshot["working"], Json::array());

  EXPECT_EQ(find_note(*taker, "mid")->status, NoteStatus::processing);
  // An id must match as a whole; a prefix of `mid` finds nothing.
  EXPECT_FALSE(find_note(*taker, "mi"));
  // The recording nobody stopped is processing in memory, ending where it began; the file is left.
  const auto left = find_note(*taker, "new");
  EXPECT_EQ(left->status, NoteStatus::processing);
  EXPECT_EQ(left->end, std::optional<uint64_t>(300));
  EXPECT_EQ(note_from_text(test::read_file(notes_dir() / "new" / "note.json"))->status, NoteStatus::recording);
}

TEST(NoteTakerState, ChangeSavesTheCopyAndAnnouncesTheIdToTheHubOnly) {
  test::TempEnv env;
  auto events = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(events);
  NoteTaker taker;
  taker.notes.push_back(recording_note("a", 1));
  // The first change finds its note, edits it, saves it and announces it. The second names an id
  // that is not in the list, so it must return false with no event and no folder made.
  EXPECT_TRUE(change_note(taker, "a", [](Note& n) { n.summary = "s"; }));
  EXPECT_FALSE(change_note(taker, "b", [](Note& n) { n.summary = "s"; }));
  auto sent = events->named("notes-changed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "settings");
  // The event carries the bare id, not the changed note.
  EXPECT_EQ(sent[0].payload, Json("a"));
  EXPECT_EQ(note_from_text(test::read_file(note_dir("a") / "note.json"))->summary, "s");
  EXPECT_FALSE(fs::exists(note_dir("b")));
  // The emitter is set for the whole process, so it is taken out again before the next test.
  set_event_emitter(nullptr);
}

TEST(NoteTitle, StartLocalTimeAndTheFirstTitle) {
  test::TempEnv env;
  env.set("TZ", "UTC");
  // The C library takes up the new TZ here; without this the local time could still follow the
  // machine's own zone.
  tzset();
  EXPECT_EQ(start_local_text(1741338300000), "2025-03-07 09:05");  // 2025-03-07T09:05:00Z
  // The title drops the year and its dash, the first five characters of the local text.
  EXPECT_EQ(call_title("2025-03-07 09:05"), "Call · 03-07 09:05");
}

}  // namespace
