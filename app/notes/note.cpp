/*
 * Turns notes into JSON and back, stores each in its own folder, and guards the list of notes held
 * in memory. Text passes through read_json to note_from_json, which calls the nested readers and
 * stops at the first error; note_json goes the other way. load_notes fills a NoteTaker from disk
 * and registers it under the key that note_taker looks up. change_note and edit_note then alter a
 * note under notes_mutex, save it through save_note and announce its id. They differ when the save
 * fails: change_note keeps the new state in memory, edit_note the old one.
 */
#include "app/notes/note.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "app/flow/record_read.h"
#include "app/foundation/events.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/util.h"
#include "app/notes/recording.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;
using flow_json::Error;

namespace {

// Indexed by the enum's value, so the order must stay that of NoteStatus. The words also stand in
// note.json: with one of them changed, notes saved under the old word no longer load.
constexpr std::string_view kStatusNames[] = {"recording", "processing", "ready", "failed"};

// The member when present and not null.
const Json* optional_member(const Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into `object`, so the result is good only while that JSON value lives unchanged.
  return &*it;
}

// Prefixes a nested record's error with where it was found, as the reader of a whole file reports it.
std::string at_key(std::string_view key, const std::string& error) { return std::string(key) + ": " + error; }

std::expected<std::string, std::string> required_text(const Json& object, std::string_view key) {
  auto member = flow_json::need(object, key);
  if (!member) return Error(member.error());
  return flow_json::text(**member);
}

// The caller has two layers to check: the expected fails for a value that is not text, the
// optional inside is empty for an absent or null one.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view key) {
  const Json* member = optional_member(object, key);
  if (!member) return std::optional<std::string>();
  auto text = flow_json::text(*member);
  if (!text) return Error(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Absent or null reads as false, so a note.json without "titleEdited", "isMe" or "done" still
// loads.
std::expected<bool, std::string> flag(const Json& object, std::string_view key) {
  const Json* member = optional_member(object, key);
  if (!member) return false;
  return flow_json::boolean(*member);
}

std::expected<double, std::string> seconds(const Json& object, std::string_view key) {
  auto member = flow_json::need(object, key);
  if (!member) return Error(member.error());
  return flow_json::number(**member);
}

// Absent or null gives an empty list. One bad item fails the whole list instead of being dropped,
// and the key goes in front of its error, so trouble in a line reads "lines: ...".
template <class T>
std::expected<std::vector<T>, std::string> read_list(const Json& object, std::string_view key,
                                               std::expected<T, std::string> (*read)(const Json&)) {
  std::vector<T> out;
  const Json* member = optional_member(object, key);
  if (!member) return out;
  if (!member->is_array()) return Error(at_key(key, flow_json::invalid_type(*member, "a sequence")));
  for (const Json& item : *member) {
    auto value = read(item);
    if (!value) return Error(at_key(key, value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

// Has exactly the signature read_list takes for its item reader, so the key points can go through
// the same template as the records.
std::expected<std::string, std::string> text_item(const Json& value) { return flow_json::text(value); }

// A new id is in memory alone until the note is next saved; until then each load of the same file
// makes another. An id that is present but not text is an error and is not replaced.
std::expected<std::string, std::string> id_or_new(const Json& object) {
  const Json* member = optional_member(object, "id");
  if (!member) return new_unique_id();
  return flow_json::text(*member);
}

// One lock per note id: two saves of a note never race to the rename. Entries stay for the process's life
// (one small entry per note touched).
std::shared_ptr<std::mutex> save_lock(const std::string& id) {
  // Guards the table, not the saving: it is held for the lookup alone, so notes with different ids
  // can be written at the same time. The caller locks the returned mutex itself.
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> table;
  std::lock_guard lock(table_mutex);
  // operator[] adds a null pointer for a new id and the next line fills it. Both happen under
  // table_mutex, so two threads asking for one new id get the same mutex.
  auto& entry = table[id];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

std::expected<void, std::string> write_note_file(const Note& note) {
  const fs::path folder = note_dir(note.id);
  if (std::error_code ec = make_notes_folder(folder)) return std::unexpected(ec.message());
  const std::string text = note_json(note).dump(2);
  // process_meeting deletes a call's audio as soon as save_note succeeds, which is why the write
  // asks for on_disk.
  return platform::replace_file(folder / "note.json", text, platform::kPrivateFileMode, platform::Durability::on_disk);
}

}  // namespace

// NoteStatus::ready has the value 2 and gives kStatusNames[2], "ready". The value must be one of
// the enum's own, as the index is not checked.
std::string_view note_status_text(NoteStatus status) { return kStatusNames[static_cast<size_t>(status)]; }

Json speaker_json(const Speaker& s) {
  return Json{{"id", s.id}, {"name", s.name}, {"color", s.color}, {"isMe", s.isMe}};
}

Json line_json(const Line& l) {
  return Json{{"id", l.id}, {"speaker", l.speaker}, {"start", l.start}, {"end", l.end}, {"text", l.text}};
}

Json todo_json(const Todo& t) {
  return Json{{"id", t.id}, {"text", t.text}, {"owner", text_or_null(t.owner)}, {"due", text_or_null(t.due)},
              {"done", t.done}};
}

Json note_json(const Note& n) {
  Json speakers = Json::array(), lines = Json::array(), points = Json::array(), todos = Json::array();
  for (const auto& s : n.speakers) speakers.push_back(speaker_json(s));
  for (const auto& l : n.lines) lines.push_back(line_json(l));
  for (const auto& p : n.keyPoints) points.push_back(p);
  for (const auto& t : n.todos) todos.push_back(todo_json(t));
  Json out = Json::object();
  out["id"] = n.id;
  out["title"] = n.title;
  out["titleEdited"] = n.titleEdited;
  out["start"] = n.start;
  // Both arms are made Json because the conditional needs one common type; an absent end is
  // written as null, which note_from_json reads back as absent.
  out["end"] = n.end ? Json(*n.end) : Json(nullptr);
  out["app"] = text_or_null(n.app);
  out["status"] = std::string(note_status_text(n.status));
  out["speakers"] = std::move(speakers);
  out["lines"] = std::move(lines);
  out["summary"] = text_or_null(n.summary);
  out["keyPoints"] = std::move(points);
  out["todos"] = std::move(todos);
  out["error"] = text_or_null(n.error);
  out["startLocal"] = n.startLocal;
  return out;
}

// The position in the array is the enum's value: "ready" is found at i = 2 and becomes
// NoteStatus::ready. The match is exact, so "Ready" is refused.
std::expected<NoteStatus, std::string> note_status_from_json(const Json& value) {
  auto text = flow_json::text(value);
  if (!text) return Error(text.error());
  for (size_t i = 0; i < std::size(kStatusNames); ++i)
    if (*text == kStatusNames[i]) return static_cast<NoteStatus>(i);
  // This list is a second copy of kStatusNames and has to change together with it, or the error
  // names the wrong choices.
  return Error(flow_json::unknown_variant(*text, {"recording", "processing", "ready", "failed"}));
}

std::expected<Speaker, std::string> speaker_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "Speaker"); !ok) return Error(ok.error());
  Speaker s;
  auto id = required_text(value, "id");
  if (!id) return Error(id.error());
  auto name = required_text(value, "name");
  if (!name) return Error(name.error());
  // The struct's default of 0 does not stand in for a missing color: the speaker fails, and with
  // it the whole note.
  auto color = flow_json::need(value, "color");
  if (!color) return Error(color.error());
  auto color_value = flow_json::u64(**color);
  if (!color_value) return Error(color_value.error());
  auto me = flag(value, "isMe");
  if (!me) return Error(me.error());
  s.id = std::move(*id);
  s.name = std::move(*name);
  s.color = *color_value;
  s.isMe = *me;
  return s;
}

// Only the id may be absent. The speaker is not matched against the note's speakers; the Markdown
// export prints the bare value when none fits.
std::expected<Line, std::string> line_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "Line"); !ok) return Error(ok.error());
  Line l;
  auto id = id_or_new(value);
  if (!id) return Error(id.error());
  auto speaker = required_text(value, "speaker");
  if (!speaker) return Error(speaker.error());
  auto start = seconds(value, "start");
  if (!start) return Error(start.error());
  auto end = seconds(value, "end");
  if (!end) return Error(end.error());
  auto text = required_text(value, "text");
  if (!text) return Error(text.error());
  l.id = std::move(*id);
  l.speaker = std::move(*speaker);
  l.start = *start;
  l.end = *end;
  l.text = std::move(*text);
  return l;
}

