#pragma once
// The ten global-shortcut actions: their fixed table, the user's bindings turned into system-wide
// registrations with a status word per action, and a pressed combination dispatched to its action.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/foundation/json.h"
#include "app/foundation/settings.h"
#include "platform/global_shortcuts.h"

struct ShortcutAction {
  const char* id;
  const char* defaultKeys;
  bool enabledByDefault;
  bool ported;
};
// In registration order. The settings page keeps the same table.
extern const std::vector<ShortcutAction> shortcut_actions;
const ShortcutAction* find_shortcut_action(std::string_view id);

struct ShortcutStatus {
  std::string id;
  std::string status;  // "active", "off", "inUse", "duplicate", "invalid", "typesCharacter", "unsupported", "notPorted"
  std::optional<std::string> typed;
};

// The process-wide registrations (three parts, one lock each).
class ShortcutRegistry {
 public:
  void set_statuses(std::vector<ShortcutStatus> s);
  std::vector<ShortcutStatus> statuses() const;
  void set_hotkeys(std::map<uint32_t, std::string> h);
  std::optional<std::string> action_for(uint32_t hotkey) const;

 private:
  mutable std::mutex statuses_mutex_, hotkeys_mutex_;
  std::vector<ShortcutStatus> statuses_;
  std::map<uint32_t, std::string> hotkeys_;
};
ShortcutRegistry& shortcut_registry();

// The system facility (nullptr: global shortcuts unsupported) and what runs an action; the shell
// installs both at start-up.
void install_shortcut_facility(std::shared_ptr<platform::GlobalShortcutFacility> facility,
                               std::function<void(const std::string& action)> run_action);

// Unregisters everything, registers the bindings again, stores the outcome and emits
// "shortcuts-status" to every window.
void register_shortcuts(const std::map<std::string, Binding>& shortcuts);
void unregister_shortcuts();

// {"actions": [...], "blocked": null, "command": "<program> --shortcut", "portal": null}
Json build_shortcut_report();

// The facility's press callback: runs the action bound to the hotkey, if any.
void on_global_shortcut(uint32_t hotkey);

// Page commands.
Json shortcuts_status();
void shortcuts_suspend(bool suspended);
