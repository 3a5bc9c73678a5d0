/*
 * Describes the assistant's tools to Claude and runs the calls that come back. run_voice_tool
 * picks a handler by name, and each handler turns loosely typed JSON into one action and a short
 * text, with bad input becoming a text Claude can react to. Pills and service_info go through
 * voice_ask, a blocking round trip to the island; the others act through Spotify, an opened
 * address or the desktop's app list. The names and properties in the schema must stay equal to the
 * strings the handlers compare.
 */
#include "app/voice/tools.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

#include "app/foundation/shell_open.h"
#include "app/foundation/util.h"
#include "app/integrations/spotify_control.h"
#include "app/island/emit.h"
#include "app/voice/voice_reply.h"
#include "app/voice/wake.h"
#include "platform/desktop_apps.h"

namespace {

Json tool(const char* name, const char* description, Json schema) {
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["input_schema"] = std::move(schema);
  return out;
}

// Without a description the key is left out altogether, not sent as null.
Json text_property(const char* description = nullptr) {
  Json out = Json::object();
  out["type"] = "string";
  if (description) out["description"] = description;
  return out;
}

// A missing key, a value of another type and an input that is not an object all give "", so
// handlers treat malformed input as an absent field.
std::string text_field(const Json& input, const char* key) {
  if (!input.is_object()) return "";
  const auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : "";
}

// The result counts as acted unless the action was "list" or the reply contains "unknown". A
// timeout therefore counts as acted too, with a fixed text in place of the reply.
VoiceToolResult pills(const Json& input, const VoiceToolEnv& env) {
  const auto answer = voice_ask("pills", input, env.island_wait);
  VoiceToolResult result{answer.value_or("the island did not answer"), true};
  const bool list = input.is_object() && input.contains("action") && input["action"] == "list";
  if (list || result.text.find("unknown") != std::string::npos) result.acted = false;
  return result;
}

// Translates the tool's action names into those of the Spotify control. "search" returns early: it
// only opens an address and never reaches the control call at the end.
VoiceToolResult music(const Json& input, const VoiceToolEnv& env) {
  const std::string action = text_field(input, "action");
  std::string control;
  std::optional<double> value;
  if (action == "play_pause") {
    control = "playPause";
  } else if (action == "next" || action == "previous") {
    control = action;
  } else if (action == "set_volume") {
    control = "volume";
    // The action was read from `input`, so `input` is known to be an object here.
    const auto it = input.find("volume");
    // A missing or non-numeric volume becomes 50; 130 is clamped to 100 and -5 to 0.
    const double wanted = it != input.end() && it->is_number() ? it->get<double>() : 50.0;
    value = std::clamp(wanted, 0.0, 100.0);
  } else if (action == "search") {
    const std::string query = trim_space(text_field(input, "query"));
    // Checked after trimming, so a query of blanks opens nothing.
    if (query.empty()) return {"missing query", false};
    (void)shell_open_app_address("spotify:search:" + spotify_query_encode(query));
    return {"Spotify opened on a search for " + query + ": the user picks what to play.", true};
  } else {
    return {"unknown action", false};
  }
  // Blocks until the control call returns. `value` is set for the volume action alone.
  const bool done = env.spotify ? env.spotify(control, value) : control_spotify_blocking(control, value);
  if (done) return {"done", true};
  return {"Spotify is not running or not playing: tell the user to open it.", false};
}

// The name is tested in its normal form first, because find_app returns nullopt both for an empty
// name and for no match, and Claude needs a different text for each.
VoiceToolResult open_app(const Json& input) {
  const std::string raw = text_field(input, "name");
  if (normalize_transcript(raw).empty()) return {"no name", false};
  const auto match = find_app(raw);
  if (!match) return {"No app named " + raw + " on this computer.", false};
  // A failed start is only logged, as a shortcut's was: the user sees whether the app came up.
  (void)platform::launch_desktop_app(match->path);
  return {match->name + " opened", true};
}

VoiceToolResult prepare_email(const Json& input) {
  const std::string recipient = trim_space(text_field(input, "recipient"));
  // Requires just an "@"; the mail app shows the address to the user before anything is sent.
  if (recipient.find('@') == std::string::npos) return {"No email address: ask the user to spell it.", false};
  std::string to = percent_encode(recipient);
  for (size_t at = to.find("%40"); at != std::string::npos; at = to.find("%40", at + 1)) to.replace(at, 3, "@");
  (void)shell_open_app_address("mailto:" + to + "?subject=" + percent_encode(text_field(input, "subject")) +
                               "&body=" + percent_encode(text_field(input, "body")));
  return {"The mail app opened with the email to " + recipient + ". Nothing is sent until the user sends it.", true};
}

}  // namespace

