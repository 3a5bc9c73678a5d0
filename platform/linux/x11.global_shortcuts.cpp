// Global shortcuts on X11: keybinder grabs the combination on the root window (all lock-key
// variants), and the X keyboard map answers what a Ctrl+Alt combination would type.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <memory>

#include "platform/global_shortcuts.h"

namespace platform {
namespace {

// W3C code -> X keysym name.
std::string keysym_name(const std::string& code) {
  if (code.starts_with("Key")) return std::string(1, static_cast<char>(std::tolower(code[3])));
  if (code.starts_with("Digit")) return code.substr(5);
  if (code.size() >= 2 && code[0] == 'F' && std::isdigit(static_cast<unsigned char>(code[1]))) return code;
  static const std::map<std::string, std::string> names = {
      {"Space", "space"},         {"Enter", "Return"},       {"Tab", "Tab"},
      {"Backspace", "BackSpace"}, {"Delete", "Delete"},      {"Insert", "Insert"},
      {"Home", "Home"},           {"End", "End"},            {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},  {"ArrowUp", "Up"},         {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},      {"ArrowRight", "Right"},   {"Comma", "comma"},
      {"Period", "period"},       {"Slash", "slash"},        {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},    {"Backquote", "grave"},    {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"}, {"Backslash", "backslash"}, {"Minus", "minus"},
      {"Equal", "equal"},         {"Escape", "Escape"},      {"IntlBackslash", "less"}};
  auto it = names.find(code);
  return it == names.end() ? code : it->second;
}

std::string keybinder_string(const Accelerator& a) {
  std::string s;
  if (a.modifiers & kCtrl) s += "<Ctrl>";
  if (a.modifiers & kAlt) s += "<Alt>";
  if (a.modifiers & kShift) s += "<Shift>";
  if (a.modifiers & kSuper) s += "<Super>";
  return s + keysym_name(a.code);
}

class X11ShortcutFacility final : public GlobalShortcutFacility {
 public:
  explicit X11ShortcutFacility(Display* display) : display_(display) { keybinder_init(); }
  ~X11ShortcutFacility() override { (void)unregister_all(); }

  std::expected<void, std::string> register_hotkey(const Accelerator& accel) override {
    auto entry = std::make_unique<Entry>(Entry{this, accel.id, keybinder_string(accel)});
    // keybinder reports a grab refused by the X server (another client holds it) as FALSE.
    if (!keybinder_bind_full(entry->keystring.c_str(), &X11ShortcutFacility::pressed, entry.get(), nullptr))
      return std::unexpected("the combination " + entry->keystring + " is already grabbed");
    entries_.push_back(std::move(entry));
    return {};
  }

  std::expected<void, std::string> unregister_all() override {
    for (const auto& e : entries_) keybinder_unbind_all(e->keystring.c_str());
    entries_.clear();
    return {};
  }

  std::optional<std::string> typed_character(const Accelerator& accel) override {
    const KeySym base = XStringToKeysym(keysym_name(accel.code).c_str());
    if (base == NoSymbol) return std::nullopt;
    const KeyCode keycode = XKeysymToKeycode(display_, base);
    if (keycode == 0) return std::nullopt;
    XkbDescPtr xkb = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb) return std::nullopt;
    unsigned mods = ControlMask | Mod1Mask;
    if (accel.modifiers & kShift) mods |= ShiftMask;
    std::optional<std::string> typed;
    const int groups = XkbKeyNumGroups(xkb, keycode);
    for (int group = 0; group < groups && !typed; ++group) {
      unsigned mods_used = 0;
      KeySym sym = NoSymbol;
      if (!XkbTranslateKeyCode(xkb, keycode, XkbBuildCoreState(mods, group), &mods_used, &sym) || sym == NoSymbol)
        continue;
      const uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
      // Control turns ASCII characters into control codes, which type nothing (as XLookupString does);
      // only what stays printable counts.
      if (cp < 0x80 || (cp >= 127 && cp <= 159)) continue;
      char buf[8] = {0};
      if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), buf, sizeof buf) > 0) typed = std::string(buf);
    }
    XkbFreeKeyboard(xkb, 0, True);
    return typed;
  }

  void on_pressed(std::function<void(uint32_t)> callback) override { callback_ = std::move(callback); }

 private:
  struct Entry {
    X11ShortcutFacility* owner;
    uint32_t id;
    std::string keystring;
  };
  static void pressed(const char*, void* data) {
    auto* e = static_cast<Entry*>(data);
    if (e->owner->callback_) e->owner->callback_(e->id);
  }

  Display* display_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::function<void(uint32_t)> callback_;
};

}  // namespace

std::unique_ptr<GlobalShortcutFacility> make_x11_shortcut_facility() {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return nullptr;
  return std::make_unique<X11ShortcutFacility>(GDK_DISPLAY_XDISPLAY(gdk));
}

}  // namespace platform