// Only "text" is required: the id is made when absent, owner and due stay empty, and done is
// false.
std::expected<Todo, std::string> todo_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "Todo"); !ok) return Error(ok.error());
  Todo t;
  auto id = id_or_new(value);
  if (!id) return Error(id.error());
  auto text = required_text(value, "text");
  if (!text) return Error(text.error());
  auto owner = optional_text(value, "owner");
  if (!owner) return Error(owner.error());
  auto due = optional_text(value, "due");
  if (!due) return Error(due.error());
  auto done = flag(value, "done");
  if (!done) return Error(done.error());
  t.id = std::move(*id);
  t.text = std::move(*text);
  t.owner = std::move(*owner);
  t.due = std::move(*due);
  t.done = *done;
  return t;
}

// Needs id, title, start and status; the other members have a default. Because nested errors are
// passed up, one bad line or to-do makes the whole note unreadable, and read_notes then leaves it
// out.
std::expected<Note, std::string> note_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "Note"); !ok) return Error(ok.error());
  Note n;
  auto id = required_text(value, "id");
  if (!id) return Error(id.error());
  auto title = required_text(value, "title");
  if (!title) return Error(title.error());
  auto edited = flag(value, "titleEdited");
  if (!edited) return Error(edited.error());
  auto start = flow_json::need(value, "start");
  if (!start) return Error(start.error());
  auto start_value = flow_json::u64(**start);
  if (!start_value) return Error(start_value.error());
  // A running recording is saved with a null end, so null has to leave n.end empty here and not
  // count as an error.
  if (const Json* end = optional_member(value, "end")) {
    auto end_value = flow_json::u64(*end);
    if (!end_value) return Error(end_value.error());
    n.end = *end_value;
  }
  auto app = optional_text(value, "app");
  if (!app) return Error(app.error());
  auto status_member = flow_json::need(value, "status");
  if (!status_member) return Error(status_member.error());
  auto status = note_status_from_json(**status_member);
  if (!status) return Error(status.error());
  auto speakers = read_list<Speaker>(value, "speakers", speaker_from_json);
  if (!speakers) return Error(speakers.error());
  auto lines = read_list<Line>(value, "lines", line_from_json);
  if (!lines) return Error(lines.error());
  auto summary = optional_text(value, "summary");
  if (!summary) return Error(summary.error());
  auto points = read_list<std::string>(value, "keyPoints", text_item);
  if (!points) return Error(points.error());
  auto todos = read_list<Todo>(value, "todos", todo_from_json);
  if (!todos) return Error(todos.error());
  auto error = optional_text(value, "error");
  if (!error) return Error(error.error());
  std::string start_local;
  if (const Json* local = optional_member(value, "startLocal")) {
    auto text = flow_json::text(*local);
    if (!text) return Error(text.error());
    start_local = std::move(*text);
  }
  // Reached only when every member was read, so each dereference below has a value behind it.
  n.id = std::move(*id);
  n.title = std::move(*title);
  n.titleEdited = *edited;
  n.start = *start_value;
  n.app = std::move(*app);
  n.status = *status;
  n.speakers = std::move(*speakers);
  n.lines = std::move(*lines);
  n.summary = std::move(*summary);
  n.keyPoints = std::move(*points);
  n.todos = std::move(*todos);
  n.error = std::move(*error);
  n.startLocal = std::move(start_local);
  return n;
}

