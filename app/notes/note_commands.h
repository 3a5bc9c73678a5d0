#pragma once
// The bodies of the notes page commands that change or show one note, and the Markdown export.
// An edit takes effect only once note.json holds it (edit_note); a failed save is the answer.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/notes/note.h"

// A title is a line on the notes page, a speaker's name a label: longer ones are refused, not cut.
inline constexpr size_t kMaxNoteTitleBytes = 1024;
inline constexpr size_t kMaxSpeakerNameBytes = 256;

// Blank titles and names change nothing; an unknown id changes nothing; a title or name past its
// limit is refused ("the title is too long (at most 1024 bytes)").
std::expected<void, std::string> rename_note(NoteTaker& taker, std::string_view id, std::string_view title);
// An unknown speaker id changes nothing but still saves and announces.
std::expected<void, std::string> rename_note_speaker(NoteTaker& taker, std::string_view id, std::string_view speaker,
                                                     std::string_view name);
// An unknown to-do id changes nothing but still saves and announces.
std::expected<void, std::string> toggle_note_todo(NoteTaker& taker, std::string_view id, std::string_view todo);

// Whether a page's id can name a note folder: one plain name (not empty, ".", "..", no "/", no NUL).
bool is_plain_note_id(std::string_view id);
// Removes the note and its folder unless it is being recorded, then announces the id. Only a plain
// id reaches the disk, and only that child of the Notes folder is removed (a link is removed
// itself, never followed).
void delete_note(NoteTaker& taker, std::string_view id);

// The note as Markdown: title, date and length, speakers, then the summary, key points, to-dos and
// transcript sections that have content (headings in the UI language).
std::string notes_markdown_text(const Note& note);
// "m:ss" below an hour, else "h:mm:ss", of whole seconds (negative counts as 0).
std::string transcript_time(double seconds);
// Letters, digits and "-" kept, runs of anything else one space, trimmed; "Nubix notes" when empty.
std::string export_stem(std::string_view title);
// The home folder's "Documents" when it is a folder, else the home folder.
std::filesystem::path export_folder();
// Writes the Markdown to "<stem>.md" (or "<stem> (2).md" …) in export_folder(), shows the folder
// and returns the file's path; "no such note" or the file system's error text.
std::expected<std::string, std::string> export_note(NoteTaker& taker, std::string_view id);
