#pragma once
// What the dictation settings page reads in one call (flow_status): the preferences, the speech
// models, whether a Claude key is stored, the microphones to choose from, whether the program was
// started at login and the user's first name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/flow/state.h"
#include "app/foundation/json.h"
#include "platform/audio_capture.h"

struct MicInfo {
  std::string name;  // what the page stores in the preference mic; capture opens the device by it
  bool is_default = false;
};

// The choosable inputs of a device list: unnamed ones, monitors of outputs (identifier ending in
// ".monitor", or a name starting "monitor of", any case) and repeated names are left out; the
// default comes first, the others keep their order.
std::vector<MicInfo> choose_microphones(const platform::AudioInputList& devices);
// choose_microphones over the sound server's list; empty when it cannot be had.
std::vector<MicInfo> list_microphones();

// The first run of non-white-space characters (Unicode white space), or none for no name or a
// blank one.
std::optional<std::string> first_name(const std::optional<std::string>& display_name);

// The parts of the reply that come from elsewhere, read by flow_status_json in its order.
struct FlowStatusParts {
  Json models;
  bool has_claude_key = false;
  std::vector<MicInfo> mics;
  bool autostarted = false;
  std::optional<std::string> user_name;
};

// {prefs, models, keys, hasClaudeKey, mics, platform, autostarted, userName}; keys is "ok" and
// platform "linux" on this build.
Json flow_status_json(const FlowPrefs& prefs, const FlowStatusParts& parts);
