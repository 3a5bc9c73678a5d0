/*
 * Checks accelerator parsing and shortcut registration against an in-memory facility, so no
 * desktop grabs are involved. ShortcutRig installs the fake facility, a recording emitter and a
 * runner that appends action names to `ran`. register_shortcuts then offers bindings to the fake,
 * and the tests read the outcome back through the registry, the report, the log and the emitted
 * events. A press travels by accelerator id from the fake's stored callback to the runner.
 * Emitter, facility and registry outlive a single test, so the rig must exist before anything is
 * registered and its destructor clears them.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/foundation/paths.h"
#include "app/foundation/settings_live.h"
#include "app/shell/shortcuts.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

// Passes on a press even when its id is not in `registered`. The tests for suspended and replaced
// bindings therefore prove that the code behind the callback drops stale ids, not that the fake
// kept quiet.
class FakeFacility : public platform::GlobalShortcutFacility {
 public:
  std::set<uint32_t> taken_elsewhere;
  std::map<std::string, std::string> types;  // key code -> what Ctrl+Alt+key types
  std::set<uint32_t> registered;
  std::function<void(uint32_t)> callback;
  int unregisters = 0;

  // An id in taken_elsewhere fails before it is inserted, so `registered` holds just the
  // successful grabs. The error text matters: the log check below expects it word for word.
  std::expected<void, std::string> register_hotkey(const platform::Accelerator& a) override {
    if (taken_elsewhere.contains(a.id)) return std::unexpected("already grabbed");
    registered.insert(a.id);
    return {};
  }
  std::expected<void, std::string> unregister_all() override {
    ++unregisters;
    registered.clear();
    return {};
  }
  // Looks up by key code alone and ignores the modifiers; a key without an entry types nothing,
  // which is the answer for all keys until a test fills `types`.
  std::optional<std::string> typed_character(const platform::Accelerator& a) override {
    auto it = types.find(a.code);
    if (it == types.end()) return std::nullopt;
    return it->second;
  }
  void on_pressed(std::function<void(uint32_t)> cb) override { callback = std::move(cb); }
  // Needs a combination that parses and a callback already handed over through on_pressed, since
  // neither is checked here.
  void press(const std::string& keys) { callback(platform::parse_accelerator(keys)->id); }
};

// Takes a snapshot, so it has to be called again after each registration.
std::map<std::string, std::string> statuses() {
  std::map<std::string, std::string> out;
  for (const auto& s : shortcut_registry().statuses()) out[s.id] = s.status;
  return out;
}

TEST(Accelerators, WordsCaseAndIds) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t mods;
    const char* code;
  };
  using namespace platform;
  // The rows cover trimmed blanks, letter case, modifier aliases (CmdOrCtrl gives kCtrl, Option
  // gives kAlt) and short key names (Up becomes ArrowUp). F24 is accepted and F25 refused.
  const Case cases[] = {
      {"Ctrl+Alt+N", true, kCtrl | kAlt, "KeyN"},
      {" ctrl + alt + space ", true, kCtrl | kAlt, "Space"},
      {"CmdOrCtrl+Shift+KeyK", true, kCtrl | kShift, "KeyK"},
      {"CommandOrControl+Option+Digit1", true, kCtrl | kAlt, "Digit1"},
      {"Super+F24", true, kSuper, "F24"},
      {"Ctrl+Alt+ArrowUp", true, kCtrl | kAlt, "ArrowUp"},
      {"Ctrl+Alt+Up", true, kCtrl | kAlt, "ArrowUp"},
      {"Ctrl+Escape", true, kCtrl, "Escape"},
      {"Shift+F5", true, kShift, "F5"},
      {"Ctrl+F25", false, 0, ""},
      {"Ctrl+", false, 0, ""},
      {"Hyper+A", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    // ASSERT rather than EXPECT, because a row that wrongly fails to parse would be dereferenced
    // below.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->modifiers, c.mods) << c.text;
    EXPECT_EQ(a->code, c.code) << c.text;
  }
  for (const char* name : {"A", "Z", "0", "9", "F1", "Space", "Enter", "Tab", "Backspace", "Delete", "Insert", "Home",
                           "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right", "Comma", "Period", "Slash",
                           "Semicolon", "Quote", "Backquote", "BracketLeft", "BracketRight", "Backslash", "Minus",
                           "Equal"})
    EXPECT_TRUE(parse_accelerator(std::string("Ctrl+Alt+") + name)) << name;
  // Ids identify the combination, not its spelling: modifier order, case and aliases must not
  // matter, or duplicates would go unnoticed. An extra modifier or a longer key name such as F11
  // against F1 must give another id.
  EXPECT_EQ(parse_accelerator("ctrl+alt+n")->id, parse_accelerator("Alt+Control+KeyN")->id);
  EXPECT_NE(parse_accelerator("Ctrl+Alt+N")->id, parse_accelerator("Ctrl+Alt+Shift+N")->id);
  EXPECT_NE(parse_accelerator("Ctrl+Alt+F1")->id, parse_accelerator("Ctrl+Alt+F11")->id);
}

// `env` is declared first and so destroyed last, which keeps the temporary environment alive while
// the other members go.
struct ShortcutRig {
  test::TempEnv env;
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  std::vector<std::string> ran;
  ShortcutRig() {
    set_event_emitter(emitter);
    install_shortcut_facility(facility, [this](const std::string& a) { ran.push_back(a); });
  }
  ~ShortcutRig() {
    // The runner captures `this`, so it is uninstalled before `ran` is destroyed.
    install_shortcut_facility(nullptr, {});
    set_event_emitter(nullptr);
    shortcut_registry().set_statuses({});
    shortcut_registry().set_hotkeys({});
  }
};

TEST(RegisterShortcuts, DefaultsAndEveryStatusWord) {
  ShortcutRig rig;
  register_shortcuts({});
  auto s = statuses();
  EXPECT_EQ(s["toggleIsland"], "off");
  EXPECT_EQ(s["attachFrontWindow"], "notPorted");
  for (const char* id : {"openChat", "goToAlert", "jumpToTerminal", "nextPill", "prevPill", "muteToggle",
                         "desktopToggle", "wardrobeToggle"})
    EXPECT_EQ(s[id], "active") << id;
  // Ten actions less the one that is off and the one that is not ported leaves eight grabs.
  EXPECT_EQ(rig.facility->registered.size(), 8u);

  rig.facility->taken_elsewhere.insert(platform::parse_accelerator("Ctrl+Alt+T")->id);
  rig.facility->types["KeyQ"] = "@";
  // Bindings left out keep their defaults: jumpToTerminal still asks for Ctrl+Alt+T, which is now
  // taken. muteToggle repeats toggleIsland's combination in lower case, so the first keeps it and
  // the second is a duplicate. Shift+F5 and Ctrl+Escape parse, yet registration still calls them
  // invalid.
  register_shortcuts({{"toggleIsland", {"Ctrl+Alt+N", true}},
                      {"muteToggle", {"ctrl+alt+n", true}},
                      {"openChat", {"   ", true}},
                      {"goToAlert", {"Shift+F5", true}},
                      {"nextPill", {"Ctrl+Escape", true}},
                      {"prevPill", {"Ctrl+Alt+Q", true}},
                      {"desktopToggle", {"Ctrl+Alt+Nope", true}},
                      {"wardrobeToggle", {"Ctrl+Alt+F5", false}},
                      {"notAnAction", {"Ctrl+Alt+Z", true}}});
  s = statuses();
  EXPECT_EQ(s["toggleIsland"], "active");
  EXPECT_EQ(s["muteToggle"], "duplicate");
  EXPECT_EQ(s["openChat"], "off");
  EXPECT_EQ(s["goToAlert"], "invalid");
  EXPECT_EQ(s["nextPill"], "invalid");
  EXPECT_EQ(s["prevPill"], "typesCharacter");
  EXPECT_EQ(s["desktopToggle"], "invalid");
  EXPECT_EQ(s["wardrobeToggle"], "off");
  EXPECT_EQ(s["jumpToTerminal"], "inUse");
  // The unknown id notAnAction adds no row.
  EXPECT_EQ(s.size(), 10u);
  EXPECT_NE(test::read_file(local_data_dir() / "nubix.log").find("shortcuts: jumpToTerminal not registered: already grabbed"),
            std::string::npos);

  const Json report = build_shortcut_report();
  EXPECT_EQ(report["actions"].size(), 10u);
  // Rows have fixed positions, and `typed` appears only where a character is the reason for the
  // refusal.
  EXPECT_EQ(report["actions"][5], (Json{{"id", "nextPill"}, {"status", "invalid"}}));
  EXPECT_EQ(report["actions"][6], (Json{{"id", "prevPill"}, {"status", "typesCharacter"}, {"typed", "@"}}));
  EXPECT_TRUE(report["command"].get<std::string>().ends_with(" --shortcut"));
  EXPECT_EQ(report["blocked"], nullptr);
  // One broadcast for each of the two registrations.
  EXPECT_EQ(rig.emitter->named("shortcuts-status").size(), 2u);
  EXPECT_EQ(rig.emitter->named("shortcuts-status")[1].label, "*");
}

TEST(RegisterShortcuts, PressesRunActionsOnlyWhileRegistered) {
  ShortcutRig rig;
  register_shortcuts({});
  rig.facility->press("Ctrl+Alt+A");
  rig.facility->press("Ctrl+Alt+N");  // toggleIsland is off by default
  EXPECT_EQ(rig.ran, std::vector<std::string>{"goToAlert"});

  // Default settings are put in place before suspending; after the resume Ctrl+Alt+A works again
  // without the test registering anything itself.
  install_live_settings(Settings{});
  shortcuts_suspend(true);
  rig.facility->press("Ctrl+Alt+A");
  EXPECT_EQ(rig.ran.size(), 1u);
  EXPECT_EQ(statuses()["goToAlert"], "active");  // the report keeps the last registration
  shortcuts_suspend(false);
  rig.facility->press("Ctrl+Alt+A");
  EXPECT_EQ(rig.ran.size(), 2u);

  // A changed binding never leaves the old combination working.
  register_shortcuts({{"goToAlert", {"Ctrl+Alt+B", true}}});
  rig.facility->press("Ctrl+Alt+A");
  rig.facility->press("Ctrl+Alt+B");
  // Two entries were there before, so exactly one of the last two presses ran: had the old
  // combination survived, there would be four.
  EXPECT_EQ(rig.ran, (std::vector<std::string>{"goToAlert", "goToAlert", "goToAlert"}));
}

TEST(RegisterShortcuts, WithoutAFacilityEverythingUsableIsUnsupported) {
  ShortcutRig rig;
  // Replaces the fake that the rig has just installed. Being off or not ported is reported as
  // before, so only a binding that would need a grab becomes unsupported.
  install_shortcut_facility(nullptr, {});
  register_shortcuts({});
  auto s = statuses();
  EXPECT_EQ(s["openChat"], "unsupported");
  EXPECT_EQ(s["toggleIsland"], "off");
  EXPECT_EQ(s["attachFrontWindow"], "notPorted");
}

TEST(ReportCommand, ProgramPathInQuotesWhenItHasASpace) {
  test::TempEnv env;
  env.set("APPIMAGE", "/opt/My Apps/Nubix.AppImage");
  EXPECT_EQ(build_shortcut_report()["command"], "\"/opt/My Apps/Nubix.AppImage\" --shortcut");
  env.set("APPIMAGE", "/opt/nubix");
  EXPECT_EQ(build_shortcut_report()["command"], "/opt/nubix --shortcut");
}

}  // namespace
