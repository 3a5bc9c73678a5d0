/*
 * Carries out a user's edits to one note, deletes notes and exports them as Markdown. The edits
 * check their input, then hand edit_note a lambda that changes a copy of the note under the notes
 * lock. delete_note works on the list and the folder directly. export_note copies the note with
 * find_note, builds its text without holding a lock and writes it to a new file.
 */
#include "app/notes/note_commands.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/flow/text.h"
#include "app/foundation/paths.h"
#include "app/foundation/shell_open.h"
#include "app/foundation/translate.h"
#include "app/notes/recording.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

bool is_letter_or_digit(char32_t c) {
  const auto ch = static_cast<UChar32>(c);
  // The Alphabetic property is wider than letters alone: it also takes in many vowel signs, which
  // keeps words whole in scripts that use them.
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(ch);
  // These types go beyond 0 to 9: "²" and "½" count as digits too.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string two_digits(uint64_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02u", static_cast<unsigned>(v % 100));
  return text;
}

}  // namespace

std::expected<void, std::string> rename_note(NoteTaker& taker, std::string_view id, std::string_view title) {
  // Measured in bytes and before trimming, so blanks at the ends count towards the limit and a
  // letter such as "é" counts as two in UTF-8.
  if (title.size() > kMaxNoteTitleBytes)
    return std::unexpected("the title is too long (at most " + std::to_string(kMaxNoteTitleBytes) + " bytes)");
  std::string trimmed = trim_white_space(title);
  if (trimmed.empty()) return {};
  // Capturing by reference works because edit_note runs the lambda before it returns and does not
  // keep it.
  return edit_note(taker, id, [&](Note& n) {
    n.title = trimmed;
    n.titleEdited = true;
  });
}

std::expected<void, std::string> rename_note_speaker(NoteTaker& taker, std::string_view id, std::string_view speaker,
                                                     std::string_view name) {
  if (name.size() > kMaxSpeakerNameBytes)
    return std::unexpected("the name is too long (at most " + std::to_string(kMaxSpeakerNameBytes) + " bytes)");
  std::string trimmed = trim_white_space(name);
  if (trimmed.empty()) return {};
  return edit_note(taker, id, [&](Note& n) {
    for (Speaker& s : n.speakers) {
      if (s.id != speaker) continue;
      s.name = trimmed;
      break;
    }
  });
}

std::expected<void, std::string> toggle_note_todo(NoteTaker& taker, std::string_view id, std::string_view todo) {
  return edit_note(taker, id, [&](Note& n) {
    for (Todo& t : n.todos) {
      if (t.id != todo) continue;
      // Flips whatever is stored, so a request sent twice puts the to-do back as it was.
      t.done = !t.done;
      break;
    }
  });
}

