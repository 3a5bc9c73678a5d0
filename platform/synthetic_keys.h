#pragma once
// Key strokes made by this program (SendInput on Windows; XTest here). Each call opens its own
// connection to the display, so any thread may call.
#include <cstdint>
#include <expected>
#include <string>

namespace platform {

// Presses and releases Shift+Insert in the window that has the keyboard focus: the paste key that
// GTK and Qt programs, browsers and terminals all understand (terminals take Ctrl+V as a literal
// character). Reads CLIPBOARD in most programs and PRIMARY in terminals, so a paste owns both.
// Fails with "the X server refused the keystrokes" when the server lacks XTest or a key.
std::expected<void, std::string> send_paste_keys();

// The key watcher's test for its own strokes: true, once, for an X key code and direction that
// send_paste_keys sent within the last second (Windows marks such keys as injected; X11 does not).
bool take_synthetic_key(uint32_t keycode, bool down);

}  // namespace platform
