#pragma once
// The user's WhatsApp preferences and their file, whatsapp.json in the data folder.
//
// Reading is all or nothing: a file that cannot be read, is no JSON object, holds a key twice or a
// value of the wrong type or range gives the defaults as a whole (and is kept aside first, so a
// later save cannot lose the ignore list). Unknown keys are ignored; a missing key takes its default.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

// The two gateway dialects. "gowa": the local gateway program the app can install and start, with
// devices; "openwa": an external gateway the user runs, with sessions.
enum class GatewayKind { gowa, openwa };
std::string_view to_text(GatewayKind kind);

inline constexpr uint16_t kDefaultWebhookPort = 47823;
inline constexpr size_t kMaxIgnored = 500;
inline constexpr size_t kMaxChatIdBytes = 128;
// whatsapp.json holds a few switches and at most kMaxIgnored chat ids: a few kilobytes.
inline constexpr size_t kMaxWhatsappFileBytes = 1024 * 1024;

struct WhatsappPrefs {
  bool enabled = false;
  // Kept as read until normalised: only exactly "openwa" is openwa.
  std::string gateway = "gowa";
  uint16_t port = kDefaultWebhookPort;  // the loopback webhook listener's port
  bool markReadOnOpen = true;
  bool muteGroups = true;
  std::vector<std::string> ignored;  // chat ids kept out of the island
  bool autoStart = false;            // the app runs the gowa program itself
  std::string gowaPath;
  std::optional<std::string> gowaVersion;  // release tag written by the installer

  GatewayKind kind() const { return gateway == "openwa" ? GatewayKind::openwa : GatewayKind::gowa; }
  bool operator==(const WhatsappPrefs&) const = default;
};

WhatsappPrefs default_whatsapp_prefs();

// gateway exactly "gowa" or "openwa"; port at least 1024; ignored without empty or over-long ids,
// sorted by bytes, without duplicates, at most 500; gowaPath trimmed.
WhatsappPrefs normalize_whatsapp_prefs(WhatsappPrefs prefs);

// The nine keys in file order, gowaVersion null when absent.
Json whatsapp_prefs_json(const WhatsappPrefs& prefs);

// The file's text, not normalised; the error says what was refused.
std::expected<WhatsappPrefs, std::string> parse_whatsapp_prefs(std::string_view text);

std::filesystem::path whatsapp_json_path();

// The preferences from whatsapp.json, normalised: the defaults when the file is missing, and also
// when it is unreadable or invalid, after its bytes were kept as whatsapp.json.corrupt-<stamp>.
WhatsappPrefs load_whatsapp_prefs();

// Writes whatsapp.json through a flushed temporary sibling moved over it. A failure is logged
// ("whatsapp: could not save whatsapp.json: …") and returned; the temporary file is removed.
std::expected<void, std::string> save_whatsapp_prefs(const WhatsappPrefs& prefs);
