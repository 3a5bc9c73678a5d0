// The meeting notes page commands (bodies in app/notes/).
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/notes/note.h"
#include "app/notes/note_commands.h"
#include "app/notes/processing.h"
#include "app/notes/summary.h"
#include "app/notes/recording.h"

namespace {

// The notes state, registered by the setup step; before it the page gets the dispatcher's text for
// a state that is not managed.
std::shared_ptr<NoteTaker> taker_or_fail(Command& c) {
  auto taker = note_taker(*c.dispatcher->states());
  if (!taker) c.reply.fail(state_not_managed("taker", c.name));
  return taker;
}

// Runs `body` with the notes state, or answers that it is missing.
template <class Body>
CommandBody with_taker(Body body) {
  return [body](Command& c) {
    if (auto taker = taker_or_fail(c)) body(c, *taker);
  };
}

}  // namespace

void register_notes_commands(Dispatcher& d) {
  d.register_command("notes_state", with_taker([](Command& c, NoteTaker& taker) { c.reply.ok(notes_snapshot_json(taker)); }));
  // Runs on the blocking-task pool: it opens the devices and waits for them.
  d.register_command("notes_start", [](Command& c) {
    auto id = notes_start_task(*c.dispatcher->states());
    if (!id) return c.reply.fail(id.error());
    c.reply.ok(*id);
  });
  d.register_command("notes_stop", [](Command& c) {
    stop_meeting_recording(*c.dispatcher->states());
    c.reply.ok();
  });
  d.register_command("notes_rename", with_taker([](Command& c, NoteTaker& taker) {
    auto done = rename_note(taker, c.args.text("id"), c.args.text("title"));
    if (!done) return c.reply.fail(done.error());
    c.reply.ok();
  }));
  d.register_command("notes_rename_speaker", with_taker([](Command& c, NoteTaker& taker) {
    auto done = rename_note_speaker(taker, c.args.text("id"), c.args.text("speaker"), c.args.text("name"));
    if (!done) return c.reply.fail(done.error());
    c.reply.ok();
  }));
  d.register_command("notes_toggle_todo", with_taker([](Command& c, NoteTaker& taker) {
    auto done = toggle_note_todo(taker, c.args.text("id"), c.args.text("todo"));
    if (!done) return c.reply.fail(done.error());
    c.reply.ok();
  }));
  d.register_command("notes_delete", with_taker([](Command& c, NoteTaker& taker) {
    delete_note(taker, c.args.text("id"));
    c.reply.ok();
  }));
  // Both answer null at once; their thread looks the note up (an id the notes do not hold does
  // nothing) and announces what it changes.
  d.register_command("notes_summarize", [](Command& c) {
    start_meeting_summary(*c.dispatcher->states(), c.args.text("id"));
    c.reply.ok();
  });
  d.register_command("notes_retry", [](Command& c) {
    start_meeting_processing(*c.dispatcher->states(), c.args.text("id"));
    c.reply.ok();
  });
  d.register_command("notes_markdown", with_taker([](Command& c, NoteTaker& taker) {
    auto note = find_note(taker, c.args.text("id"));
    c.reply.ok(note ? Json(notes_markdown_text(*note)) : Json(nullptr));
  }));
  d.register_command("notes_export", with_taker([](Command& c, NoteTaker& taker) {
    auto path = export_note(taker, c.args.text("id"));
    if (!path) return c.reply.fail(path.error());
    c.reply.ok(*path);
  }));
}
