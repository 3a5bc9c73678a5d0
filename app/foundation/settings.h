#pragma once
// The main program's own user settings as one plain value, and its JSON forms.
//
// Writers: every key is always present, in declaration order; maps are written in ascending byte
// order of their keys; a whole double keeps one decimal place (15.0) and a NaN or an infinity is
// written as null. Readers: an object (keys matched exactly, unknown keys skipped, absent keys
// defaulted) or the positional array form (element i is field i); the first value that does not
// fit its field fails the whole read with one error text naming the key. Nothing is trimmed,
// clamped or checked against a word list: the code that uses a field interprets it.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/foundation/json.h"

// One global-shortcut binding.
struct Binding {
  std::string keys;  // the key combination; "" when absent
  bool enabled = true;
  bool operator==(const Binding&) const = default;
};

// Where the desktop pet was last put down. Every field is required when read.
struct DesktopSpot {
  double x = 0;
  double y = 0;
  std::string space;  // "screen" or "layer"
  bool operator==(const DesktopSpot&) const = default;
};

struct DesktopMochiPref {
  bool onDesktop = false;
  std::optional<DesktopSpot> spot;
  bool operator==(const DesktopMochiPref&) const = default;
};

// 43 fields, declared in file order. The member initialisers are the defaults.
struct Settings {
  bool soundEnabled = true;
  double soundVolume = 0.12;
  double autoCloseInterval = 15;
  bool openOnHover = false;
  double absenceInterval = 180;
  std::vector<std::string> activeIntegrations = {"integration_resend", "integration_n8n", "integration_vercel",
                                                 "integration_github"};
  std::string mainPill = "integration_claude";
  std::string screen = "primary";
  std::string side = "center";
  double sideY = 200;
  double sideX = 0;
  bool autostart = false;
  bool hooksInstalled = false;
  std::optional<bool> hooksNewAccounts;
  std::string ponteDir;
  std::string nodePath;
  std::string vscodePath;
  std::string model = "claude-opus-5";
  bool showPlanInDodad = false;
  bool planRelayInstalled = false;
  bool showCodexPlanInDodad = false;
  std::string chatProvider = "anthropic";
  std::map<std::string, std::string> chatModels;
  std::string ollamaUrl;
  std::string lmstudioUrl;
  std::string customUrl;
  std::map<std::string, Binding> shortcuts;
  std::string mochiOutfit = "auto";
  std::map<std::string, std::string> pillColors;
  std::string language;
  DesktopMochiPref desktopMochi;
  bool phoneLink = false;
  bool phoneChat = false;
  std::vector<std::string> phoneChatModels;
  bool phoneDetails = false;
  bool phoneAnswers = false;
  bool phoneDiffs = false;
  bool phoneUsage = false;
  bool phoneRecap = false;
  std::vector<std::string> phoneServices;
  bool phoneRelay = false;
  std::string phoneRelayUrl;
  bool showClock = false;

  bool operator==(const Settings&) const = default;
};

inline constexpr size_t kSettingsFieldCount = 43;

// The record of defaults.
Settings default_settings();

// Reads a record from a JSON value (an object, or the positional array form). The value is left
// as it was. Error: one text naming the unfit key and the expected type.
std::expected<Settings, std::string> settings_from_value(const Json& value);
// The same rules, consuming the value (the content of settings.json).
std::expected<Settings, std::string> settings_from_file(Json value);

// The record as a JSON object: all 43 keys in declaration order.
Json settings_to_value(const Settings& settings);
// Appends the record's compact JSON text (no whitespace) to out.
void serialize_settings(const Settings& settings, std::string& out);
// The pretty text of settings.json: two spaces per level, ": " after keys, line feeds only, no
// final line break. Error only for a record whose texts are not valid UTF-8.
std::expected<std::string, std::string> settings_pretty_text(const Settings& settings);
