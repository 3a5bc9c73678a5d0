/*
 * Turns the action table and the user's bindings into system-wide hotkeys, and a pressed hotkey
 * back into an action. Registration drops the old hotkeys, gives each action a status, registers
 * the accepted ones, then stores the result in the registry and announces it. A press arrives as a
 * hotkey id, is looked up in the registry and goes to the installed runner. The facility and
 * runner share one mutex, so they must be installed before registration can succeed or a press can
 * run anything.
 */
#include "app/shell/shortcuts.h"

#include <unistd.h>

#include <set>

#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/foundation/settings_live.h"
#include "platform/env.h"

// Row order matters: when two enabled actions have the same combination, the earlier row gets it.
// A row whose last column is false is never registered, whatever the user binds to it.
const std::vector<ShortcutAction> shortcut_actions = {
    {"toggleIsland", "Ctrl+Alt+N", false, true},     {"openChat", "Ctrl+Alt+Space", true, true},
    {"goToAlert", "Ctrl+Alt+A", true, true},         {"jumpToTerminal", "Ctrl+Alt+T", true, true},
    {"attachFrontWindow", "Ctrl+Alt+F", true, false}, {"nextPill", "Ctrl+Alt+Right", true, true},
    {"prevPill", "Ctrl+Alt+Left", true, true},       {"muteToggle", "Ctrl+Alt+S", true, true},
    {"desktopToggle", "Ctrl+Alt+D", true, true},     {"wardrobeToggle", "Ctrl+Alt+G", true, true},
};

const ShortcutAction* find_shortcut_action(std::string_view id) {
  for (const auto& a : shortcut_actions)
    if (id == a.id) return &a;
  // Points into the constant table, so callers may keep it but must not free it.
  return nullptr;
}

void ShortcutRegistry::set_statuses(std::vector<ShortcutStatus> s) {
  std::lock_guard lock(statuses_mutex_);
  statuses_ = std::move(s);
}
std::vector<ShortcutStatus> ShortcutRegistry::statuses() const {
  std::lock_guard lock(statuses_mutex_);
  return statuses_;
}
void ShortcutRegistry::set_hotkeys(std::map<uint32_t, std::string> h) {
  std::lock_guard lock(hotkeys_mutex_);
  hotkeys_ = std::move(h);
}
std::optional<std::string> ShortcutRegistry::action_for(uint32_t hotkey) const {
  std::lock_guard lock(hotkeys_mutex_);
  auto it = hotkeys_.find(hotkey);
  if (it == hotkeys_.end()) return std::nullopt;
  // Returned as a copy, so the caller holds no lock while the action runs.
  return it->second;
}

ShortcutRegistry& shortcut_registry() {
  static ShortcutRegistry registry;
  return registry;
}

