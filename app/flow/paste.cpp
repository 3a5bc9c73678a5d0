#include "app/flow/paste.h"

#include <atomic>
#include <optional>
#include <thread>

#include "app/flow/pill.h"
#include "app/flow/state.h"
#include "app/foundation/log.h"
#include "platform/clipboard.h"
#include "platform/synthetic_keys.h"

namespace {

using platform::Selection;

// What a selection held before the paste: none when it held no text or could not be read.
std::optional<std::string> read_text(Selection which) {
  std::lock_guard lock(clipboard_lock());
  auto r = platform::selection_text(which);
  if (!r) return std::nullopt;
  return *r;
}

// Restore threads outlive nothing they use: the counter is never destroyed.
std::atomic<std::size_t>& pending() {
  static auto* n = new std::atomic<std::size_t>(0);
  return *n;
}

// Puts old back when the selection still holds exactly the dictated text.
void restore(Selection which, const std::string& text, const std::optional<std::string>& old) {
  if (!old) return;
  std::lock_guard lock(clipboard_lock());
  auto now = platform::selection_text(which);
  if (!now || !*now || **now != text) return;
  (void)platform::set_selection_text(which, *old, false);
}

void start_restore(std::string text, std::optional<std::string> old_clipboard, std::optional<std::string> old_primary,
                   std::chrono::milliseconds delay) {
  ++pending();
  try {
    std::thread([text = std::move(text), old_clipboard = std::move(old_clipboard),
                 old_primary = std::move(old_primary), delay] {
      std::this_thread::sleep_for(delay);
      restore(Selection::clipboard, text, old_clipboard);
      restore(Selection::primary, text, old_primary);
      --pending();
    }).detach();
  } catch (const std::system_error&) {
    --pending();  // the dictated text stays, as when nothing could be restored
  }
}

}  // namespace

std::mutex& clipboard_lock() {
  static auto* m = new std::mutex;  // restore threads may still run while the program ends
  return *m;
}

std::expected<void, std::string> set_clipboard_text(const std::string& text) {
  return platform::set_selection_text(Selection::clipboard, text, true);
}

PasteOutcome paste_text(const std::string& text, const PasteTimings& timings) {
  const std::optional<std::string> old_clipboard = read_text(Selection::clipboard);
  const std::optional<std::string> old_primary = read_text(Selection::primary);
  {
    std::lock_guard lock(clipboard_lock());
    if (!set_clipboard_text(text)) return PasteOutcome::clipboard_refused;
    // Terminals paste PRIMARY; a failure here still leaves every other program its paste.
    (void)platform::set_selection_text(Selection::primary, text, true);
  }
  std::this_thread::sleep_for(timings.settle);
  if (auto sent = platform::send_paste_keys(); !sent) {
    app_log("flow: paste keystroke failed: " + sent.error());
    return PasteOutcome::keystrokes_refused;
  }
  start_restore(text, old_clipboard, old_primary, timings.restore);
  return PasteOutcome::pasted;
}

std::size_t pending_clipboard_restores() { return pending().load(); }

void paste_again(FlowState& flow) {
  std::string text;
  {
    std::lock_guard lock(flow.mutex);
    if (!flow.data.history.empty()) {
      text = flow.data.history.front().text;
    } else if (flow.data.last_text) {
      text = *flow.data.last_text;
    } else {
      return;
    }
  }
  if (paste_text(text) != PasteOutcome::pasted) return;
  update_pill([](PillState& s) { s.phase = "pastedAgain"; });
  reset_pill_phase_later("pastedAgain", std::chrono::milliseconds(1600));
}
