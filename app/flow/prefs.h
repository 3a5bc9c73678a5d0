#pragma once
// The dictation preferences (prefs.json, the flow_set_prefs argument, the "flow-prefs" payload).
// Reading is strict: exact enumeration names, exact JSON types, integers written as integers; a
// member outside the fourteen keys is ignored.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

enum class DictationKey { right_ctrl, right_alt, right_shift, left_ctrl_super };
enum class PillEdge { bottom, left, right };
// How much a dictation is reworked: shared by the preferences and the per-application styles.
enum class Style { verbatim, natural, polished };
enum class SummaryEngine { claude, off };

std::string_view to_text(DictationKey v);
std::string_view to_text(PillEdge v);
std::string_view to_text(Style v);
std::string_view to_text(SummaryEngine v);
// The member named exactly (case-sensitive), or the reader's "unknown variant" error.
std::expected<Style, std::string> style_from_json(const Json& value);

struct FlowPrefs {
  bool enabled = false;
  DictationKey key = DictationKey::right_ctrl;
  std::vector<uint32_t> customKeys;  // Windows virtual-key codes
  std::vector<uint32_t> freeKeys;
  PillEdge edge = PillEdge::bottom;
  std::string mic;                   // empty: the system's default input
  int64_t keepDays = 30;             // 0 keeps no history, below 0 keeps it for ever
  bool cleanup = false;
  Style defaultStyle = Style::natural;
  SummaryEngine summaryEngine = SummaryEngine::claude;
  bool openAtLaunch = true;
  bool voice = false;
  std::string voiceOutput = "system";
  std::string voiceGender = "female";

  bool operator==(const FlowPrefs&) const = default;
};

FlowPrefs default_flow_prefs();

// All fourteen keys in their order.
Json flow_prefs_json(const FlowPrefs& prefs);

// A JSON object: members present replace the defaults (not the values in use). The error names the
// first refused member. Also the reader of the flow_set_prefs argument.
std::expected<FlowPrefs, std::string> flow_prefs_from_json(const Json& value);

// The text of prefs.json: exactly one JSON value, no member twice, then flow_prefs_from_json.
std::expected<FlowPrefs, std::string> parse_flow_prefs(std::string_view text);

// parse_flow_prefs, with the defaults as a whole for anything it refuses.
FlowPrefs read_flow_prefs(std::string_view text);
