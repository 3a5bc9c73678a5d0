/*
 * Asks Claude for meeting notes and writes the answer into the stored note. A detached thread
 * marks the note as being worked on, sends its transcript, clears the mark and applies the answer.
 * Neither mutex is held here while the request runs, so the note is looked up again by id
 * afterwards and may be gone by then. The answer may be malformed: parts of the expected type are
 * kept, and an answer with no usable part becomes the summary as plain text.
 */
#include "app/notes/summary.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "app/flow/text.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/util.h"
#include "app/notes/processing.h"
#include "app/voice/claude_text.h"

namespace {

// Passed with each request separately, so the first attempt and the fallback together may take
// twice this long.
constexpr auto kSummaryTimeout = std::chrono::seconds(120);

// A non-empty text that is not "null" in any letter case.
std::optional<std::string> todo_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  // The prompt allows null for these fields, and a model may write it as a quoted string; without
  // this test "null" would be stored as an owner or a deadline.
  if (text.empty() || ascii_lower(text) == "null") return std::nullopt;
  return text;
}

// Accepts a bare string as well as the object the prompt asks for. An element without usable text
// gives nothing, so the caller skips that one and keeps the rest.
std::optional<Todo> read_todo(const Json& element) {
  if (element.is_string()) {
    std::string text = element.get<std::string>();
    if (text.empty()) return std::nullopt;
    return Todo{new_unique_id(), std::move(text), std::nullopt, std::nullopt, false};
  }
  if (!element.is_object()) return std::nullopt;
  const auto text = element.find("text");
  if (text == element.end() || !text->is_string() || text->get<std::string>().empty()) return std::nullopt;
  return Todo{new_unique_id(), text->get<std::string>(), todo_field(element, "owner"), todo_field(element, "due"), false};
}

// A missing member and one of the wrong type both read as empty, so callers need only one test.
std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string meeting_summary_prompt() {
  return "You write the notes of a meeting from its transcript. Each line is \"Name: words\".\n"
         "Write in the language of the transcript. Invent nothing that was not said.\n"
         "Reply ONLY with JSON, no code block, in this exact shape:\n"
         "{\"title\": \"a short title, 6 words at most\", \"summary\": \"2 to 4 sentences: what was decided and why\", "
         "\"key_points\": [\"up to 6 short points\"], \"todos\": [{\"text\": \"the task\", \"owner\": \"the person's name "
         "as written in the transcript, or null\", \"due\": \"the deadline as said, or null\"}]}";
}

std::string summary_transcript(const Note& note) {
  std::string text;
  for (size_t i = 0; i < note.lines.size(); ++i) {
    const Line& line = note.lines[i];
    std::string name = line.speaker;
    for (const Speaker& s : note.speakers) {
      if (s.id != line.speaker) continue;
      name = s.name;
      break;
    }
    if (i) text += "\n";
    text += name + ": " + line.text;
  }
  if (text.size() > kSummaryTranscriptMax) {
    // Steps back from the limit over UTF-8 continuation bytes, so the cut falls before a whole
    // character. If a three-byte character starts at byte 399,999, the byte at 400,000 is a
    // continuation, the cut moves to 399,999 and the character is left out entirely.
    size_t cut = kSummaryTranscriptMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::optional<std::string> meeting_summary_request(const std::string& model, const std::string& user_text) {
  ClaudeTextRequest request{kSummaryTimeout, model, meeting_summary_prompt(), user_text, 2048};
  if (auto answer = ask_claude_text(request)) return std::move(*answer);
  // Only the model changes; the prompt, transcript and limits are those of the first attempt.
  request.model = kSummaryFallbackModel;
  if (auto answer = ask_claude_text(request)) return std::move(*answer);
  return std::nullopt;
}

void apply_summary_answer(Note& note, const std::string& answer) {
  // Taking the outermost braces drops a code fence or remarks around the JSON. Without a proper
  // pair, `object` stays null and the plain text path at the end is taken.
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  Json object;
  if (open != std::string::npos && close != std::string::npos && close > open)
    object = read_json_or_discarded(std::string_view(answer).substr(open, close - open + 1));
  if (object.is_object()) {
    const std::string summary = trim_white_space(text_member(object, "summary"));
    std::vector<std::string> points;
    if (const auto it = object.find("key_points"); it != object.end() && it->is_array())
      for (const Json& p : *it)
        if (p.is_string() && !p.get<std::string>().empty()) points.push_back(p.get<std::string>());
    std::vector<Todo> todos;
    if (const auto it = object.find("todos"); it != object.end() && it->is_array())
      for (const Json& t : *it)
        if (auto todo = read_todo(t)) todos.push_back(std::move(*todo));
    // A title alone is not enough: {"title": "X"} falls through and is stored as the summary text.
    // Once one of the three has content all three are replaced, so an answer with only to-dos
    // clears the earlier summary and key points.
    if (!summary.empty() || !points.empty() || !todos.empty()) {
      note.summary = summary;
      note.keyPoints = std::move(points);
      note.todos = std::move(todos);
      const std::string title = trim_white_space(text_member(object, "title"));
      if (!title.empty() && !note.titleEdited) note.title = title;
      return;
    }
  }
  // Only the summary changes here; title, key points and to-dos stay as they were.
  note.summary = trim_white_space(answer);
}

void summarize_meeting(const std::shared_ptr<NoteTaker>& taker, const std::string& id) {
  if (!taker) return;
  const auto note = find_note(*taker, id);
  if (!note || note->lines.empty()) return;
  {
    // The block ends before the notification, so this mutex is not held while it is sent.
    std::lock_guard lock(taker->working_mutex);
    taker->working.push_back(id);
  }
  emit_notes_changed(id);

  std::string model = settings_snapshot().model;
  if (model.empty()) model = "claude-opus-5";
  const auto answer = meeting_summary_request(model, "<transcript>\n" + summary_transcript(*note) + "\n</transcript>");
  {
    std::lock_guard lock(taker->working_mutex);
    std::erase(taker->working, id);
  }
  if (!answer) {
    // The mark is already cleared, so listeners must hear of the change even though the note
    // itself is the same.
    emit_notes_changed(id);
    return;
  }
  std::optional<Note> copy;
  {
    // The answer is applied to the live note, which keeps edits made to other fields during the
    // request. The copy lets the save run after the lock is released; if the note was deleted
    // meanwhile, nothing is saved.
    std::lock_guard lock(taker->notes_mutex);
    for (Note& n : taker->notes) {
      if (n.id != id) continue;
      apply_summary_answer(n, *answer);
      copy = n;
      break;
    }
  }
  if (!copy) return;
  (void)save_note(*copy);
  emit_notes_changed(id);
}

bool start_meeting_summary(const ManagedStates& states, const std::string& id) {
  auto taker = note_taker(states);
  try {
    // The closure owns all it needs, including a copy of `id`, because the caller may return
    // first. `count` lives as long as the closure, so it covers the worker's whole run. A true
    // result means only that the thread started.
    std::thread([taker = std::move(taker), id, count = std::make_shared<MeetingWorkerCount>()] {
      summarize_meeting(taker, id);
    }).detach();
  } catch (const std::system_error& e) {
    app_log("notes: the summary could not be started: " + std::string(e.what()));
    return false;
  }
  return true;
}
