/*
 * Pastes by faking Shift+Insert through XTest, and remembers the four key events so that a key
 * watcher can tell them from typed ones. send_paste_keys records the events in a shared list
 * before it sends them; take_synthetic_key looks for a match there and uses it up. One mutex
 * guards the list on both sides, and both drop entries older than kSyntheticMemory first.
 */
#include "platform/synthetic_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace platform {
namespace {

constexpr char kRefused[] = "the X server refused the keystrokes";
constexpr auto kSyntheticMemory = std::chrono::seconds(1);

struct SentKey {
  uint32_t keycode = 0;
  bool down = false;
  std::chrono::steady_clock::time_point at;
};

// Never destroyed: a paste thread may still finish while the program ends.
std::mutex& sent_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::deque<SentKey>& sent_keys() {
  static auto* d = new std::deque<SentKey>;
  return *d;
}

// Entries are appended in time order under the lock, so the scan can stop at the first one that is
// young enough.
void forget_old(std::deque<SentKey>& keys, std::chrono::steady_clock::time_point now) {
  while (!keys.empty() && now - keys.front().at > kSyntheticMemory) keys.pop_front();
}

}  // namespace

std::expected<void, std::string> send_paste_keys() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::unexpected(kRefused);
  int event = 0, error = 0, major = 0, minor = 0;
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode insert = XKeysymToKeycode(d, XK_Insert);
  if (!XTestQueryExtension(d, &event, &error, &major, &minor) || shift == 0 || insert == 0) {
    XCloseDisplay(d);
    return std::unexpected(kRefused);
  }
  const SentKey strokes[] = {{shift, true, {}}, {insert, true, {}}, {insert, false, {}}, {shift, false, {}}};
  {
    // Noted before sending, so a watcher that sees them at once already knows them.
    std::lock_guard lock(sent_mutex());
    const auto now = std::chrono::steady_clock::now();
    forget_old(sent_keys(), now);
    for (SentKey k : strokes) {
      k.at = now;
      sent_keys().push_back(k);
    }
  }
  bool sent = true;
  // The call stands before "&& sent" so that a failed key does not stop the later ones; otherwise
  // Shift could stay pressed.
  for (const SentKey& k : strokes) sent = XTestFakeKeyEvent(d, k.keycode, k.down ? True : False, CurrentTime) && sent;
  XSync(d, False);
  XCloseDisplay(d);
  if (!sent) return std::unexpected(kRefused);
  return {};
}

bool take_synthetic_key(uint32_t keycode, bool down) {
  std::lock_guard lock(sent_mutex());
  auto& keys = sent_keys();
  forget_old(keys, std::chrono::steady_clock::now());
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it->keycode != keycode || it->down != down) continue;
    // One record answers for one event, so a real press of the same key afterwards is not taken
    // for ours.
    keys.erase(it);
    return true;
  }
  return false;
}

}  // namespace platform