std::expected<Note, std::string> note_from_text(std::string_view text) {
  // Repeated keys have to be refused while parsing: a finished JSON object holds one value per key
  // and no longer shows the repeat.
  auto doc = read_json(text, JsonReadOptions{.refuse_duplicates = true});
  if (!doc) return Error(doc.error());
  return note_from_json(*doc);
}

fs::path notes_dir() { return local_data_dir() / "Notes"; }
fs::path note_dir(std::string_view id) { return notes_dir() / std::string(id); }

std::error_code make_notes_folder(const fs::path& folder) {
  // The parent comes first, since the note's folder cannot be made inside a missing one. Its error
  // ends the call before `folder` is touched.
  if (std::error_code ec = platform::make_private_folder(notes_dir())) return ec;
  return platform::make_private_folder(folder);
}

std::expected<void, std::string> save_note(const Note& note) {
  std::expected<void, std::string> saved;
  {
    // Kept in a named variable declared before the guard, so the mutex is still owned when the
    // guard unlocks it.
    auto lock_of_note = save_lock(note.id);
    std::lock_guard lock(*lock_of_note);
    saved = write_note_file(note);
  }
  // Logged after the block, when the note's lock is free again for the next save.
  if (!saved) app_log("notes: could not save " + note.id + ": " + saved.error());
  return saved;
}

void emit_notes_changed(std::string_view id) { event_emitter()->emit_to("settings", "notes-changed", Json(std::string(id))); }

Json notes_snapshot_json(NoteTaker& taker) {
  Json notes = Json::array();
  Json recording = nullptr;
  Json working = Json::array();
  {
    // Each guard lives to the end of the block, so the three parts describe one moment. The order
    // is the one NoteTaker sets; taking them the other way round could deadlock with a thread that
    // follows it.
    std::lock_guard notes_lock(taker.notes_mutex);
    for (const Note& n : taker.notes) notes.push_back(note_json(n));
    std::lock_guard recording_lock(taker.recording_mutex);
    if (taker.recording) recording = taker.recording->note_id;
    std::lock_guard working_lock(taker.working_mutex);
    for (const auto& id : taker.working) working.push_back(id);
  }
  return Json{{"notes", std::move(notes)}, {"recording", std::move(recording)}, {"working", std::move(working)}};
}

