#pragma once
// Pasting dictated text into the application the user types in: the text goes on the clipboard,
// the paste key is pressed for the user, and a moment later the clipboard gets back the text it
// held before, unless something else replaced it meanwhile. Also the clipboard lock and writer the
// copy command uses, and the body of paste again.
//
// On X11 a paste owns both CLIPBOARD and PRIMARY and presses Shift+Insert, which GTK and Qt
// programs, browsers and terminals all take as paste (terminals type Ctrl+V as a character).
#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>

struct FlowState;

enum class PasteOutcome {
  pasted,
  keystrokes_refused,  // the text is on the clipboard; the old text is not restored
  clipboard_refused,   // the clipboard could not be set; nothing was typed
};

// The waits of a paste; tests lengthen the restore delay to step in before it.
struct PasteTimings {
  // Lets the target see the new clipboard owner before the key arrives.
  std::chrono::milliseconds settle{40};
  // Lets the target read the clipboard before the old text returns.
  std::chrono::milliseconds restore{700};
};

// The one lock around every clipboard read or write of the program; never held across a sleep.
std::mutex& clipboard_lock();

// Places text on the clipboard, marked to stay out of clipboard managers' history. The caller
// holds clipboard_lock().
std::expected<void, std::string> set_clipboard_text(const std::string& text);

// Called by the dictation's delivery and by paste_again. Blocks for the settle delay; the restore
// runs on a thread of its own.
PasteOutcome paste_text(const std::string& text, const PasteTimings& timings = {});

// Restore threads that have not finished yet.
std::size_t pending_clipboard_restores();

// Pastes the newest dictation again (the newest history entry, else the last delivered text);
// shows "pastedAgain" on the pill for 1.6 s when it worked. Nothing when there is neither.
void paste_again(FlowState& flow);
