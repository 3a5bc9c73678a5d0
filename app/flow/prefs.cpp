/*
 * Converts the dictation preferences between FlowPrefs and JSON. One Names table per enumeration
 * serves both directions, so the text that to_text writes is the text that read accepts. Reading
 * starts from the defaults and passes each known key through member with a reader for its type: an
 * absent key keeps its default, while a bad value fails the whole read. parse_flow_prefs puts the
 * text parsing in front of this, and read_flow_prefs turns a failure into plain defaults.
 */
#include "app/flow/prefs.h"

#include <array>
#include <utility>

#include "app/flow/record_read.h"
#include "app/foundation/json_read.h"

namespace {

using flow_json::Error;

// Pairs enumeration values with their JSON names, searched from the front. A new enumeration value
// needs a row here, since text gives a value without one the name of the first row.
template <typename E, size_t N>
struct Names {
  std::array<std::pair<E, std::string_view>, N> rows;

  std::string_view text(E v) const {
    for (const auto& [e, name] : rows)
      if (e == v) return name;
    return rows.front().second;
  }
  std::expected<E, std::string> read(const Json& value) const {
    if (!value.is_string()) return Error(flow_json::invalid_type(value, "a string"));
    const std::string s = value.get<std::string>();
    for (const auto& [e, name] : rows)
      if (name == s) return e;
    // For "top" in kEdges this gives: unknown variant `top`, expected one of `bottom`, `left`,
    // `right`.
    std::string out = "unknown variant `" + s + "`, expected one of ";
    for (size_t i = 0; i < N; ++i) out += (i ? ", `" : "`") + std::string(rows[i].second) + "`";
    return Error(out);
  }
};

constexpr Names<DictationKey, 4> kKeys{{{{DictationKey::right_ctrl, "right_ctrl"},
                                         {DictationKey::right_alt, "right_alt"},
                                         {DictationKey::right_shift, "right_shift"},
                                         {DictationKey::left_ctrl_super, "left_ctrl_super"}}}};
constexpr Names<PillEdge, 3> kEdges{{{{PillEdge::bottom, "bottom"}, {PillEdge::left, "left"}, {PillEdge::right, "right"}}}};
constexpr Names<Style, 3> kStyles{
    {{{Style::verbatim, "verbatim"}, {Style::natural, "natural"}, {Style::polished, "polished"}}}};
constexpr Names<SummaryEngine, 2> kEngines{{{{SummaryEngine::claude, "claude"}, {SummaryEngine::off, "off"}}}};

// The first refused item fails the whole list, so no partly read list gets out. An empty array is
// valid and gives an empty list.
std::expected<std::vector<uint32_t>, std::string> key_codes(const Json& value) {
  if (!value.is_array()) return Error(flow_json::invalid_type(value, "a sequence"));
  std::vector<uint32_t> out;
  for (const Json& item : value) {
    auto code = flow_json::u32(item);
    if (!code) return Error(code.error());
    out.push_back(*code);
  }
  return out;
}

// Reads one member into its field; the error carries the key.
template <typename T, typename Read>
std::expected<void, std::string> member(const Json& object, std::string_view key, T& field, Read read) {
  const auto it = object.find(std::string(key));
  // A null does not count as absent: it is found here, goes to the reader and is refused.
  if (it == object.end()) return {};
  auto v = read(*it);
  if (!v) return Error(std::string(key) + ": " + v.error());
  field = std::move(*v);
  return {};
}

}  // namespace

std::string_view to_text(DictationKey v) { return kKeys.text(v); }
std::string_view to_text(PillEdge v) { return kEdges.text(v); }
std::string_view to_text(Style v) { return kStyles.text(v); }
std::string_view to_text(SummaryEngine v) { return kEngines.text(v); }
std::expected<Style, std::string> style_from_json(const Json& value) { return kStyles.read(value); }

FlowPrefs default_flow_prefs() { return FlowPrefs{}; }

// The key strings must match those in flow_prefs_from_json. A mismatch raises no error: the reader
// ignores the unknown key and leaves the field at its default.
Json flow_prefs_json(const FlowPrefs& p) {
  Json j = Json::object();
  j["enabled"] = p.enabled;
  j["key"] = to_text(p.key);
  j["customKeys"] = p.customKeys;
  j["freeKeys"] = p.freeKeys;
  j["edge"] = to_text(p.edge);
  j["mic"] = p.mic;
  j["keepDays"] = p.keepDays;
  j["cleanup"] = p.cleanup;
  j["defaultStyle"] = to_text(p.defaultStyle);
  j["summaryEngine"] = to_text(p.summaryEngine);
  j["openAtLaunch"] = p.openAtLaunch;
  j["voice"] = p.voice;
  j["voiceOutput"] = p.voiceOutput;
  j["voiceGender"] = p.voiceGender;
  return j;
}

std::expected<FlowPrefs, std::string> flow_prefs_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "FlowPrefs"); !ok) return Error(ok.error());
  FlowPrefs p = default_flow_prefs();
  auto keys = [&](const Json& v) { return kKeys.read(v); };
  auto edges = [&](const Json& v) { return kEdges.read(v); };
  auto styles = [&](const Json& v) { return kStyles.read(v); };
  auto engines = [&](const Json& v) { return kEngines.read(v); };
  // A braced list is evaluated from left to right, so all the members are read before the loop
  // looks at a result. The loop then returns the first error in this order, and the partly filled
  // p is dropped.
  for (auto step : {member(value, "enabled", p.enabled, flow_json::boolean),
                    member(value, "key", p.key, keys),
                    member(value, "customKeys", p.customKeys, key_codes),
                    member(value, "freeKeys", p.freeKeys, key_codes),
                    member(value, "edge", p.edge, edges),
                    member(value, "mic", p.mic, flow_json::text),
                    member(value, "keepDays", p.keepDays, flow_json::i64),
                    member(value, "cleanup", p.cleanup, flow_json::boolean),
                    member(value, "defaultStyle", p.defaultStyle, styles),
                    member(value, "summaryEngine", p.summaryEngine, engines),
                    member(value, "openAtLaunch", p.openAtLaunch, flow_json::boolean),
                    member(value, "voice", p.voice, flow_json::boolean),
                    member(value, "voiceOutput", p.voiceOutput, flow_json::text),
                    member(value, "voiceGender", p.voiceGender, flow_json::text)}) {
    if (!step) return Error(step.error());
  }
  return p;
}

std::expected<FlowPrefs, std::string> parse_flow_prefs(std::string_view text) {
  // Duplicates have to be caught while parsing, because the finished object holds one value per
  // key.
  auto doc = read_json(text, {.refuse_duplicates = true});
  if (!doc) return Error(doc.error());
  return flow_prefs_from_json(*doc);
}

// One bad member costs the good ones too: {"enabled": true, "keepDays": 7.5} gives enabled false
// and keepDays 30.
FlowPrefs read_flow_prefs(std::string_view text) { return parse_flow_prefs(text).value_or(default_flow_prefs()); }
