#pragma once
// Saving the dictation preferences, which act at once: the file, the history's keep time, the pill,
// the key watcher and dictation loop, the recognizer and the wake-phrase listener, and "flow-prefs"
// to every window. Runs on the main thread, which waits while the key watcher stops and restarts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/flow/state.h"

// What saving asks of meeting notes and the voice assistant; each installs its part when it is
// built. Unset parts answer "no" or do nothing; an unset release_recognizer is unload_recognizer.
struct FlowPrefsFollowUps {
  std::function<bool()> notes_recording;       // a meeting is recorded: the recognizer stays
  std::function<bool()> listener_present;      // a wake-phrase listener sits in its slot
  std::function<void()> stop_listener;         // takes the listener out of its slot, raises its stop flag
  std::function<void()> start_voice_listener;  // starts or stops the listener by the new preferences
  std::function<void()> release_recognizer;
};
void set_flow_prefs_follow_ups(FlowPrefsFollowUps follow_ups);

// The body of flow_set_prefs. The new preferences take effect whether or not prefs.json could be
// written; the write's error ("could not save prefs.json: {error}") is returned after everything
// else was done.
std::expected<void, std::string> apply_flow_prefs(const std::shared_ptr<FlowState>& flow, const FlowPrefs& prefs,
                                                  uint64_t now);

// flow_pause_keys: 0 ends a pause; otherwise the keys are ignored for min(seconds, 60) s from now.
void pause_flow_keys(uint64_t seconds, std::chrono::steady_clock::time_point now);
