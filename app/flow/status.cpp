/*
 * Turns the sound server's inputs into a list of selectable microphones, takes the first word out
 * of a display name, and packs values gathered by the caller into one JSON reply. Display names
 * are walked by code point, so a multi-byte space such as U+3000 ends a word just as a plain one
 * does. The reply builder queries no device itself, and nothing is kept between calls.
 */
#include "app/flow/status.h"

#include <algorithm>
#include <cstdint>

#include "app/foundation/util.h"

namespace {

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `at` and its length in bytes; a stray byte counts as one non-space character.
std::pair<uint32_t, size_t> next_code_point(std::string_view s, size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
  // matches no pattern and gives 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || at + len > s.size()) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  uint32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto cont = static_cast<unsigned char>(s[at + i]);
    if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::vector<MicInfo> choose_microphones(const platform::AudioInputList& devices) {
  std::vector<MicInfo> mics;
  for (const platform::AudioInput& input : devices.inputs) {
    if (input.name.empty()) continue;
    if (ascii_lower(input.identifier).ends_with(".monitor")) continue;
    const std::string name = ascii_lower(input.name);
    if (name.size() >= 10 && name.starts_with("monitor of")) continue;
    // Names are compared exactly, case included, and the first input of a name wins; at most one
    // entry can therefore be the default.
    if (std::ranges::any_of(mics, [&](const MicInfo& m) { return m.name == input.name; })) continue;
    mics.push_back({input.name, devices.default_name && *devices.default_name == input.name});
  }
  std::ranges::stable_partition(mics, &MicInfo::is_default);
  return mics;
}

std::vector<MicInfo> list_microphones() {
  auto devices = platform::list_audio_inputs();
  if (!devices) return {};
  return choose_microphones(*devices);
}

std::optional<std::string> first_name(const std::optional<std::string>& display_name) {
  if (!display_name) return std::nullopt;
  const std::string_view s = *display_name;
  size_t start = std::string_view::npos;
  for (size_t at = 0; at < s.size();) {
    const auto [c, len] = next_code_point(s, at);
    const bool space = is_unicode_space(c);
    // A leading space leaves start unset, so the next test cannot cut an empty name.
    if (start == std::string_view::npos && !space) start = at;
    if (start != std::string_view::npos && space) return std::string(s.substr(start, at - start));
    at += len;
  }
  if (start == std::string_view::npos) return std::nullopt;
  return std::string(s.substr(start));
}

Json flow_status_json(const FlowPrefs& prefs, const FlowStatusParts& parts) {
  Json mics = Json::array();
  for (const MicInfo& m : parts.mics) mics.push_back(Json{{"name", m.name}, {"default", m.is_default}});
  Json status = Json::object();
  status["prefs"] = flow_prefs_json(prefs);
  status["models"] = parts.models;
  status["keys"] = "ok";
  status["hasClaudeKey"] = parts.has_claude_key;
  status["mics"] = std::move(mics);
  status["platform"] = "linux";
  status["autostarted"] = parts.autostarted;
  status["userName"] = parts.user_name ? Json(*parts.user_name) : Json(nullptr);
  return status;
}
