/*
 * Turns whatsapp.json into a WhatsappPrefs and back. Loading reads, parses and normalises in that
 * order, and a failure on the way ends in the defaults, so its caller has no error to handle.
 * Parsing checks types and the port's range; minimum port, list size and path spacing are left to
 * normalisation. Saving does not normalise: what the caller passes is what gets written.
 */
#include "app/whatsapp/prefs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/foundation/config_file.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/util.h"
#include "platform/read_file.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

namespace {

using Error = std::unexpected<std::string>;

// A missing key leaves field untouched, so the default already in it stands. A null is present but
// no boolean, and is refused.
std::expected<void, std::string> read_bool(const Json& doc, const char* key, bool& field) {
  const auto it = doc.find(key);
  if (it == doc.end()) return {};
  if (!it->is_boolean()) return Error(std::string(key) + ": expected a boolean");
  field = it->get<bool>();
  return {};
}

std::expected<void, std::string> read_text(const Json& doc, const char* key, std::string& field) {
  const auto it = doc.find(key);
  if (it == doc.end()) return {};
  if (!it->is_string()) return Error(std::string(key) + ": expected a string");
  field = it->get<std::string>();
  return {};
}

}  // namespace

std::string_view to_text(GatewayKind kind) { return kind == GatewayKind::openwa ? "openwa" : "gowa"; }

WhatsappPrefs default_whatsapp_prefs() { return WhatsappPrefs{}; }

// The order of the list steps matters: bad ids go first so they use up no places, sorting brings
// equal ids together because unique drops only neighbours, and the cut comes last so duplicates do
// not count. ["b", "", "a", "b"] becomes ["a", "b"].
WhatsappPrefs normalize_whatsapp_prefs(WhatsappPrefs p) {
  if (p.gateway != "openwa") p.gateway = "gowa";
  // Port 80 becomes 47823 and 1024 stays; the 16-bit type caps the upper end.
  if (p.port < 1024) p.port = kDefaultWebhookPort;
  std::erase_if(p.ignored, [](const std::string& id) { return id.empty() || id.size() > kMaxChatIdBytes; });
  std::ranges::sort(p.ignored);  // std::string compares as unsigned bytes
  p.ignored.erase(std::unique(p.ignored.begin(), p.ignored.end()), p.ignored.end());
  // The ids that sort first survive: of 501 distinct ids the greatest is dropped.
  if (p.ignored.size() > kMaxIgnored) p.ignored.resize(kMaxIgnored);
  p.gowaPath = trim_space(p.gowaPath);
  return p;
}

Json whatsapp_prefs_json(const WhatsappPrefs& p) {
  Json j = Json::object();
  j["enabled"] = p.enabled;
  j["gateway"] = p.gateway;
  j["port"] = p.port;
  j["markReadOnOpen"] = p.markReadOnOpen;
  j["muteGroups"] = p.muteGroups;
  j["ignored"] = p.ignored;
  j["autoStart"] = p.autoStart;
  j["gowaPath"] = p.gowaPath;
  j["gowaVersion"] = text_or_null(p.gowaVersion);
  return j;
}

std::expected<WhatsappPrefs, std::string> parse_whatsapp_prefs(std::string_view text) {
  auto doc = read_json(text, {.refuse_duplicates = true});
  if (!doc) return Error(doc.error());
  if (!doc->is_object()) return Error("expected an object");
  WhatsappPrefs p = default_whatsapp_prefs();
  // All six reads run before the loop looks at the first result, so with several bad values the
  // error names the earliest in this list.
  for (auto step : {read_bool(*doc, "enabled", p.enabled), read_text(*doc, "gateway", p.gateway),
                    read_bool(*doc, "markReadOnOpen", p.markReadOnOpen), read_bool(*doc, "muteGroups", p.muteGroups),
                    read_bool(*doc, "autoStart", p.autoStart), read_text(*doc, "gowaPath", p.gowaPath)}) {
    if (!step) return Error(step.error());
  }
  if (const auto it = doc->find("port"); it != doc->end()) {
    // Negative numbers and fractions are not unsigned and are refused. The range is checked on 64
    // bits before narrowing: 65537 would otherwise become port 1.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535) return Error("port: expected a number from 0 to 65535");
    p.port = static_cast<uint16_t>(it->get<uint64_t>());
  }
  if (const auto it = doc->find("ignored"); it != doc->end()) {
    if (!it->is_array()) return Error("ignored: expected a list");
    for (const Json& id : *it) {
      // One entry of another type refuses the whole file; empty or over-long strings pass here and
      // are dropped by normalisation.
      if (!id.is_string()) return Error("ignored: expected strings");
      p.ignored.push_back(id.get<std::string>());
    }
  }
  if (const auto it = doc->find("gowaVersion"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return Error("gowaVersion: expected a string or null");
    p.gowaVersion = it->get<std::string>();
  }
  return p;
}

fs::path whatsapp_json_path() { return data_dir() / "whatsapp.json"; }

WhatsappPrefs load_whatsapp_prefs() {
  const fs::path path = whatsapp_json_path();
  // Not waited for, and never more than its limit: a FIFO or a device there is an unreadable file.
  auto read = platform::read_regular_file(path, kMaxWhatsappFileBytes);
  if (!read) {
    if (read.error().fault == platform::ReadFault::too_large) {
      // Too large to copy, and maybe the user's: moved aside before the next save replaces it.
      auto aside = set_file_aside(path, "corrupt");
      app_log("whatsapp: whatsapp.json is " + read.error().error + "; " +
              (aside ? "kept as " + aside->string() : "could not be moved aside: " + aside.error()));
    }
    return default_whatsapp_prefs();  // missing or unreadable: nothing to keep aside
  }
  // Parsing only views this text, so the same bytes are still there to be kept aside if it is
  // refused.
  const std::string text = std::move(*read);
  if (trim_space(text).empty()) return default_whatsapp_prefs();  // nothing there to lose
  auto prefs = parse_whatsapp_prefs(text);
  if (!prefs) {
    // The defaults will be saved over this file at the next change: keep what the user had.
    (void)keep_file_copy(path, "corrupt", text);
    return default_whatsapp_prefs();
  }
  // The normalised values are not written back; the file keeps its own until the next save.
  return normalize_whatsapp_prefs(std::move(*prefs));
}

std::expected<void, std::string> save_whatsapp_prefs(const WhatsappPrefs& prefs) {
  const fs::path path = whatsapp_json_path();
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    app_log("whatsapp: could not save whatsapp.json: " + why);
    return Error(std::move(why));
  };
  // The folder has to exist first, because the temporary file is written beside the target.
  if (std::error_code ec = platform::make_private_folder(path.parent_path()))
    return fail("can't create " + path.parent_path().string() + ": " + ec.message());
  std::string text;
  // dump throws on a string that is not valid UTF-8, which a path or id may hold. Caught here, it
  // becomes an ordinary error while the old file is still untouched.
  try {
    text = whatsapp_prefs_json(prefs).dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Forced to disk before the move: a crash must not leave an empty file where the ignore list was.
  if (auto saved = platform::replace_file(path, text, platform::kPrivateFileMode, platform::Durability::on_disk);
      !saved)
    return fail(saved.error());
  return {};
}
