#pragma once
// The meeting summary: Claude writes a title, a summary, key points and to-dos from a note's
// transcript lines. Blocks its thread for up to two requests (the configured model, then the
// smallest one) and then writes the note; a note the user retitled keeps its title.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/foundation/managed_states.h"
#include "app/notes/note.h"

inline constexpr size_t kSummaryTranscriptMax = 400'000;  // bytes
inline constexpr const char* kSummaryFallbackModel = "claude-haiku-4-5";

// The four-line system prompt (496 bytes).
std::string meeting_summary_prompt();
// "Name: text" per line (the speaker id when no speaker has that id), joined by "\n", cut to at
// most 400,000 bytes at the start of a character.
std::string summary_transcript(const Note& note);
// The configured model (from the settings, "claude-opus-5" when empty), then the fallback: the
// first answer, or nothing when both fail.
std::optional<std::string> meeting_summary_request(const std::string& model, const std::string& user_text);
// Writes what the answer holds into the note: the JSON object between its first "{" and last "}"
// when it gives a summary, a key point or a to-do; otherwise the whole answer, trimmed, as the
// summary.
void apply_summary_answer(Note& note, const std::string& answer);

// One summary of the note, on the calling thread (never a task of the asynchronous runtime).
// Nothing happens for a note that is missing or has no lines.
void summarize_meeting(const std::shared_ptr<NoteTaker>& taker, const std::string& id);
// notes_summarize's thread; false when it could not be started.
bool start_meeting_summary(const ManagedStates& states, const std::string& id);
