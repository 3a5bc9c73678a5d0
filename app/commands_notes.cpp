// The meeting notes page commands (bodies in app/notes/). notes_summarize and notes_retry belong to
// the processing after the stop and keep the dispatcher's answer until it lands.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/notes/note.h"
#include "app/notes/note_commands.h"
#include "app/notes/recording.h"

void register_notes_commands(Dispatcher& d) {
  d.register_command("notes_state", [](Command& c) { c.reply.ok(notes_snapshot_json(*c.state<NoteTaker>("taker"))); });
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
  d.register_command("notes_rename", [](Command& c) {
    rename_note(*c.state<NoteTaker>("taker"), c.args.text("id"), c.args.text("title"));
    c.reply.ok();
  });
  d.register_command("notes_rename_speaker", [](Command& c) {
    rename_note_speaker(*c.state<NoteTaker>("taker"), c.args.text("id"), c.args.text("speaker"), c.args.text("name"));
    c.reply.ok();
  });
  d.register_command("notes_toggle_todo", [](Command& c) {
    toggle_note_todo(*c.state<NoteTaker>("taker"), c.args.text("id"), c.args.text("todo"));
    c.reply.ok();
  });
  d.register_command("notes_delete", [](Command& c) {
    delete_note(*c.state<NoteTaker>("taker"), c.args.text("id"));
    c.reply.ok();
  });
  d.register_command("notes_markdown", [](Command& c) {
    auto note = find_note(*c.state<NoteTaker>("taker"), c.args.text("id"));
    c.reply.ok(note ? Json(notes_markdown_text(*note)) : Json(nullptr));
  });
  d.register_command("notes_export", [](Command& c) {
    auto path = export_note(*c.state<NoteTaker>("taker"), c.args.text("id"));
    if (!path) return c.reply.fail(path.error());
    c.reply.ok(*path);
  });
}