namespace {
std::mutex g_facility_mutex;
std::shared_ptr<platform::GlobalShortcutFacility> g_facility;
std::function<void(const std::string&)> g_run_action;

// Hands out a shared copy, so callers use the facility without the mutex and it stays alive even
// if another is installed meanwhile.
std::shared_ptr<platform::GlobalShortcutFacility> facility() {
  std::lock_guard lock(g_facility_mutex);
  return g_facility;
}

bool is_character_key(const std::string& code) {
  static const std::set<std::string> others = {"Backquote", "Backslash", "BracketLeft", "BracketRight",
                                               "Comma",     "Equal",     "IntlBackslash", "Minus",
                                               "Period",    "Quote",     "Semicolon",   "Slash", "Space"};
  return code.starts_with("Key") || code.starts_with("Digit") || others.contains(code);
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string program_path() {
  // Inside an AppImage, /proc/self/exe points into a temporary mount, while APPIMAGE names the
  // file that can be started again later.
  if (auto appimage = platform::env_var("APPIMAGE")) return *appimage;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the length must come from n.
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return "bravik";
}
}  // namespace

void install_shortcut_facility(std::shared_ptr<platform::GlobalShortcutFacility> f,
                               std::function<void(const std::string&)> run_action) {
  std::lock_guard lock(g_facility_mutex);
  g_facility = std::move(f);
  g_run_action = std::move(run_action);
  if (g_facility) g_facility->on_pressed([](uint32_t id) { on_global_shortcut(id); });
}

void unregister_shortcuts() {
  if (auto f = facility())
    if (auto done = f->unregister_all(); !done) app_log("shortcuts: unregister failed: " + done.error());
  // Cleared even when unregistering failed, so a late press finds no action. The stored statuses
  // stay as they were.
  shortcut_registry().set_hotkeys({});
}

void register_shortcuts(const std::map<std::string, Binding>& shortcuts) {
  // Old hotkeys go first, otherwise this program's own registrations could make the new ones fail.
  unregister_shortcuts();
  auto f = facility();
  std::vector<ShortcutStatus> statuses;
  std::vector<std::pair<size_t, platform::Accelerator>> to_register;
  std::set<uint32_t> seen;
  for (const auto& action : shortcut_actions) {
    ShortcutStatus st{action.id, "", std::nullopt};
    Binding binding{action.defaultKeys, action.enabledByDefault};
    // A user binding replaces the default whole, including its enabled flag.
    if (auto it = shortcuts.find(action.id); it != shortcuts.end()) binding = it->second;
    if (!action.ported) {
      st.status = "notPorted";
    } else if (!binding.enabled || trim(binding.keys).empty()) {
      st.status = "off";
    } else if (auto accel = platform::parse_accelerator(binding.keys); !accel) {
      // Shift alone is not enough: Shift+A would take a capital letter away from every program.
      // Escape is refused with any modifiers.
      st.status = "invalid";
    } else if (!(accel->modifiers & (platform::kCtrl | platform::kAlt | platform::kSuper)) ||
               accel->code == "Escape") {
      st.status = "invalid";
    } else {
      // Shift is masked out, so Ctrl+Alt+A and Ctrl+Alt+Shift+A are both checked for a typed
      // character, while Ctrl+Alt+Super+A is not.
      const uint8_t without_shift = accel->modifiers & ~platform::kShift;
      std::optional<std::string> typed;
      if (without_shift == (platform::kCtrl | platform::kAlt) && is_character_key(accel->code) && f)
        typed = f->typed_character(*accel);
      if (typed) {
        st.status = "typesCharacter";
        st.typed = typed;
      } else if (!seen.insert(accel->id).second) {
        st.status = "duplicate";
      } else {
        // The row is pushed only below, so the current size is already its index: with three rows
        // stored, this one becomes statuses[3].
        to_register.emplace_back(statuses.size(), *accel);
      }
    }
    statuses.push_back(std::move(st));
  }

  std::map<uint32_t, std::string> hotkeys;
  for (const auto& [index, accel] : to_register) {
    ShortcutStatus& st = statuses[index];
    // Only rows that passed the checks become "unsupported"; "off" or "invalid" rows keep their
    // word.
    if (!f) {
      st.status = "unsupported";
      continue;
    }
    if (auto done = f->register_hotkey(accel); done) {
      st.status = "active";
      hotkeys[accel.id] = st.id;
    } else {
      app_log("shortcuts: " + st.id + " not registered: " + done.error());
      st.status = "inUse";
    }
  }
  shortcut_registry().set_hotkeys(std::move(hotkeys));
  // Must come before the event, because the report is built from the stored statuses.
  shortcut_registry().set_statuses(std::move(statuses));
  event_emitter()->emit_all("shortcuts-status", build_shortcut_report());
}

Json build_shortcut_report() {
  Json actions = Json::array();
  for (const auto& s : shortcut_registry().statuses()) {
    Json row = {{"id", s.id}, {"status", s.status}};
    if (s.typed) row["typed"] = *s.typed;
    actions.push_back(std::move(row));
  }
  std::string path = program_path();
  // Quoted so that a path with a space stays one word when the command is pasted into a shell.
  if (path.find(' ') != std::string::npos) path = "\"" + path + "\"";
  return Json{{"actions", actions}, {"blocked", nullptr}, {"command", path + " --shortcut"}, {"portal", nullptr}};
}

void on_global_shortcut(uint32_t hotkey) {
  auto action = shortcut_registry().action_for(hotkey);
  if (!action) return;
  std::function<void(const std::string&)> run;
  {
    std::lock_guard lock(g_facility_mutex);
    // Copied out so the action runs without the mutex; an action that registers shortcuts again
    // would otherwise deadlock on it.
    run = g_run_action;
  }
  if (run) run(*action);
}

Json shortcuts_status() { return build_shortcut_report(); }

void shortcuts_suspend(bool suspended) {
  if (suspended) {
    unregister_shortcuts();
    return;
  }
  // Reads the settings afresh, so bindings changed during the suspension take effect now.
  register_shortcuts(settings_snapshot().shortcuts);
}
