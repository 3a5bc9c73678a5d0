/*
 * Speaking an answer takes two requests: the voice list is fetched and parsed, one voice is picked
 * from it, and its id goes into the URL of the speech request, whose response body is the MP3. A
 * step that fails ends the call with nullopt, and the steps after it are not tried. The list is
 * fetched anew on every call. The only state kept between calls is the origin override, guarded by
 * its own mutex and read once per call, so both requests go to the same place.
 */
#include "app/voice/elevenlabs.h"

#include <array>
#include <cctype>
#include <chrono>
#include <mutex>

#include "app/foundation/http.h"
#include "app/foundation/log.h"
#include "app/foundation/util.h"

namespace {

constexpr std::chrono::seconds kRequestLimit{10};
// The most a voice list or an answer's MP3 may weigh; a larger one counts as no answer.
constexpr uint64_t kBodyCap = 64ull * 1024 * 1024;
// Lower case, because label() lowers the text these words are searched in.
constexpr std::array<std::string_view, 7> kEnglishAccents = {"american", "british", "australian", "irish",
                                                             "english",  "us",      "uk"};

std::mutex g_origin_mutex;
std::string g_origin;

// Returns a copy, so the lock is not held while requests are under way.
std::string origin() {
  std::lock_guard lock(g_origin_mutex);
  return g_origin.empty() ? std::string(kElevenLabsOrigin) : g_origin;
}

// A list element that is no object, a missing "labels", a missing entry and an entry that is no
// string all read as "", so callers need no checks of their own.
std::string label(const Json& voice, const char* name) {
  const auto labels = voice.find("labels");
  if (labels == voice.end() || !labels->is_object()) return "";
  const auto it = labels->find(name);
  if (it == labels->end() || !it->is_string()) return "";
  return ascii_lower(it->get<std::string>());
}

// The language label decides alone when it is there: "en-us" passes, and "es" fails even beside an
// "american" accent. The accent counts only without a language, and a voice with neither label
// passes as English.
bool is_english(const Json& voice) {
  const std::string language = label(voice, "language");
  if (!language.empty()) return language.starts_with("en");
  const std::string accent = label(voice, "accent");
  if (accent.empty()) return true;
  for (const auto word : kEnglishAccents)
    if (accent.find(word) != std::string::npos) return true;
  return false;
}

// The status is written before the body is read, so the caller can still tell a refusal when the
// body is too large or breaks off.
std::optional<std::string> read_all(const HttpClient& client, const HttpRequest& request, long* status) {
  auto response = client.send(request);
  if (!response) return std::nullopt;
  if (status) *status = response->status();
  auto body = read_body_capped(*response, kBodyCap);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

void set_elevenlabs_origin(std::string value) {
  std::lock_guard lock(g_origin_mutex);
  g_origin = std::move(value);
}

std::optional<std::string> choose_elevenlabs_voice(const Json& body, std::string_view gender) {
  const auto list = body.is_object() ? body.find("voices") : body.end();
  if (!body.is_object() || list == body.end() || !list->is_array() || list->empty()) return std::nullopt;
  // These point into the caller's body, which outlives them; both keep the order of the list.
  std::vector<const Json*> of_gender, english;
  for (const Json& voice : *list) {
    if (label(voice, "gender") != gender) continue;
    of_gender.push_back(&voice);
    if (is_english(voice)) english.push_back(&voice);
  }
  const Json* chosen = nullptr;
  if (gender == "male")
    for (const Json* voice : english)
      if (label(*voice, "age").find("young") != std::string::npos) {
        chosen = voice;
        break;
      }
  // Gender outweighs language: for "female", a French female voice is taken before an English male
  // one. When no voice has the gender, the first of the list is used, whatever it is.
  if (!chosen) chosen = !english.empty() ? english.front() : !of_gender.empty() ? of_gender.front() : &list->front();
  const auto id = chosen->is_object() ? chosen->find("voice_id") : chosen->end();
  if (!chosen->is_object() || id == chosen->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<std::string> speak_elevenlabs(const std::string& key, std::string_view gender, const std::string& answer) {
  const HttpClient client({.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit)});
  const std::string base = origin();
  // No status is asked for here: an error body without a "voices" array ends as nullopt in
  // choose_elevenlabs_voice.
  const auto voices = read_all(client, {.method = "GET", .url = base + "/v1/voices", .headers = {{"xi-api-key", key}}}, nullptr);
  if (!voices) return std::nullopt;
  const Json body = Json::parse(*voices, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  const auto voice_id = choose_elevenlabs_voice(body, gender);
  if (!voice_id) return std::nullopt;

  Json speech = Json::object();
  speech["text"] = answer;
  speech["model_id"] = "eleven_flash_v2_5";
  // The id comes from the service: encoded, so that it can only ever name one path segment.
  std::string segment;
  // Unsigned, because isalnum needs a value from 0 to 255 and the shift must give an index from 0
  // to 15. "a/b" becomes "a%2Fb".
  for (const unsigned char c : *voice_id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      segment += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      segment += '%';
      segment += kHex[c >> 4];
      segment += kHex[c & 15];
    }
  }
  long status = 0;
  const auto mp3 = read_all(client,
                            {.method = "POST",
                             .url = base + "/v1/text-to-speech/" + segment + "?output_format=mp3_44100_128",
                             .headers = {{"xi-api-key", key}, {"accept", "audio/mpeg"}, {"content-type", "application/json"}},
                             .body = speech.dump()},
                            &status);
  // Tested before mp3 is returned, since a refusal has a body too and would pass for sound. Status
  // 0 means that no response came; mp3 is then already nullopt.
  if (status != 0 && (status < 200 || status > 299)) {
    app_log("voice: ElevenLabs " + std::to_string(status));
    return std::nullopt;
  }
  return mp3;
}