Json voice_tools_schema() {
  Json pills_props = Json::object();
  pills_props["action"] = Json{{"type", "string"}, {"enum", {"add", "remove", "set_main", "list"}}};
  Json names = Json::object();
  names["type"] = "array";
  names["items"] = Json{{"type", "string"}};
  names["description"] = "Pill names as listed (e.g. Stripe, GitHub, Cursor). Empty for list.";
  pills_props["names"] = std::move(names);

  Json music_props = Json::object();
  music_props["action"] = Json{{"type", "string"}, {"enum", {"play_pause", "next", "previous", "set_volume", "search"}}};
  music_props["query"] = text_property("What to search, for search.");
  Json volume = Json::object();
  volume["type"] = "integer";
  volume["description"] = "0-100 for set_volume.";
  music_props["volume"] = std::move(volume);

  Json email_props = Json::object();
  email_props["recipient"] = text_property("An email address.");
  email_props["subject"] = text_property();
  email_props["body"] = text_property("The full email text, written for the user.");

  // Wraps properties into an object schema; nullopt leaves "required" out, as for service_info,
  // which takes no input.
  const auto schema = [](Json properties, std::optional<Json> required) {
    Json out = Json::object();
    out["type"] = "object";
    out["properties"] = std::move(properties);
    if (required) out["required"] = std::move(*required);
    return out;
  };
  // A server tool that runs on Claude's side, so it has a "type" instead of an input_schema and
  // run_voice_tool has no branch for it. At most three searches per request.
  Json web_search = Json::object();
  web_search["type"] = "web_search_20250305";
  web_search["name"] = "web_search";
  web_search["max_uses"] = 3;

  Json list = Json::array();
  list.push_back(tool("pills",
                      "Add, remove, set as main or list the pills shown in the island at the top of the screen. At most 4 "
                      "pills besides the main one: remove one first if needed.",
                      schema(std::move(pills_props), Json::array({"action"}))));
  list.push_back(tool("music",
                      "Control Spotify: play or pause, next, previous, set the volume, or search a song, an artist or a "
                      "playlist in Spotify.",
                      schema(std::move(music_props), Json::array({"action"}))));
  list.push_back(tool("service_info",
                      "Read the user's real data that Nubix already has, as JSON: the active pills, the agent sessions "
                      "(Claude Code, Codex…) and what they are doing, Claude or Codex plan usage, Spotify now playing, and "
                      "the services' latest data (Stripe, GitHub, Vercel, Resend, n8n, Notion, Cal.com).",
                      schema(Json::object(), std::nullopt)));
  list.push_back(tool("open_app", "Open an app on this computer by name (Firefox, VS Code, Notion, Spotify…).",
                      schema(Json{{"name", Json{{"type", "string"}}}}, Json::array({"name"}))));
  list.push_back(tool("prepare_email",
                      "Open the user's mail app with an email filled in, for them to check and send (it is never sent "
                      "automatically). The recipient must be an email address.",
                      schema(std::move(email_props), Json::array({"recipient", "subject", "body"}))));
  list.push_back(std::move(web_search));
  return list;
}

// An unknown name gives a text result, not an error, so the conversation can go on. service_info
// drops its input and only reads, hence acted is false.
VoiceToolResult run_voice_tool(std::string_view name, const Json& input, const VoiceToolEnv& env) {
  if (name == "pills") return pills(input, env);
  if (name == "music") return music(input, env);
  if (name == "service_info") return {voice_ask("info", Json::object(), env.island_wait).value_or("no data"), false};
  if (name == "open_app") return open_app(input);
  if (name == "prepare_email") return prepare_email(input);
  return {"unknown tool " + std::string(name), false};
}

// The waiter is created before the event is emitted: its id links the island's reply to this call,
// and a fast reply must find it in place. It lasts until the function returns.
std::optional<std::string> voice_ask(std::string_view kind, const Json& input, std::chrono::milliseconds limit) {
  VoiceReplyWait waiting;
  Json ask = Json::object();
  ask["id"] = waiting.id();
  ask["kind"] = std::string(kind);
  ask["input"] = input;
  emit_island("voice-ask", ask);
  return waiting.wait(limit);
}

// Works on bytes, so a UTF-8 letter outside ASCII becomes several escapes: "é" gives "%C3%A9", a
// space "%20".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned byte keeps isalnum defined for values above 127, and the 0x80 test rejects
    // those bytes even if the locale calls them letters.
    if (std::isalnum(byte) && byte < 0x80) {
      out += c;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // High half first, then low: 0x2F gives "2" and "F".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// "AC/DC live" becomes "AC%20DC%20live". Letters outside ASCII are not escaped, unlike in
// percent_encode. Invalid UTF-8 turns into U+FFFD, which is no letter, and so into "%20".
std::string spotify_query_encode(std::string_view text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    // Advances by two units for a character stored as a surrogate pair, so its second half is not
    // read as a character of its own.
    i += U16_LENGTH(c);
    const int8_t type = u_charType(c);
    // Covers number characters beyond plain digits, such as "²" or "Ⅳ".
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    const bool kept = c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0
                               : (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric);
    if (!kept) {
      // One "%20" per dropped character, without merging: "a - b" gives "a%20%20%20b".
      out += "%20";
      continue;
    }
    icu::UnicodeString one(c);
    one.toUTF8String(out);
  }
  return out;
}

// For the normal form "code", an app with key "code" beats "code insiders", which beats "vs code".
// Both sides go through normalize_transcript, so they compare in the same form.
std::optional<AppMatch> find_app(std::string_view wanted_name) {
  const std::string wanted = normalize_transcript(wanted_name);
  // An empty text is a prefix of every name and would match the first app listed.
  if (wanted.empty()) return std::nullopt;
  std::optional<AppMatch> best;
  int best_grade = 3;
  for (const auto& app : platform::list_desktop_apps()) {
    const std::string key = normalize_transcript(app.name);
    int grade;
    if (key == wanted)
      grade = 0;
    else if (key.starts_with(wanted))
      grade = 1;
    else if (key.find(wanted) != std::string::npos)
      grade = 2;
    else
      continue;
    std::string path = app.path.string();
    // A lower grade wins whatever the path length. Within a grade only a strictly shorter path
    // replaces the current best, so on a full tie the app listed first stays.
    if (best && (grade > best_grade || (grade == best_grade && path.size() >= best->path.size()))) continue;
    best = AppMatch{app.name, std::move(path)};
    best_grade = grade;
  }
  return best;
}