bool is_plain_note_id(std::string_view id) {
  // Joined to the Notes folder, "." would name that folder itself and ".." its parent, and
  // delete_note would remove the whole tree.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

void delete_note(NoteTaker& taker, std::string_view id) {
  {
    // Released before the notes lock is taken. Holding both in this order would go against
    // NoteTaker's lock order and could deadlock with notes_snapshot_json.
    std::lock_guard lock(taker.recording_mutex);
    if (taker.recording && taker.recording->note_id == id) return;
  }
  {
    std::lock_guard lock(taker.notes_mutex);
    std::erase_if(taker.notes, [&](const Note& n) { return n.id == id; });
  }
  if (is_plain_note_id(id)) {
    // remove_all removes a symbolic link itself and never descends through one.
    std::error_code ec;
    fs::remove_all(notes_dir() / std::string(id), ec);
  }
  emit_notes_changed(id);
}

std::string transcript_time(double seconds) {
  // NaN fails the first test and infinity the second; both become 0, because converting either to
  // an integer is undefined.
  const uint64_t whole = seconds > 0 && std::isfinite(seconds) ? static_cast<uint64_t>(seconds) : 0;
  if (whole < 3600) return std::to_string(whole / 60) + ":" + two_digits(whole % 60);
  // 3725.9 seconds are cut to 3725: 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, so the text is
  // "1:02:05".
  return std::to_string(whole / 3600) + ":" + two_digits(whole / 60 % 60) + ":" + two_digits(whole % 60);
}

std::string notes_markdown_text(const Note& note) {
  std::string out = "# " + note.title + "\n\n";
  uint64_t minutes = 1;
  if (note.end && *note.end > note.start) {
    // Rounds to the nearest minute: 90000 ms is 1.5 and gives 2, while 20000 ms gives 0 and is
    // raised to 1 below. The test above keeps the unsigned subtraction from wrapping.
    minutes = static_cast<uint64_t>(std::llround(static_cast<double>(*note.end - note.start) / 60000.0));
    minutes = std::max<uint64_t>(minutes, 1);
  }
  out += "_" + note.startLocal + " \u00b7 " + std::to_string(minutes) + " min_";
  if (!note.speakers.empty()) {
    std::string names;
    for (const Speaker& s : note.speakers) names += (names.empty() ? "" : ", ") + s.name;
    // Two spaces before the line break are Markdown's forced break; without them the names would
    // run on in the date's line.
    out += "  \n_" + names + "_";
  }
  out += "\n\n";
  if (note.summary && !note.summary->empty()) out += "## " + translate("Summary") + "\n\n" + *note.summary + "\n\n";
  if (!note.keyPoints.empty()) {
    out += "## " + translate("Key points") + "\n\n";
    for (size_t i = 0; i < note.keyPoints.size(); ++i) out += (i ? "\n- " : "- ") + note.keyPoints[i];
    out += "\n\n";
  }
  if (!note.todos.empty()) {
    out += "## " + translate("To do") + "\n\n";
    for (size_t i = 0; i < note.todos.size(); ++i) {
      const Todo& t = note.todos[i];
      if (i) out += "\n";
      out += std::string("- [") + (t.done ? "x" : " ") + "] " + t.text;
      std::string extra;
      // With the owner "Ann" and the due text "Friday" this adds " (Ann, Friday)"; when one is
      // missing, no stray comma is left.
      for (const auto& part : {t.owner, t.due})
        if (part && !part->empty()) extra += (extra.empty() ? "" : ", ") + *part;
      if (!extra.empty()) out += " (" + extra + ")";
    }
    out += "\n\n";
  }
  if (!note.lines.empty()) {
    out += "## " + translate("Transcript") + "\n\n";
    for (size_t i = 0; i < note.lines.size(); ++i) {
      const Line& l = note.lines[i];
      // Stays as the bare speaker id when no speaker of the note has it.
      std::string name = l.speaker;
      for (const Speaker& s : note.speakers) {
        if (s.id != l.speaker) continue;
        name = s.name;
        break;
      }
      if (i) out += "\n\n";
      out += "**" + name + "** (" + transcript_time(l.start) + ") : " + l.text;
    }
    out += "\n";
  }
  return out;
}

std::string export_stem(std::string_view title) {
  std::u32string kept;
  bool space = false;
  for (char32_t c : to_u32(title)) {
    if (is_letter_or_digit(c) || c == U'-') {
      // A gap is written only when another kept character follows, so none ends the stem, and the
      // test on `kept` stops one from starting it. "Q3: plan / draft" becomes "Q3 plan draft".
      // Neither "/" nor "." is kept, so the stem is one plain file name.
      if (space && !kept.empty()) kept += U' ';
      space = false;
      kept += c;
    } else {
      space = true;
    }
  }
  return kept.empty() ? "Nubix notes" : to_utf8(kept);
}

fs::path export_folder() {
  const fs::path home = home_dir();
  std::error_code ec;
  if (fs::is_directory(home / "Documents", ec)) return home / "Documents";
  return home;
}

std::expected<std::string, std::string> export_note(NoteTaker& taker, std::string_view id) {
  auto note = find_note(taker, id);
  if (!note) return std::unexpected("no such note");
  const fs::path folder = export_folder();
  const std::string stem = export_stem(note->title);
  const std::string text = notes_markdown_text(*note);
  // O_EXCL: any existing entry of that name (file, folder or link) takes the next number, and
  // nothing is ever overwritten.
  for (uint64_t n = 1;; ++n) {
    // The first try has no number and the second ends in " (2)".
    const std::string name = n == 1 ? stem + ".md" : stem + " (" + std::to_string(n) + ").md";
    const fs::path path = folder / name;
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      // Only a taken name is worth another number. Any other error, such as a folder that cannot
      // be written, would come back for every name and keep the loop running.
      if (errno == EEXIST) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (auto written = platform::write_all(fd.get(), text); !written) return std::unexpected(written.error());
    open_in_explorer(folder);
    return path.string();
  }
}
