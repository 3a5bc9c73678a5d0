// The notes commands through the dispatcher: the taker state, the replies the hub page reads, and
// the two commands that start the summary and the processing on threads of their own.
#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/notes/note.h"
#include "app/notes/processing.h"
#include "tests/support/failing_folder.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

class NotesCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_event_emitter(events);
    register_notes_commands(d);
  }
  void TearDown() override { set_event_emitter(nullptr); }

  CommandReply call(const char* name, Json args = Json::object()) {
    std::optional<CommandReply> reply;
    d.dispatch({.window = "settings", .name = name, .args = std::move(args)}, [&](CommandReply r) { reply = std::move(r); });
    EXPECT_TRUE(test::eventually([&] { return reply.has_value(); })) << name;
    return reply.value_or(CommandReply::error_of("no answer"));
  }

  test::TempEnv env;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  Dispatcher d{DispatcherEnv{.post_to_main = [](std::function<void()> f) { f(); }, .states = states}};
};

TEST_F(NotesCommands, RepliesBeforeAndAfterTheNotesAreLoaded) {
  const CommandReply early = call("notes_state");
  EXPECT_FALSE(early.ok());
  EXPECT_NE(early.error.find("taker"), std::string::npos) << early.error;
  EXPECT_EQ(call("notes_start").error, "not ready");
  EXPECT_EQ(call("notes_stop").json, "null");

  Note n;
  n.id = "w1";
  n.title = "Weekly sync";
  n.start = 5;
  n.startLocal = "2025-03-07 09:05";
  n.status = NoteStatus::ready;
  ASSERT_TRUE(save_note(n));
  load_notes(*states);

  const Json state = call("notes_state").parsed();
  EXPECT_EQ(state.dump(), Json({{"notes", Json::array({note_json(n)})}, {"recording", nullptr}, {"working", Json::array()}}).dump());
  EXPECT_EQ(call("notes_markdown", {{"id", "w1"}}).parsed(), "# Weekly sync\n\n_2025-03-07 09:05 · 1 min_\n\n");
  EXPECT_EQ(call("notes_markdown", {{"id", "zz"}}).json, "null");
  EXPECT_EQ(call("notes_export", {{"id", "zz"}}).error, "no such note");
  EXPECT_EQ(call("notes_rename", {{"id", "w1"}, {"title", "  Planning "}}).json, "null");
  EXPECT_EQ(call("notes_rename_speaker", {{"id", "w1"}, {"speaker", "s1"}, {"name", "Ada"}}).json, "null");
  EXPECT_EQ(call("notes_toggle_todo", {{"id", "w1"}, {"todo", "t1"}}).json, "null");
  EXPECT_EQ(call("notes_state").parsed()["notes"][0]["title"], "Planning");
  EXPECT_NE(call("notes_rename", {{"id", "w1"}}).error.find("title"), std::string::npos);
  {
    // A rename the note's folder does not take is the answer; a title of a megabyte is refused.
    test::ImmutableFolder frozen(note_dir("w1"));
    if (frozen.ready()) {
      EXPECT_TRUE(call("notes_rename", {{"id", "w1"}, {"title", "Lost"}}).error.starts_with("could not save the note: "));
      EXPECT_EQ(call("notes_state").parsed()["notes"][0]["title"], "Planning");
    }
  }
  EXPECT_EQ(call("notes_rename", {{"id", "w1"}, {"title", std::string(1 << 20, 't')}}).error,
            "the title is too long (at most 1024 bytes)");

  // The model files are missing here.
  EXPECT_EQ(call("notes_start").error, "Download the voice model first, in Nubix → Settings → Recognition.");
  // The summary of a note without lines asks nothing; a retry of a note whose audio is gone
  // fails it; a retry of an id the notes do not hold touches nothing on disk.
  EXPECT_EQ(call("notes_summarize", {{"id", "w1"}}).json, "null");
  EXPECT_EQ(call("notes_retry", {{"id", "w1"}}).json, "null");
  fs::create_directories(notes_dir() / "stray");
  test::write_file(notes_dir() / "stray" / "mic.wav", "RIFF");
  EXPECT_EQ(call("notes_retry", {{"id", "stray"}}).json, "null");
  ASSERT_TRUE(test::eventually([] { return meeting_workers_running() == 0; }));
  const Json failed = call("notes_state").parsed()["notes"][0];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "The recording of this call is gone.");
  EXPECT_TRUE(fs::exists(notes_dir() / "stray" / "mic.wav"));
  EXPECT_FALSE(fs::exists(notes_dir() / "stray" / "note.json"));

  EXPECT_EQ(call("notes_delete", {{"id", ".."}}).json, "null");
  EXPECT_TRUE(fs::exists(note_dir("w1") / "note.json"));
  EXPECT_EQ(call("notes_delete", {{"id", "w1"}}).json, "null");
  EXPECT_FALSE(fs::exists(note_dir("w1")));
  EXPECT_TRUE(fs::exists(notes_dir()));
  EXPECT_EQ(call("notes_state").parsed()["notes"], Json::array());
  EXPECT_EQ(events->named("notes-changed").back().payload, Json("w1"));
}

}  // namespace
