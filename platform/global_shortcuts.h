#pragma once
// System-wide key combinations: the facility that Windows' RegisterHotKey gave. A combination is
// parsed from accelerator text ("Ctrl+Alt+N"), registered while any other program has the focus,
// and reported by its 32-bit hotkey id when pressed (releases are not reported).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum Modifier : uint8_t { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct Accelerator {
  uint8_t modifiers = 0;
  std::string code;  // W3C key code: "KeyA", "Digit1", "F5", "Space", "ArrowLeft", "Escape"...
  uint32_t id = 0;   // equal combinations have equal ids
};

// Words joined by "+", case-insensitive, spaces around words ignored; modifiers Ctrl/Control/
// CmdOrCtrl/CmdOrControl/CommandOrCtrl/CommandOrControl, Alt/Option, Shift, Super/Cmd/Command;
// the last word is the key (short names such as "A", "7", "Up", "Comma" or W3C codes).
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

class GlobalShortcutFacility {
 public:
  virtual ~GlobalShortcutFacility() = default;
  // Grabs the combination system-wide; the error text when another program holds it.
  virtual std::expected<void, std::string> register_hotkey(const Accelerator& accel) = 0;
  virtual std::expected<void, std::string> unregister_all() = 0;
  // What Ctrl+Alt (+Shift) with this character key types on any installed keyboard layout, if a
  // printable character.
  virtual std::optional<std::string> typed_character(const Accelerator& accel) = 0;
  // Called on the main thread with the hotkey id when a registered combination is pressed.
  virtual void on_pressed(std::function<void(uint32_t id)> callback) = 0;
};

// The X11 facility (keybinder grabs, the X keyboard map for the typed-character test). Needs GTK
// initialised and runs its callbacks on the GTK main loop. nullptr without an X display.
std::unique_ptr<GlobalShortcutFacility> make_x11_shortcut_facility();

}  // namespace platform
