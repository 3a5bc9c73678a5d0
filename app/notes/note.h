#pragma once
// One recorded call is one Note: in memory in the managed state NoteTaker ("taker"), on disk as
// Notes/<id>/note.json under the local product folder. Every change follows one road: change the
// note under the notes lock, copy it, unlock, save_note the copy, then emit_notes_changed with the
// id; the hub then asks for the whole state again (notes_state).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"
#include "app/foundation/managed_states.h"

struct Speaker {
  std::string id;
  std::string name;
  uint64_t color = 0;
  bool isMe = false;
  bool operator==(const Speaker&) const = default;
};

struct Line {
  std::string id;
  std::string speaker;  // a Speaker id; live lines use "me" and "others"
  double start = 0;     // seconds from the recording start
  double end = 0;
  std::string text;
  bool operator==(const Line&) const = default;
};

struct Todo {
  std::string id;
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  bool done = false;
  bool operator==(const Todo&) const = default;
};

enum class NoteStatus { recording, processing, ready, failed };

struct Note {
  std::string id;  // also the name of the note's folder
  std::string title;
  bool titleEdited = false;
  uint64_t start = 0;              // Unix milliseconds
  std::optional<uint64_t> end;     // absent while recording
  std::optional<std::string> app;  // the foreground application at the start
  NoteStatus status = NoteStatus::recording;
  std::vector<Speaker> speakers;
  std::vector<Line> lines;  // ordered by start
  std::optional<std::string> summary;
  std::vector<std::string> keyPoints;
  std::vector<Todo> todos;
  std::optional<std::string> error;
  std::string startLocal;  // "YYYY-MM-DD HH:MM"
  bool operator==(const Note&) const = default;
};

// The records as JSON, keys in the order of the fields, null for what is absent.
std::string_view note_status_text(NoteStatus status);
Json speaker_json(const Speaker& speaker);
Json line_json(const Line& line);
Json todo_json(const Todo& todo);
Json note_json(const Note& note);

// Strict readers: keys in any order, unknown keys skipped, a key given twice refused by the file
// reader, null counts as absent for optional values. A Line or Todo without "id" gets a new one.
std::expected<NoteStatus, std::string> note_status_from_json(const Json& value);
std::expected<Speaker, std::string> speaker_from_json(const Json& value);
std::expected<Line, std::string> line_from_json(const Json& value);
std::expected<Todo, std::string> todo_from_json(const Json& value);
std::expected<Note, std::string> note_from_json(const Json& value);
// The text of a note.json file; a key repeated anywhere makes it unreadable.
std::expected<Note, std::string> note_from_text(std::string_view text);

std::filesystem::path notes_dir();                    // local_data_dir() / "Notes"
std::filesystem::path note_dir(std::string_view id);  // notes_dir() / id
// Creates a note's folder; it and notes_dir() are the user's alone (recordings and transcripts).
std::error_code make_notes_folder(const std::filesystem::path& folder);

// Writes the note to note_dir(id)/note.json (the user's alone) through a new temporary file and a
// rename, creating the folders. Saves of one note are serialised, so note.json always
// holds one whole copy. A failure is logged as "notes: could not save {id}: {error}" and returned.
std::expected<void, std::string> save_note(const Note& note);

// "notes-changed" with the id as a JSON string, to the hub ("settings") only.
void emit_notes_changed(std::string_view id);

struct ActiveRecording;  // recording.h

// The managed notes state. Locks, when more than one is held: notes, then recording, then working.
struct NoteTaker {
  std::mutex notes_mutex;
  std::vector<Note> notes;  // newest first

  std::mutex recording_mutex;
  std::shared_ptr<ActiveRecording> recording;

  std::mutex working_mutex;
  std::vector<std::string> working;  // ids being processed or summarised, in the order added

  std::atomic<bool> starting{false};  // while start_meeting_recording runs
};

// notes_state's reply: {"notes", "recording", "working"}, the three locks held together.
Json notes_snapshot_json(NoteTaker& taker);

// A copy of the first note with exactly this id.
std::optional<Note> find_note(NoteTaker& taker, std::string_view id);

// The change road: runs `change` on the note with this id under the notes lock, then saves the
// copy and announces it. False (nothing saved or sent) when no note has the id.
bool change_note(NoteTaker& taker, std::string_view id, const std::function<void(Note&)>& change);

// The road of the user's own edits: `change` is made on a copy of the note, the copy saved, and
// only a saved copy takes the note's place (then announced). A failed save answers "could not save
// the note: {error}" and leaves the note, in memory and on disk, as it was. An unknown id does
// nothing.
std::expected<void, std::string> edit_note(NoteTaker& taker, std::string_view id,
                                           const std::function<void(Note&)>& change);

// The registered NoteTaker, or null.
std::shared_ptr<NoteTaker> note_taker(const ManagedStates& states);
// False when no NoteTaker is registered; else whether a recording runs.
bool notes_is_recording(const ManagedStates& states);

// Every readable note of `folder`, newest first (a folder whose note.json is missing or does not
// follow the reading rules is skipped).
// A meeting's note.json: its transcript, summary and to-dos; hours of talk come to a few megabytes.
inline constexpr size_t kMaxNoteFileBytes = 32 * 1024 * 1024;
std::vector<Note> read_notes(const std::filesystem::path& folder);
// The start-up step: reads notes_dir() and registers NoteTaker as "taker". Returns the ids of the
// notes left "recording" or "processing", which the processing after the stop takes up; a note
// left "recording" is "processing" in memory (its end its start when it has none), not on disk.
std::vector<std::string> load_notes(ManagedStates& states);