// Gives a copy, so the caller can go on using it without the lock; later changes to the list do
// not show in it.
std::optional<Note> find_note(NoteTaker& taker, std::string_view id) {
  std::lock_guard lock(taker.notes_mutex);
  for (const Note& n : taker.notes)
    if (n.id == id) return n;
  return std::nullopt;
}

bool change_note(NoteTaker& taker, std::string_view id, const std::function<void(Note&)>& change) {
  std::optional<Note> copy;
  {
    std::lock_guard lock(taker.notes_mutex);
    for (Note& n : taker.notes) {
      if (n.id != id) continue;
      // Runs with notes_mutex held. `change` must not call find_note, change_note or anything else
      // that locks it, because std::mutex cannot be locked twice by one thread.
      change(n);
      copy = n;
      break;
    }
  }
  // From here the lock is free and the copy is used, so a slow disk does not hold up readers of
  // the list. The save's result is dropped: after a failure the change stays in memory, the error
  // is in the log, and the id is announced all the same.
  if (!copy) return false;
  (void)save_note(*copy);
  emit_notes_changed(copy->id);
  return true;
}

std::expected<void, std::string> edit_note(NoteTaker& taker, std::string_view id,
                                           const std::function<void(Note&)>& change) {
  {
    // Saved under the notes lock: no other change of the note can come between the copy and its
    // taking the note's place.
    std::lock_guard lock(taker.notes_mutex);
    auto it = std::find_if(taker.notes.begin(), taker.notes.end(), [&](const Note& n) { return n.id == id; });
    // An unknown id counts as success and returns before the announcement.
    if (it == taker.notes.end()) return {};
    Note copy = *it;
    change(copy);
    // Returning here leaves *it untouched, as `change` has worked on the copy alone. save_note
    // takes its own lock inside notes_mutex, and it does not ask for notes_mutex in turn, so the
    // two cannot block each other.
    if (auto saved = save_note(copy); !saved) return std::unexpected("could not save the note: " + saved.error());
    *it = std::move(copy);
  }
  emit_notes_changed(id);
  return {};
}

std::shared_ptr<NoteTaker> note_taker(const ManagedStates& states) { return states.get<NoteTaker>("taker"); }

bool notes_is_recording(const ManagedStates& states) {
  auto taker = note_taker(states);
  if (!taker) return false;
  std::lock_guard lock(taker->recording_mutex);
  return taker->recording != nullptr;
}

std::vector<Note> read_notes(const fs::path& folder) {
  std::vector<Note> notes;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: it gives an empty list. An error in
  // the middle ends the loop and keeps the notes read so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Not waited for and held to its limit: a FIFO, a device or a huge file there is passed over.
    auto bytes = platform::read_regular_file(it->path() / "note.json", kMaxNoteFileBytes);
    if (!bytes) {
      // Other read faults, such as a folder that has no note.json, are skipped without a log line.
      if (bytes.error().fault == platform::ReadFault::not_a_file || bytes.error().fault == platform::ReadFault::too_large)
        app_log("notes: can't read " + (it->path() / "note.json").string() + ": " + bytes.error().error);
      continue;
    }
    auto note = note_from_text(*bytes);
    // Text that does not parse is left out of the list, while its file stays on disk as it was.
    if (note) notes.push_back(std::move(*note));
  }
  // Comparing with > puts the latest start first; notes with the same start keep the order in
  // which the directory gave them.
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.start > b.start; });
  return notes;
}

std::vector<std::string> load_notes(ManagedStates& states) {
  auto taker = std::make_shared<NoteTaker>();
  taker->notes = read_notes(notes_dir());
  std::vector<std::string> unfinished;
  for (Note& n : taker->notes) {
    if (n.status != NoteStatus::recording && n.status != NoteStatus::processing) continue;
    unfinished.push_back(n.id);
    // A recording the program did not live to stop: what reached its tracks is processed as is.
    if (n.status == NoteStatus::recording) {
      n.status = NoteStatus::processing;
      // With the end equal to the start, track_byte_limit finds no length in the note and uses the
      // track's last write time instead.
      if (!n.end) n.end = n.start;
    }
  }
  // Registered once the list is complete. Until then no other thread can reach the taker, so the
  // loops above need no lock.
  states.manage("taker", taker);
  return unfinished;
}
